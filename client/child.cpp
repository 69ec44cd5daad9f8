// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "pidfd_info.h"

// The code that runs in the child before exec shares the caller's memory
// while the caller runs on: it must make nothing but system calls, write no
// errno (the calling thread's, whose thread pointer it shares) and touch no
// counter of a sanitizer, a profiler or a coverage tool.
#if defined(__clang__)
#define CHILD_ATTRIBUTES                                                                                     \
    disable_sanitizer_instrumentation, no_sanitize("address", "hwaddress", "memory", "thread", "undefined"), \
        no_instrument_function, no_profile_instrument_function
#else
#define CHILD_ATTRIBUTES                                                                     \
    no_sanitize("address", "thread", "undefined", "kernel-address"), no_instrument_function, \
        no_profile_instrument_function
#endif
#define CHILD_CODE __attribute__((CHILD_ATTRIBUTES, no_stack_protector, noinline))
#define CHILD_INLINE __attribute__((CHILD_ATTRIBUTES, always_inline))

namespace daemon_helper::detail {

// The file behind a descriptor, as fstat names it. A plain aggregate,
// compared by a function of the child's own: a default member initializer
// or a defaulted operator== is a function that a build without inlining
// leaves out of line, with a sanitizer's hooks in it.
struct file_identity {
    std::uint64_t device, inode;
};

struct start_block {
    int child_tid = 1;  // nonzero until the kernel clears it: the child has left this memory
    int error = 0;      // written by the child when it cannot exec
    int streams[3] = {-1, -1, -1};
    int caller_ends[3] = {-1, -1, -1};  // the caller's copies of the child's ends, closed at release
    int report_fd = -1;                 // the pipe that carries `error` where memory is not shared
    bool shares_table = false;          // the child starts in the caller's descriptor table
    bool may_fetch = false;             // ... and may have a thread of its own take just its streams
    bool may_receive = false;           // ... or, under a seccomp filter, be sent them
    bool receives = false;              // written by the child: it is under a filter, its thread is sent them
    bool fetch_refused = false;         // written by the child: its streams could not be fetched
    bool foreign_message = false;       // written by the fetching thread: another process's came first
    int fetcher_tid = 0;                // nonzero while the child's fetching thread runs (see handoff)
    int probe_passed = 0;               // written by the child's probe: its calls passed the filter
    file_identity stream_files[3] = {};  // written by the child: what its fetching thread must find
    sockaddr_un fetcher_address = {};    // written by the fetching thread: where the streams are sent
    socklen_t fetcher_address_size = 0;
    bool kills_by_pid = false;  // pidfd_send_signal is missing (valgrind): kill_child() uses kill
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    // Taken just before exec (see take_setup): -1 leaves an id as it is.
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    const daemon_helper_limit* limits = nullptr;
    std::size_t limit_count = 0;
    const char* working_directory = nullptr;
    std::size_t size = 0;  // of the whole allocation, the stack at its end
    // then argv's and envp's pointers, the limits, the strings, and the child's stack
};

namespace {

// What the kernel's rt_sigaction and rt_sigprocmask take: raw system calls,
// because the C library's wrappers refuse its own internal signals.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
using kernel_sigset = std::uint64_t;
constexpr int kernel_signals = 64;
constexpr unsigned int close_range_unshare = 1U << 1;  // CLOSE_RANGE_UNSHARE

// The child's stack: exec's few frames and the listing's buffer.
constexpr std::size_t child_stack_size = std::size_t{16} * 1024;

#if defined(__x86_64__)
constexpr bool shared_memory_start = true;

// A system call that returns -errno and writes no errno.
CHILD_INLINE inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

// Valgrind runs a child that shares the caller's memory without CLONE_VFORK
// nowhere: it ends the whole process at such a clone. So ask it first, with
// its documented client request "running on valgrind" (0x1001), which
// answers 0 (the default, left in rdx) when run natively.
bool under_valgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    asm volatile(
        "rolq $3, %%rdi; rolq $13, %%rdi\n\t"
        "rolq $61, %%rdi; rolq $51, %%rdi\n\t"
        "xchgq %%rbx, %%rbx"
        : "=d"(answer)
        : "a"(&request[0]), "0"(answer)
        : "cc", "memory");
    return answer != 0;
}

void start_in_child(start_block* block);

// clone(2) itself: the C library's wrapper is intercepted by sanitizers,
// whose bookkeeping must not run in a child. The clone starts in `entry` on
// `stack`, with `block` in its first argument; should `entry` return, the
// clone makes the call `exit_call` with the status `exit_status`.
template <void (*entry)(start_block*), long exit_call, long exit_status>
// NOLINTNEXTLINE(readability-non-const-parameter): the kernel writes both
CHILD_INLINE inline long clone_running(unsigned long flags, void* stack, int* pidfd, int* child_tid,
                                       start_block* block) {
    register long r10 asm("r10") = reinterpret_cast<long>(child_tid);
    register long r8 asm("r8") = 0;  // tls: unchanged
    register start_block* r12 asm("r12") = block;
    long result;
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"  // the end of the clone's frame chain
        "mov %%r12, %%rdi\n\t"
        "call %P[entry]\n\t"
        "mov %[exit_call], %%eax\n\t"
        "mov %[exit_status], %%edi\n\t"
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(result)
        : "a"(SYS_clone), "D"(flags), "S"(stack), "d"(pidfd), "r"(r10), "r"(r8),
          "r"(r12), [entry] "i"(entry), [exit_call] "i"(exit_call), [exit_status] "i"(exit_status)
        : "rcx", "r11", "memory");
    return result;
}

