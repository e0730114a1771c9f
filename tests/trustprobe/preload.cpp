// A library a watched user preloads into a program of the suite
// (LD_PRELOAD). Its code need do nothing: being mapped from a file of the
// user's own is what root must notice.
extern "C" int kinshield_preloaded() { return 1; }
