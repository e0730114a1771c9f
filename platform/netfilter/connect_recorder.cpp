#include "platform/netfilter/connect_recorder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/base/read_file.h"
#include "platform/base/unique_fd.h"

#if KS_HAVE_CONNECT_RECORDS
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "platform/netfilter/connect_records.skel.h"
#endif

namespace platform::netfilter {
namespace {

// The inode numbers of the initial namespaces (the kernel's fixed
// PROC_PID_INIT_INO and PROC_TIME_INIT_INO).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
constexpr ino_t kInitialTimeNamespace = 0xEFFFFFFAu;

// Undoes mountinfo's octal escapes (\040 for a space, \011, \012, \134).
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> FindCgroup2Mount(std::string_view mountInfo) {
  while (!mountInfo.empty()) {
    const std::size_t end = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, end);
    mountInfo = end == std::string_view::npos ? std::string_view() : mountInfo.substr(end + 1);
    // "id parent major:minor root mountpoint options [optional...] - type source superoptions"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view after = line.substr(dash + 3);
    if (after.substr(0, after.find(' ')) != "cgroup2") continue;
    std::string_view fields[5];
    std::string_view rest = line.substr(0, dash);
    std::size_t count = 0;
    while (count < 5 && !rest.empty()) {
      const std::size_t space = rest.find(' ');
      fields[count++] = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (count < 5 || fields[3] != "/" || fields[4].empty()) continue;
    return Unescape(fields[4]);
  }
  return std::nullopt;
}

#if KS_HAVE_CONNECT_RECORDS

namespace {

// As struct connect_record in bpf/connect_records.bpf.c.
struct ConnectRecordValue {
  std::uint32_t tgid;
  std::uint32_t uid;
  std::uint64_t startBoottime;
};
static_assert(sizeof(ConnectRecordValue) == 16);

// libbpf's messages while loading, kept for the reason a load failed.
thread_local std::string t_libbpfWarning;

int KeepLibbpfWarning(enum libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) return 0;
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0) {
    t_libbpfWarning.assign(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    while (!t_libbpfWarning.empty() && t_libbpfWarning.back() == '\n') t_libbpfWarning.pop_back();
  }
  return 0;
}

}  // namespace

struct ConnectRecorder::Loaded {
  connect_records_bpf* skeleton = nullptr;
  bpf_link* links[2] = {};
  int mapFd = -1;
  std::uint64_t nanosPerTick = 10'000'000;
  mutable std::atomic<std::uint64_t> found{0};