// The helper's child: exit_group(127), should it ever return.
long clone_into(unsigned long flags, void* stack, int* pidfd, int* child_tid, start_block* block) {
    return clone_running<start_in_child, SYS_exit_group, 127>(flags, stack, pidfd, child_tid, block);
}
#elif defined(__aarch64__)
constexpr bool shared_memory_start = true;

// A system call that returns -errno and writes no errno: the number in x8,
// the arguments and the result in x0 to x4; svc keeps every other register.
CHILD_INLINE inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}

// Valgrind's client request "running on valgrind" (see x86_64's): the
// request's address in x4, the default answer in x3, where the answer comes.
bool under_valgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    asm volatile(
        "mov x3, %1\n\t"
        "mov x4, %2\n\t"
        "ror x12, x12, #3; ror x12, x12, #13\n\t"
        "ror x12, x12, #51; ror x12, x12, #61\n\t"
        "orr x10, x10, x10\n\t"
        "mov %0, x3"
        : "=r"(answer)
        : "r"(answer), "r"(&request[0])
        : "cc", "memory", "x3", "x4");
    return answer != 0;
}

void start_in_child(start_block* block);

// clone(2) itself, as on x86_64. arm64's clone takes the flags, the stack,
// the parent's tid word (the pidfd, with CLONE_PIDFD), the thread pointer
// (unused: no CLONE_SETTLS) and the child's tid word, in that order. The
// clone finds `block` in x19, which the kernel leaves as it was, on a stack
// that new_start_block() keeps 16-byte aligned.
template <void (*entry)(start_block*), long exit_call, long exit_status>
// NOLINTNEXTLINE(readability-non-const-parameter): the kernel writes both
CHILD_INLINE inline long clone_running(unsigned long flags, void* stack, int* pidfd, int* child_tid,
                                       start_block* block) {
    register unsigned long x0 asm("x0") = flags;
    register void* x1 asm("x1") = stack;
    register int* x2 asm("x2") = pidfd;
    register long x3 asm("x3") = 0;
    register int* x4 asm("x4") = child_tid;
    register long x8 asm("x8") = SYS_clone;
    register start_block* x19 asm("x19") = block;
    asm volatile(
        "svc #0\n\t"
        "cbnz x0, 1f\n\t"
        "mov x29, xzr\n\t"  // the end of the clone's frame chain
        "mov x30, xzr\n\t"
        "mov x0, x19\n\t"
        "bl %[entry]\n\t"
        "mov x8, %[exit_call]\n\t"
        "mov x0, %[exit_status]\n\t"
        "svc #0\n\t"
        "brk #0\n"
        "1:"
        : "+r"(x0)
        : "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x8), "r"(x19), [entry] "S"(entry),
          [exit_call] "i"(exit_call), [exit_status] "i"(exit_status)
        : "memory");
    return static_cast<long>(x0);
}

// The helper's child: exit_group(127), should it ever return.
long clone_into(unsigned long flags, void* stack, int* pidfd, int* child_tid, start_block* block) {
    return clone_running<start_in_child, SYS_exit_group, 127>(flags, stack, pidfd, child_tid, block);
}
#else
constexpr bool shared_memory_start = false;

#if defined(__i386__)
// Valgrind's client request "running on valgrind" as on x86_64 (see
// above): without it, valgrind's ENOSYS from pidfd_send_signal would be
// taken for a filter's refusal, and no request would start under it.
bool under_valgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    asm volatile(
        "roll $3, %%edi; roll $13, %%edi\n\t"
        "roll $29, %%edi; roll $19, %%edi\n\t"
        "xchgl %%ebx, %%ebx"
        : "=d"(answer)
        : "a"(&request[0]), "0"(answer)
        : "cc", "memory");
    return answer != 0;
}
#else
bool under_valgrind() { return false; }
#endif

// Elsewhere the child starts with CLONE_VFORK alone: the caller waits, so
// the C library's wrappers may write its errno, which is put back after.
inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    const long result = ::syscall(number, a, b, c, d, e);
    return result < 0 ? -errno : result;
}

void start_in_child(start_block* block);

int child_entry(void* block) {
    start_in_child(static_cast<start_block*>(block));
    return 127;
}

long clone_into(unsigned long flags, void* stack, int* pidfd, int* /*child_tid*/, start_block* block) {
    const long pid = ::clone(child_entry, stack, static_cast<int>(flags), block, pidfd);
    return pid < 0 ? -errno : pid;
}
#endif

[[noreturn]] CHILD_INLINE inline void fail_in_child(start_block* block, long result) {
    int error = static_cast<int>(-result);
    block->error = error;
    if (block->report_fd >= 0)
        raw_call(SYS_write, block->report_fd, reinterpret_cast<long>(&error), sizeof error);
    for (;;) raw_call(SYS_exit_group, 127);
}

