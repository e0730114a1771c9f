// Notes, for each TCP socket that connects, the process that called
// connect(): its thread group id (as the relay's pid namespace numbers it),
// when that process started, and the uid it runs as, keyed by the socket's cookie (the one sock_diag reports). The
// relay reads the note when the connection reaches it, in place of looking
// for the socket among every process's descriptors afterwards.
//
// Attached at the connect hooks of the cgroup2 root, so every task's
// connect() passes here before its first packet leaves: the note is written
// before the relay can accept the connection. It never refuses a connect.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

// Only the fields read; the loader relocates them against the running
// kernel's own layout (its BTF).
struct task_struct {
  unsigned long long start_boottime;
  struct task_struct* group_leader;
} __attribute__((preserve_access_index));

// Laid out as ConnectRecordValue in connect_recorder.cpp.
struct connect_record {
  unsigned int tgid;
  unsigned int uid;
  // The thread group leader's start, in nanoseconds of boot time: what
  // /proc/<tgid>/stat gives in clock ticks, so a pid that another process
  // took since is told apart.
  unsigned long long start_boottime;
};

// Only this program writes the notes: the loader freezes the map before it
// attaches the program, so no descriptor of it can write from then on. The
// least recently written go when the map is full.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, unsigned long long);
  __type(value, struct connect_record);
} connect_records SEC(".maps");

// Set by the loader. Where the relay runs in a pid namespace of its own,
// pids are noted as that namespace numbers them (the device and inode of
// its /proc/self/ns/pid), and a task outside it is not noted at all: its pid
// would name nothing there, or another process. In the initial namespace
// the kernel's own pid serves, on kernels that lack the namespace's helper
// for these programs.
const volatile unsigned char in_namespace = 0;
const volatile unsigned long long namespace_dev = 0;
const volatile unsigned long long namespace_ino = 0;

static __always_inline void note(struct bpf_sock_addr* ctx) {
  if (ctx->type != 1 /* SOCK_STREAM */) return;
  struct connect_record record = {};
  if (in_namespace) {
    struct bpf_pidns_info ids = {};
    if (bpf_get_ns_current_pid_tgid(namespace_dev, namespace_ino, &ids, sizeof ids) != 0) return;
    record.tgid = ids.tgid;
  } else {
    record.tgid = (unsigned int)(bpf_get_current_pid_tgid() >> 32);
  }
  record.uid = (unsigned int)bpf_get_current_uid_gid();
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  record.start_boottime = BPF_CORE_READ(task, group_leader, start_boottime);
  unsigned long long cookie = bpf_get_socket_cookie(ctx);
  bpf_map_update_elem(&connect_records, &cookie, &record, BPF_ANY);
}

SEC("cgroup/connect4")
int note_connect4(struct bpf_sock_addr* ctx) {
  note(ctx);
  return 1;
}

SEC("cgroup/connect6")
int note_connect6(struct bpf_sock_addr* ctx) {
  note(ctx);
  return 1;
}

// bpf_get_current_task and the kernel reads are offered to GPL-compatible
// programs only.
char LICENSE[] SEC("license") = "Dual BSD/GPL";