  ~Loaded() {
    for (bpf_link* link : links) {
      if (link != nullptr) bpf_link__destroy(link);
    }
    if (skeleton != nullptr) connect_records_bpf__destroy(skeleton);
  }
};

std::unique_ptr<ConnectRecorder> ConnectRecorder::Attach(int cgroupFolder, std::string* why) {
  const auto fail = [&](std::string text, int error) -> std::unique_ptr<ConnectRecorder> {
    if (why != nullptr) {
      *why = std::move(text) + ": " + std::strerror(error);
      if (!t_libbpfWarning.empty()) *why += " (" + t_libbpfWarning + ")";
    }
    return nullptr;
  };
  struct statfs fs{};
  if (fstatfs(cgroupFolder, &fs) != 0) return fail("cannot read the cgroup folder", errno);
  if (fs.f_type != CGROUP2_SUPER_MAGIC) return fail("not a cgroup2 folder", ENOTDIR);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0 || 1'000'000'000 % ticks != 0) return fail("no clock tick to count start times in", EINVAL);

  t_libbpfWarning.clear();
  libbpf_set_print(KeepLibbpfWarning);
  auto loaded = std::make_unique<Loaded>();
  loaded->nanosPerTick = 1'000'000'000 / static_cast<std::uint64_t>(ticks);
  loaded->skeleton = connect_records_bpf__open();
  if (loaded->skeleton == nullptr) return fail("cannot open the connect program", errno);
  // The notes' pids are this process's pid namespace's.
  struct stat ns{};
  if (stat("/proc/self/ns/pid", &ns) != 0) return fail("cannot read the pid namespace", errno);
  if (ns.st_ino != kInitialPidNamespace) {
    loaded->skeleton->rodata->in_namespace = 1;
    loaded->skeleton->rodata->namespace_dev = ns.st_dev;
    loaded->skeleton->rodata->namespace_ino = ns.st_ino;
  }
  if (const int error = connect_records_bpf__load(loaded->skeleton); error != 0) {
    return fail("the kernel refused the connect program", -error);
  }
  loaded->mapFd = bpf_map__fd(loaded->skeleton->maps.connect_records);
  if (loaded->mapFd < 0) return fail("the connect program has no map", EBADF);
  // From here on only the program writes the notes: a frozen map refuses
  // every system call's write, whoever holds a descriptor of it.
  if (bpf_map_freeze(loaded->mapFd) != 0) return fail("cannot freeze the connect notes", errno);
  bpf_program* programs[2] = {loaded->skeleton->progs.note_connect4, loaded->skeleton->progs.note_connect6};
  for (int i = 0; i < 2; ++i) {
    loaded->links[i] = bpf_program__attach_cgroup(programs[i], cgroupFolder);
    if (loaded->links[i] == nullptr) return fail("cannot attach the connect program", errno);
  }
  return std::unique_ptr<ConnectRecorder>(new ConnectRecorder(std::move(loaded)));
}

std::optional<ConnectRecord> ConnectRecorder::Find(std::uint64_t cookie) const {
  ConnectRecordValue value{};
  if (cookie == 0 || bpf_map_lookup_elem(m_loaded->mapFd, &cookie, &value) != 0) return std::nullopt;
  m_loaded->found.fetch_add(1, std::memory_order_relaxed);
  return ConnectRecord{value.tgid, value.uid, value.startBoottime / m_loaded->nanosPerTick};
}

std::uint64_t ConnectRecorder::found() const { return m_loaded->found.load(std::memory_order_relaxed); }

int ConnectRecorder::MapFdForTesting() const { return m_loaded->mapFd; }

#else  // !KS_HAVE_CONNECT_RECORDS

struct ConnectRecorder::Loaded {};

std::unique_ptr<ConnectRecorder> ConnectRecorder::Attach(int, std::string* why) {
  if (why != nullptr) *why = "built without the connect program";
  return nullptr;
}

std::optional<ConnectRecord> ConnectRecorder::Find(std::uint64_t) const { return std::nullopt; }
std::uint64_t ConnectRecorder::found() const { return 0; }
int ConnectRecorder::MapFdForTesting() const { return -1; }

#endif

ConnectRecorder::ConnectRecorder(std::unique_ptr<Loaded> loaded) : m_loaded(std::move(loaded)) {}
ConnectRecorder::~ConnectRecorder() = default;

std::unique_ptr<ConnectRecorder> ConnectRecorder::AttachAtRoot(std::string* why) {
  const auto fail = [&](const std::string& text) -> std::unique_ptr<ConnectRecorder> {
    if (why != nullptr) *why = text;
    return nullptr;
  };
  if (geteuid() != 0) return fail("not root");
  // /proc gives start times as this time namespace sees them, the notes as
  // the kernel counts them: another namespace's offset would make no note
  // match.
  struct stat ns{};
  if (stat("/proc/self/ns/time", &ns) == 0 && ns.st_ino != kInitialTimeNamespace) {
    return fail("not in the initial time namespace");
  }
  const auto mountInfo = ReadFileToString("/proc/self/mountinfo");
  const auto mount = mountInfo ? FindCgroup2Mount(*mountInfo) : std::nullopt;
  if (!mount) return fail("no cgroup2 hierarchy is mounted");
  UniqueFd folder(open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder) return fail("cannot open " + *mount + ": " + std::strerror(errno));
  return Attach(folder.Get(), why);
}

}  // namespace platform::netfilter