// One entry of getdents64, as the kernel writes it.
struct __attribute__((may_alias)) kernel_dirent {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Closes every descriptor from 3 on but `keep` by listing /proc/self/fd,
// where close_range is refused (older container profiles refuse it).
CHILD_INLINE inline long close_by_listing(int keep) {
    static const char folder[] = "/proc/self/fd";
    const long listing =
        raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return listing;
    alignas(8) char entries[2048];
    for (;;) {
        const long got = raw_call(SYS_getdents64, listing, reinterpret_cast<long>(entries), sizeof entries);
        if (got <= 0) {
            raw_call(SYS_close, listing);
            return got;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const kernel_dirent*>(entries + at);
            at += entry->length;  // NOLINT(clang-analyzer-core.uninitialized.Assign): getdents64 filled it
            long fd = 0;
            const char* digit = entry->name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
            if (*digit != '\0' || digit == entry->name) continue;  // "." and ".."
            if (fd > STDERR_FILENO && fd != listing && fd != keep) raw_call(SYS_close, fd);
        }
    }
}

// close_range takes unsigned int bounds, UINT_MAX for the end of any table:
// compared and passed as such, never as a long, which on 32-bit
// architectures makes UINT_MAX -1 and every range empty.
CHILD_INLINE inline long close_range_call(unsigned int first, unsigned int last, unsigned int flags) {
    return raw_call(SYS_close_range, static_cast<long>(first), static_cast<long>(last),
                    static_cast<long>(flags));
}

CHILD_INLINE inline long close_range_from(unsigned int first, unsigned int last) {
    return first > last ? 0 : close_range_call(first, last, 0);
}

// Every descriptor from 3 on but `keep` (-1: none; else above 2).
CHILD_INLINE inline long close_the_rest(int keep) {
    const auto kept = static_cast<unsigned int>(keep);
    long result = close_range_from(3, keep < 0 ? UINT_MAX : kept - 1);
    if (result == 0 && keep >= 0) result = close_range_from(kept + 1, UINT_MAX);
    return result == 0 ? 0 : close_by_listing(keep);
}

// Beyond the kernel's first table of 64 descriptors, the child takes its
// streams one by one rather than copy the table up to them.
constexpr int fetch_streams_from = 64;

CHILD_INLINE inline bool same_file(file_identity a, file_identity b) {
    return a.device == b.device && a.inode == b.inode;
}

// The kernel's own stat: on 32-bit architectures fstat64's, with 64-bit
// device and inode numbers (the C library's struct stat is not the old
// fstat's layout there).
#if defined(SYS_fstat64)
using kernel_stat = struct stat64;
constexpr long fstat_call = SYS_fstat64;
#else
using kernel_stat = struct stat;
constexpr long fstat_call = SYS_fstat;
#endif

CHILD_INLINE inline file_identity identity_of(long fd) {
    kernel_stat status;                 // NOLINT(cppcoreguidelines-pro-type-member-init): the kernel fills it
    status.st_dev = status.st_ino = 0;  // not the whole: no memset may run here
    if (raw_call(fstat_call, fd, reinterpret_cast<long>(&status)) != 0) return {0, 0};
    return {status.st_dev, status.st_ino};
}

// The calls that take 32-bit ids, where the plain ones take 16-bit ids.
#if defined(SYS_setresuid32)
constexpr long set_groups_call = SYS_setgroups32, set_group_ids_call = SYS_setresgid32,
               set_user_ids_call = SYS_setresuid32;
#else
constexpr long set_groups_call = SYS_setgroups, set_group_ids_call = SYS_setresgid,
               set_user_ids_call = SYS_setresuid;
#endif

// prlimit64 takes {soft, hard} as two 64-bit words: the limit's own fields.
static_assert(offsetof(daemon_helper_limit, hard) == offsetof(daemon_helper_limit, soft) + 8);

// The limits (while the child may still raise a hard one), then its
// supplementary groups, group ids and user ids in that order (each change
// needs the rights the next one drops), then the folder, entered with the
// helper's own rights. Any refusal ends the start: nothing runs with less
// changed than was asked.
CHILD_INLINE inline void take_setup(start_block* block) {
    for (std::size_t i = 0; i < block->limit_count; ++i) {
        const daemon_helper_limit* limit = block->limits + i;
        const long result =
            raw_call(SYS_prlimit64, 0, limit->resource, reinterpret_cast<long>(&limit->soft), 0);
        if (result < 0) fail_in_child(block, result);
    }
    if (block->group != static_cast<gid_t>(-1)) {
        const auto group = static_cast<long>(block->group);
        long result = raw_call(set_groups_call, 1, reinterpret_cast<long>(&block->group));
        if (result == 0) result = raw_call(set_group_ids_call, group, group, group);
        if (result < 0) fail_in_child(block, result);
    }
    if (block->user != static_cast<uid_t>(-1)) {
        const auto user = static_cast<long>(block->user);
        const long result = raw_call(set_user_ids_call, user, user, user);
        if (result < 0) fail_in_child(block, result);
    }
    if (block->working_directory != nullptr) {
        const long result = raw_call(SYS_chdir, reinterpret_cast<long>(block->working_directory));
        if (result < 0) fail_in_child(block, result);
    }
}

// The limits, ids and folder asked for, every signal at its default and
// none blocked, then exec: the end of every start, wherever its streams
// came from.
[[noreturn]] CHILD_INLINE inline void exec_in_child(start_block* block) {
    take_setup(block);
    static constexpr kernel_sigaction default_action{SIG_DFL, 0, nullptr, 0};  // nothing to build here
    for (long signal_number = 1; signal_number <= kernel_signals; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        raw_call(SYS_rt_sigaction, signal_number, reinterpret_cast<long>(&default_action), 0,
                 sizeof(kernel_sigset));
    }
    static constexpr kernel_sigset no_signals = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0, sizeof no_signals);
    const long result = raw_call(SYS_execve, reinterpret_cast<long>(block->program),
                                 reinterpret_cast<long>(block->argv), reinterpret_cast<long>(block->envp));
    fail_in_child(block, result);
}

// How the fetching thread and its leader, the child, hand the streams over
// through `fetcher_tid`, the word the kernel clears when the thread exits.
enum handoff : int {
    thread_running = 1,     // set by the leader before the clone
    address_published = 2,  // the thread's socket is bound: the leader may send
    streams_sent = 3,       // the leader has sent them, or failed to: the thread may look
};

// In a table of its own, still empty: descriptor 0, a datagram socket of
// AF_UNIX bound to a name that the kernel picks and that no other socket
// holds (autobind), which credentials come with.
CHILD_INLINE inline bool bind_receiving_socket(start_block* block) {
    static constexpr int on = 1;
    static constexpr sa_family_t unnamed = AF_UNIX;  // just the family: the kernel names it
    if (raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) != 0 ||
        raw_call(SYS_setsockopt, 0, SOL_SOCKET, SO_PASSCRED, reinterpret_cast<long>(&on), sizeof on) != 0 ||
        raw_call(SYS_bind, 0, reinterpret_cast<long>(&unnamed), sizeof unnamed) != 0)
        return false;
    *static_cast<volatile socklen_t*>(&block->fetcher_address_size) = sizeof block->fetcher_address;
    return raw_call(SYS_getsockname, 0, reinterpret_cast<long>(&block->fetcher_address),
                    reinterpret_cast<long>(&block->fetcher_address_size)) == 0;
}

// A message of one byte, `byte` through `data`, to the name `to` (or from a
// socket, with `to` null) with `size` bytes of `control`. Each field set:
// an aggregate's zeroing may be a call of memset.
CHILD_INLINE inline void one_byte_message(msghdr& message, iovec& data, char& byte, sockaddr_un* to,
                                          socklen_t to_size, void* control, std::size_t size) {
    data.iov_base = &byte;
    data.iov_len = 1;
    message.msg_name = to;
    message.msg_namelen = to_size;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = size;
    message.msg_flags = 0;
}

// One byte to the fetching thread's socket from `sender`, with `control`
// (the streams' SCM_RIGHTS, or nothing).
CHILD_INLINE inline long send_to_fetcher(start_block* block, long sender, void* control, std::size_t size) {
    char byte = 0;
    iovec data;      // NOLINT(cppcoreguidelines-pro-type-member-init): one_byte_message() sets it
    msghdr message;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    one_byte_message(message, data, byte, &block->fetcher_address, block->fetcher_address_size, control,
                     size);
    return raw_call(SYS_sendmsg, sender, reinterpret_cast<long>(&message), MSG_NOSIGNAL);
}

// One byte from `fd`, without waiting, with room for `size` bytes of
// `control`; `size` becomes the control's length that came, `flags` the
// message's flags.
CHILD_INLINE inline long receive_from(long fd, void* control, std::size_t& size, int& flags) {
    char byte;
    iovec data;      // NOLINT(cppcoreguidelines-pro-type-member-init): one_byte_message() sets it
    msghdr message;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    one_byte_message(message, data, byte, nullptr, 0, control, size);
    const long result = raw_call(SYS_recvmsg, fd, reinterpret_cast<long>(&message), MSG_DONTWAIT);
    size = message.msg_controllen;
    flags = message.msg_flags;
    return result;
}

// The leader's half, in the caller's table: the three streams by SCM_RIGHTS
// from a socket of its own there, closed at once.
CHILD_INLINE inline void send_streams(start_block* block) {
    const long sender = raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) return;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof block->streams)];
    auto* rights = reinterpret_cast<cmsghdr*>(control);
    rights->cmsg_len = CMSG_LEN(sizeof block->streams);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    int* carried = reinterpret_cast<int*>(CMSG_DATA(rights));
    for (int fd = 0; fd < 3; ++fd) carried[fd] = block->streams[fd];
    send_to_fetcher(block, sender, control, sizeof control);
    raw_call(SYS_close, sender);
}

CHILD_INLINE inline void wake(int* word) { raw_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, 1); }

// The thread's half: the streams into its empty table, which holds only the
// socket (0), so that they arrive as 1, 2 and 3. Whatever someone else sent
// to the name meanwhile is no stream: only a message whose credentials the
// kernel gives as this very process is taken (a process cannot claim
// another's pid without CAP_SYS_ADMIN), holding three files and nothing cut
// off. One from elsewhere is noted (foreign_message) and left.
CHILD_INLINE inline bool receive_streams(start_block* block) {
    if (!bind_receiving_socket(block)) return false;
    volatile int& handoff = block->fetcher_tid;
    handoff = address_published;
    wake(&block->fetcher_tid);
    for (int seen; (seen = handoff) == address_published;)
        raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof block->streams)];
    std::size_t control_size = sizeof control;
    int flags = 0;
    // The leader has sent by now, or never will: no waiting.
    if (receive_from(0, control, control_size, flags) != 1 || (flags & MSG_CTRUNC) != 0) return false;
    bool from_this_process = false, three_streams = false;
    for (std::size_t at = 0; at + sizeof(cmsghdr) <= control_size;) {
        const auto* header = reinterpret_cast<const cmsghdr*>(control + at);
        if (header->cmsg_len < sizeof(cmsghdr)) break;
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            const auto* sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
            from_this_process = sender->pid == raw_call(SYS_getpid);
        }
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof block->streams)) {
            const int* arrived = reinterpret_cast<const int*>(CMSG_DATA(header));
            three_streams = arrived[0] == 1 && arrived[1] == 2 && arrived[2] == 3;
        }
        at += CMSG_ALIGN(header->cmsg_len);
    }
    if (!from_this_process) *static_cast<volatile bool*>(&block->foreign_message) = true;
    return from_this_process && three_streams;
}

// The same, by pidfd_getfd from its own process: the leader's pidfd is 0,
// the streams arrive as 1, 2 and 3. No seccomp filter lets this through but
// an allow-all one, so it is taken only where there is none.
CHILD_INLINE inline bool take_streams(start_block* block) {
    if (raw_call(SYS_pidfd_open, raw_call(SYS_getpid), 0) != 0) return false;
    for (long fd = 0; fd < 3; ++fd) {
        if (raw_call(SYS_pidfd_getfd, 0, block->streams[fd], 0) != fd + 1) return false;
    }
    return true;
}

// A thread of the child's own process, on its own stack in the block, that
// takes the child's streams into an empty table and execs; the child, the
// leader of its process, holds the caller's table meanwhile. Taking a file
// from a thread of one's own process, or being sent it, is no trace of
// another: no ptrace right is asked for (dumpable or not, whatever the ids,
// Yama, an LSM), and the caller's own rights may change at any moment. Its
// exec ends the leader, whose pid and pidfd the exec'd program keeps. Where
// a step fails it returns, and so ends alone: the leader goes on the copying
// way. Only a stream that is not the file the child saw ends the start
// (EBADF).
CHILD_CODE void fetch_in_child_thread(start_block* block) {
    if (close_range_call(0, UINT_MAX, close_range_unshare) != 0) return;
    // An empty table from here on, where each new descriptor is the lowest
    // free one, so that each dup3 below replaces only what has already moved.
    if (!(block->receives ? receive_streams(block) : take_streams(block))) return;
    for (long fd = 0; fd < 3; ++fd) {
        // Another file at a stream's number since the child looked: the
        // caller's table changed under it, and a copy would take that file
        // as well.
        if (!same_file(identity_of(fd + 1), block->stream_files[fd])) fail_in_child(block, -EBADF);
    }
    for (long fd = 0; fd < 3; ++fd) {
        if (raw_call(SYS_dup3, fd + 1, fd, 0) < 0) return;
    }
    raw_call(SYS_close, 3);
    // No word of the block cleared at this thread's exec: the leader dies
    // first, and with it the caller may free the block.
    raw_call(SYS_set_tid_address, 0);
    exec_in_child(block);
}

// The fetching thread's stack (or the probe's and its thread's), below the
// child's own at the top of the block.
constexpr std::size_t fetcher_stack_size = std::size_t{8} * 1024;

#if defined(__x86_64__) || defined(__aarch64__)
// clone(2) from the child, into `entry` on `stack`; a clone that returns
// from it exits (exit: the thread alone, or a process of one thread).
template <void (*entry)(start_block*)>
CHILD_INLINE inline long clone_from_child(long flags, char* stack, int* child_tid, start_block* block) {
    return clone_running<entry, SYS_exit, 0>(static_cast<unsigned long>(flags), stack, nullptr, child_tid,
                                             block);
}
#else
// Elsewhere no child shares the caller's table: nothing to fetch.
template <void (*entry)(start_block*)>
CHILD_INLINE inline long clone_from_child(long /*flags*/, char* /*stack*/, int* /*child_tid*/,
                                          start_block* /*block*/) {
    return -ENOSYS;
}
#endif

// Where the fetching thread and the probe run: below the child's own stack.
CHILD_INLINE inline char* second_stack(start_block* block) {
    return reinterpret_cast<char*>(block) + block->size - child_stack_size;
}

// The probe's own frames fit in this much of the second stack; its thread's
// stack is below them.
constexpr std::size_t probe_stack_size = 4096;

// How the fetching thread is made, and the probe's.
constexpr long fetching_thread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FILES | CLONE_CHILD_CLEARTID;

// A process of the child's own, sharing its memory and table while the
// child waits as for vfork, that makes the calls of a fetching thread that
// is sent its streams, and of the leader that sends them, under the seccomp
// filter in place (the child's, the calling thread's): it sets probe_passed
// if they passed, and is killed or refused if not, with no core dump (a
// core of memory it shares with the caller). A filter looks at the calls
// and their arguments, not at what a message carries, so one byte with
// nothing else stands in for the streams. Its thread, made as the fetching
// thread is, ends at once, on a stack below the probe's.
CHILD_CODE void return_in_child_thread(start_block* /*block*/) {}

CHILD_CODE void probe_in_child(start_block* block) {
    static constexpr std::uint64_t no_core[2] = {0, 0};
    if (raw_call(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(no_core), 0) != 0) return;
    if (close_range_call(0, UINT_MAX, close_range_unshare) != 0) return;
    if (!bind_receiving_socket(block)) return;
    const long sender = raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0 || send_to_fetcher(block, sender, nullptr, 0) != 1) return;
    std::size_t no_control = 0;
    int flags = 0;
    if (receive_from(0, nullptr, no_control, flags) != 1) return;
    volatile int& running = block->fetcher_tid;
    running = thread_running;
    if (clone_from_child<return_in_child_thread>(fetching_thread, second_stack(block) - probe_stack_size,
                                                 &block->fetcher_tid, block) < 0)
        return;
    for (int seen; (seen = running) != 0;)
        raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);
    *static_cast<volatile int*>(&block->probe_passed) = 1;
}

// Whether the fetching thread may be tried: without a seccomp filter, by
// pidfd_getfd; under one, by being sent its streams. Where a way has failed
// once, no later child of the process tries it again (see
// fetching_refused), so that a filter that logs each kill logs one.
CHILD_INLINE inline bool fetching_allowed(start_block* block) {
    block->receives = raw_call(SYS_prctl, PR_GET_SECCOMP) != 0;
    return block->receives ? block->may_receive : block->may_fetch;
}

// ... and, under a filter, whether the probe's calls passed it.
CHILD_INLINE inline bool fetching_passes_the_filter(start_block* block) {
    if (!block->receives) return true;
    *static_cast<volatile int*>(&block->probe_passed) = 0;
    const long probe = clone_from_child<probe_in_child>(CLONE_VM | CLONE_VFORK | CLONE_FILES,
                                                        second_stack(block), nullptr, block);
    if (probe < 0) return false;
    raw_call(SYS_wait4, probe, 0, __WALL, 0);
    return *static_cast<volatile int*>(&block->probe_passed) != 0;
}

// Where the caller holds many descriptors, copying its table up to the
// streams would take a reference to every file in it, and drop it again,
// under the lock that the caller's own opening and closing takes. Instead a
// thread of the child takes just the three streams (see
// fetch_in_child_thread()); the child waits for it, sends the streams when
// the thread asks for them, and returns only if the thread could not go on.
// (A plain volatile word, not an atomic, which a sanitizer would make a call
// of.)
CHILD_INLINE inline void exec_by_a_fetching_thread(start_block* block) {
    for (int fd = 0; fd < 3; ++fd) block->stream_files[fd] = identity_of(block->streams[fd]);
    volatile int& running = block->fetcher_tid;
    running = thread_running;
    if (clone_from_child<fetch_in_child_thread>(fetching_thread, second_stack(block), &block->fetcher_tid,
                                                block) < 0)
        return;
    for (int seen; (seen = running) != 0;) {
        if (seen == address_published) {
            send_streams(block);
            running = streams_sent;
            wake(&block->fetcher_tid);
            continue;
        }
        raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);
    }
}

// Runs in the child on its own stack in the block, in the caller's memory,
// while the caller runs on: system calls only. Every signal is blocked on
// entry, so no handler of the caller's can run here before the dispositions
// are reset.
CHILD_CODE void start_in_child(start_block* block) {
    // A client that cannot kill its helper must not run one (see
    // waitid_refused()); here, where the error comes back as an exec error.
    long result = raw_call(SYS_pidfd_send_signal, INT_MAX, 0, 0, 0);
    if (result != -EBADF && !(result == -ENOSYS && block->kills_by_pid))
        fail_in_child(block, result < 0 ? result : -EINVAL);

    // A table of its own, copied from the caller's up to its streams only
    // (the kernel copies no more for a range that reaches the end), so that
    // the copy is made here rather than in the caller's clone; or, when that
    // copy would be long, only the streams themselves, by a thread that
    // execs in its place.
    if (block->shares_table) {
        int highest = block->streams[0];
        for (const int stream : block->streams) highest = stream > highest ? stream : highest;
        if (highest >= fetch_streams_from && fetching_allowed(block)) {
            if (fetching_passes_the_filter(block)) exec_by_a_fetching_thread(block);
            // It returned: later children copy at once, unless only another
            // process's message stood in its way, which must not turn the
            // way off for the daemon.
            block->fetch_refused = !*static_cast<volatile bool*>(&block->foreign_message);
        }
        result = close_range_call(static_cast<unsigned int>(highest) + 1, UINT_MAX, close_range_unshare);
        if (result < 0) result = raw_call(SYS_unshare, CLONE_FILES);
        if (result < 0) fail_in_child(block, result);
    }
    for (long fd = 0; fd < 3; ++fd) {
        result = raw_call(SYS_dup3, block->streams[fd], fd, 0);
        if (result < 0) fail_in_child(block, result);
    }
    result = close_the_rest(block->report_fd);
    if (result < 0) fail_in_child(block, result);
    exec_in_child(block);
}

// Where an outer filter (a container's seccomp profile, valgrind's list)
// refuses pidfd_send_signal or waitid, a request could never be ended: no
// kill at its deadline, or no reap. Such a filter refuses the call for a
// descriptor that does not exist too, which the kernel itself answers EBADF;
// any other answer is the refusal. waitid is asked here, before any child
// exists (none could be reaped); pidfd_send_signal is asked by the child,
// whose refusal then comes back as its exec error, reaped as usual.
int waitid_refused() {
    siginfo_t info;
    const long result =
        raw_call(SYS_waitid, P_PIDFD, INT_MAX, reinterpret_cast<long>(&info), WEXITED | WNOHANG, 0);
    return result == -EBADF ? 0 : result < 0 ? static_cast<int>(-result) : EINVAL;
}

void close_caller_ends(start_block* block) {
    for (int& fd : block->caller_ends) close_descriptor(fd);
}

std::size_t pointers_size(std::size_t count) { return (count + 1) * sizeof(char*); }

// One allocation for the block, argv, envp, the limits, the strings and the
// stack, laid out in that order with the stack at the top; nullptr when
// memory is short.
start_block* new_start_block(const helper_command& command, const request_options& options,
                             const int (&streams)[3]) {
    std::size_t strings = command.program.size() + 1;
    for (const std::string& item : command.arguments) strings += item.size() + 1;
    for (const std::string& item : command.environment) strings += item.size() + 1;
    const bool changes_folder = !options.working_directory.empty();
    if (changes_folder) strings += options.working_directory.size() + 1;
    const std::size_t argc = command.arguments.size() + 1;
    const std::size_t envc = command.environment.size();
    const std::size_t limits_size = options.limits.size() * sizeof(daemon_helper_limit);
    const std::size_t data =
        sizeof(start_block) + pointers_size(argc) + pointers_size(envc) + limits_size + strings;
    const std::size_t size = (data + 15) / 16 * 16 + child_stack_size + fetcher_stack_size;
    auto* raw = static_cast<char*>(std::aligned_alloc(16, size));
    if (raw == nullptr) return nullptr;

    auto* block = new (raw) start_block{.streams = {streams[0], streams[1], streams[2]}, .size = size};
    block->argv = reinterpret_cast<char**>(raw + sizeof(start_block));
    block->envp = block->argv + argc + 1;
    auto* limits = reinterpret_cast<daemon_helper_limit*>(block->envp + envc + 1);
    std::copy(options.limits.begin(), options.limits.end(), limits);
    block->limits = limits;
    block->limit_count = options.limits.size();
    block->user = options.user;
    block->group = options.group;
    char* text = reinterpret_cast<char*>(limits + options.limits.size());
    const auto copy = [&text](const std::string& item) {
        char* placed = text;
        std::memcpy(placed, item.c_str(), item.size() + 1);
        text += item.size() + 1;
        return placed;
    };
    block->program = block->argv[0] = copy(command.program);
    for (std::size_t i = 0; i < command.arguments.size(); ++i)
        block->argv[i + 1] = copy(command.arguments[i]);
    block->argv[argc] = nullptr;
    for (std::size_t i = 0; i < envc; ++i) block->envp[i] = copy(command.environment[i]);
    block->envp[envc] = nullptr;
    if (changes_folder) block->working_directory = copy(options.working_directory);
    return block;
}

// clone with every signal blocked in the calling thread (so in the child,
// until it has reset their dispositions); -errno on failure.
long clone_blocked(unsigned long flags, start_block* block, int* pidfd) {
    const kernel_sigset all_signals = ~kernel_sigset{0};
    kernel_sigset previous_mask = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all_signals),
             reinterpret_cast<long>(&previous_mask), sizeof previous_mask);
    const long pid =
        clone_into(flags, reinterpret_cast<char*>(block) + block->size, pidfd, &block->child_tid, block);
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&previous_mask), 0,
             sizeof previous_mask);
    return pid;
}

// Where the caller's memory cannot be shared without waiting (valgrind
// refuses it; other architectures have no raw clone here): the caller waits
// as with vfork, and a close-on-exec pipe brings back the exec error, which
// also holds where the start is turned into a fork.
spawned_child spawn_waiting(start_block* block) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return spawned_child{-1, -1, errno, nullptr};
    if (!above_standard_streams(report[0]) || !above_standard_streams(report[1])) {
        const int error = errno;
        close_descriptor(report[0]);
        close_descriptor(report[1]);
        return spawned_child{-1, -1, error, nullptr};
    }
    block->report_fd = report[1];
    int pidfd = -1;
    const long pid = clone_blocked(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, block, &pidfd);
    close_descriptor(report[1]);
    close_caller_ends(block);
    int error = pid < 0 ? static_cast<int>(-pid) : 0;
    if (pid > 0) {
        // The end of the pipe at exec, or the error that stopped it.
        ssize_t got;
        while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got != sizeof error) error = 0;
    }
    close_descriptor(report[0]);
    if (pid < 0) return spawned_child{-1, -1, error, nullptr};
    if (error != 0) {
        reap_child(pidfd);
        close_descriptor(pidfd);
        return spawned_child{-1, -1, error, nullptr};
    }
    return spawned_child{pidfd, static_cast<pid_t>(pid), 0, nullptr};
}

// Valgrind (3.19 and others) implements no pidfd_send_signal: it answers
// ENOSYS, and kill_child() kills by pid instead. Anywhere else an ENOSYS is a
// filter's refusal, which stands.
bool kills_by_pid_only() {
    if (!under_valgrind()) return false;
    const int saved_errno = errno;
    const bool missing = ::syscall(SYS_pidfd_send_signal, INT_MAX, 0, nullptr, 0) != 0 && errno == ENOSYS;
    errno = saved_errno;
    return missing;
}

// A tracer (gdb, strace -f) is told of a start without CLONE_VFORK as a
// fork, and gdb then takes its breakpoints out of the "forked" child, which
// is the caller's own memory, for good; of a vfork it knows the memory is
// shared, and puts them back once the child has exec'd. So a traced caller
// waits for its child as with vfork. Whether it is traced is read at most
// once a millisecond (the read costs more than a tenth of a start): a tracer
// that attaches stops the process far longer than that before it can insert
// a breakpoint.
constexpr std::int64_t tracer_look_interval_ns = 1'000'000;
std::atomic<std::int64_t> next_tracer_look_ns{0};
std::atomic<bool> tracer_seen{false};

bool traced() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t now_ns = now.tv_sec * std::int64_t{1'000'000'000} + now.tv_nsec;
    if (now_ns < next_tracer_look_ns.load(std::memory_order_relaxed))
        return tracer_seen.load(std::memory_order_relaxed);
    const int saved_errno = errno;
    bool seen = false;
    const int status = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (status >= 0) {
        char text[1024];
        const ssize_t got = ::read(status, text, sizeof text - 1);
        ::close(status);
        text[got > 0 ? got : 0] = '\0';
        const char* field = std::strstr(text, "\nTracerPid:");
        seen = field != nullptr && std::strtol(field + 11, nullptr, 10) != 0;
    }
    errno = saved_errno;
    tracer_seen.store(seen, std::memory_order_relaxed);
    next_tracer_look_ns.store(now_ns + tracer_look_interval_ns, std::memory_order_relaxed);
    return seen;
}

// Set once clone(CLONE_VM) without CLONE_VFORK has been refused: no later
// start asks again.
std::atomic<bool> sharing_refused{false};

// The kernel marks a process whose ids change non-dumpable, and with it its
// memory: for a child that changes its ids in the caller's memory, that is
// the caller's, which would then write no core file and refuse its own
// user's debugger. It stays so until the child has exec'd (a process of the
// new user must not trace a child that holds the caller's memory); then the
// caller's own flag is put back. Starts that overlap share the flag: the
// first one notes it, the last one puts it back.
class dumpable_kept {
public:
    dumpable_kept() {
        const std::lock_guard<std::mutex> hold(lock);
        if (starts++ == 0) dumpable_before = ::prctl(PR_GET_DUMPABLE);
    }
    ~dumpable_kept() {
        const std::lock_guard<std::mutex> hold(lock);
        if (--starts == 0 && dumpable_before == 1 && ::prctl(PR_GET_DUMPABLE) != 1)
            ::prctl(PR_SET_DUMPABLE, 1);
    }
    dumpable_kept(const dumpable_kept&) = delete;
    dumpable_kept& operator=(const dumpable_kept&) = delete;

private:
    static inline std::mutex lock;
    static inline int starts = 0;
    static inline int dumpable_before = 1;
};

// Set once a child could not take its streams by pidfd_getfd, or (under a
// seccomp filter) be sent them: no later child tries that way again, so
// that a policy that logs each refusal (a filter's log, an LSM) logs one.
// The two apart, so that one thread's filter leaves the others' starts as
// they were.
std::atomic<bool> fetching_refused{false};
std::atomic<bool> receiving_refused{false};

}  // namespace

void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool above_standard_streams(int& fd) {
    if (fd > STDERR_FILENO) return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

spawned_child spawn_child(const helper_command& command, const request_options& options,
                          const int (&streams)[3], int (&caller_ends)[3]) {
    const int saved_errno = errno;
    const bool changes_ids =
        options.user != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1);
    start_block* block = new_start_block(command, options, streams);
    if (block == nullptr) {
        for (int& fd : caller_ends) close_descriptor(fd);
        return spawned_child{-1, -1, ENOMEM, nullptr};
    }
    for (int i = 0; i < 3; ++i) block->caller_ends[i] = std::exchange(caller_ends[i], -1);
    if (const int refused = waitid_refused(); refused != 0) {
        close_caller_ends(block);
        std::free(block);
        errno = saved_errno;
        return spawned_child{-1, -1, refused, nullptr};
    }
    if (shared_memory_start && !changes_ids && !sharing_refused.load(std::memory_order_relaxed) &&
        !under_valgrind()) {
        // The pidfd comes with the child itself: even a child that exits and
        // is reaped at once (SIGCHLD ignored) cannot be mistaken for another
        // process. The kernel clears child_tid when the child execs or exits.
        // It starts in the caller's descriptor table, and copies what it
        // needs of it itself; the caller's copies of its ends stay open
        // until it has exec'd.
        int pidfd = -1;
        block->shares_table = true;
        block->may_fetch = !fetching_refused.load(std::memory_order_relaxed);
        block->may_receive = !receiving_refused.load(std::memory_order_relaxed);
        const unsigned long vfork = traced() ? CLONE_VFORK : 0;
        const long pid = clone_blocked(
            CLONE_VM | CLONE_FILES | CLONE_PIDFD | CLONE_CHILD_CLEARTID | vfork | SIGCHLD, block, &pidfd);
        if (pid > 0) return spawned_child{pidfd, static_cast<pid_t>(pid), 0, block};
        block->shares_table = false;
        if (pid != -EINVAL) {
            close_caller_ends(block);
            std::free(block);
            return spawned_child{-1, -1, static_cast<int>(-pid), nullptr};
        }
        sharing_refused.store(true, std::memory_order_relaxed);
    }
    block->kills_by_pid = kills_by_pid_only();
    const spawned_child child = [&] {
        std::optional<dumpable_kept> dumpable;
        if (changes_ids) dumpable.emplace();
        return spawn_waiting(block);
    }();
    std::free(block);
    errno = saved_errno;
    return child;
}

bool release_start_block(start_block*& block, int* exec_errno) {
    if (block == nullptr) return true;
    if (__atomic_load_n(&block->child_tid, __ATOMIC_ACQUIRE) != 0) return false;
    if (block->fetch_refused)
        (block->receives ? receiving_refused : fetching_refused).store(true, std::memory_order_relaxed);
    const int error = block->error;
    if (error != 0 && exec_errno == nullptr) return false;
    if (exec_errno != nullptr) *exec_errno = error;
    close_caller_ends(block);
    std::free(block);
    block = nullptr;
    return true;
}

namespace {

int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_DUMPED:
            return info.si_status | 0x80;
        default:
            return info.si_status;  // CLD_KILLED
    }
}

}  // namespace

child_exit collect_exit(int pidfd) {
    child_exit exit;
    siginfo_t info{};
    const int saved_errno = errno;
    if (::syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG | __WALL, &exit.usage) == 0) {
        if (info.si_pid != 0) {
            exit.state = child_exit::collected;
            exit.wait_status = wait_status_of(info);
        }
        return exit;
    }
    const int wait_errno = errno;
    errno = saved_errno;
    if (wait_errno == EINTR) return exit;  // ask again
    if (wait_errno != ECHILD) {
        // Refused (a filter installed since the start): the pidfd says the
        // child has exited, and asking again would only spin.
        exit.state = child_exit::unknown;
        return exit;
    }

    // Someone else reaped the helper; the kernel may have kept its status.
    exit.usage = rusage{};
    pidfd_info kept{};
    kept.mask = pidfd_info_exit;
    errno = 0;
    if (::ioctl(pidfd, pidfd_get_info, &kept) == 0 && (kept.mask & pidfd_info_exit) != 0) {
        exit.state = child_exit::collected;
        exit.wait_status = kept.exit_code;
    } else {
        // ESRCH while the reaper is still releasing it (or, on 6.13 and
        // 6.14, for good); before 6.13 there is no such request at all.
        exit.state = errno == ESRCH || errno == 0 ? child_exit::settling : child_exit::unknown;
    }
    errno = saved_errno;
    return exit;
}

void kill_child(int pidfd, pid_t pid) {
    const int saved_errno = errno;
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS &&
        kills_by_pid_only()) {
        // The pid names the child for as long as it has not been reaped, and
        // it has not even exited while its pidfd is not readable. Only a reap
        // elsewhere (SIGCHLD ignored, a thread reaping every child) in the
        // moment between the two calls could hand the pid on first.
        pollfd exited{pidfd, POLLIN, 0};
        if (::poll(&exited, 1, 0) == 0) ::kill(pid, SIGKILL);
    }
    errno = saved_errno;
}

void reap_child(int pidfd) {
    const int saved_errno = errno;
    siginfo_t info{};
    while (::syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | __WALL, nullptr) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

}  // namespace daemon_helper::detail
