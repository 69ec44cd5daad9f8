// SPDX-License-Identifier: MIT
// The one start block that every way to start shares: the memory a child
// runs in until it has exec'd, what it takes from it just before its exec,
// and the end of every start. The ways themselves: shared_memory_clone.cpp,
// waiting_clone.cpp, fetching_thread.cpp, sending_socket.h and probe.cpp;
// choose.cpp says which one runs, and why.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "child_code.h"
#include "start.h"

namespace daemon_helper::detail {

// The file behind a descriptor, as fstat names it. A plain aggregate,
// compared by a function of the child's own: a default member initializer
// or a defaulted operator== is a function that a build without inlining
// leaves out of line, with a sanitizer's hooks in it.
struct file_identity {
    unsigned long device, inode;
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

// The child's stack: exec's few frames and the listing's buffer.
constexpr std::size_t child_stack_size = std::size_t{16} * 1024;

// The fetching thread's stack (or the probe's and its thread's), below the
// child's own at the top of the block.
constexpr std::size_t fetcher_stack_size = std::size_t{8} * 1024;

// Where the fetching thread and the probe run: below the child's own stack.
CHILD_INLINE inline char* second_stack(start_block* block) {
    return reinterpret_cast<char*>(block) + block->size - child_stack_size;
}

// How the fetching thread is made, and the probe's.
constexpr long fetching_thread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FILES | CLONE_CHILD_CLEARTID;

// The end of a start that cannot go on: its error into the block, and
// through the pipe where the caller waits (see waiting_clone.cpp).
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

CHILD_INLINE inline long close_range_from(long first, long last) {
    return first > last ? 0 : raw_call(SYS_close_range, first, last, 0);
}

// Every descriptor from 3 on but `keep` (-1: none).
CHILD_INLINE inline long close_the_rest(int keep) {
    long result = close_range_from(3, keep < 0 ? UINT_MAX : keep - 1L);
    if (result == 0 && keep >= 0) result = close_range_from(keep + 1L, UINT_MAX);
    return result == 0 ? 0 : close_by_listing(keep);
}

CHILD_INLINE inline bool same_file(file_identity a, file_identity b) {
    return a.device == b.device && a.inode == b.inode;
}

CHILD_INLINE inline file_identity identity_of(long fd) {
    struct stat status;                 // NOLINT(cppcoreguidelines-pro-type-member-init): the kernel fills it
    status.st_dev = status.st_ino = 0;  // not the whole: no memset may run here
    if (raw_call(SYS_fstat, fd, reinterpret_cast<long>(&status)) != 0) return {0, 0};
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
        long result = raw_call(set_groups_call, 1, reinterpret_cast<long>(&block->group));
        if (result == 0) result = raw_call(set_group_ids_call, block->group, block->group, block->group);
        if (result < 0) fail_in_child(block, result);
    }
    if (block->user != static_cast<uid_t>(-1)) {
        const long result = raw_call(set_user_ids_call, block->user, block->user, block->user);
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

// The caller's side, in block.cpp.

// One allocation for the block, argv, envp, the limits, the strings and the
// stack, laid out in that order with the stack at the top; nullptr when
// memory is short.
start_block* new_start_block(const helper_command& command, const request_options& options,
                             const int (&streams)[3]);

void close_caller_ends(start_block* block);

// clone with every signal blocked in the calling thread (so in the child,
// until it has reset their dispositions), the child in start_in_child() on
// its stack in the block; -errno on failure.
long clone_blocked(unsigned long flags, start_block* block, int* pidfd);

// The ways, from the caller's side.

// shared_memory_clone.cpp: whether the kernel has refused such a clone
// once, and the clone itself (its pid, or -errno; -EINVAL refuses the way
// for good).
bool memory_sharing_refused();
long clone_sharing_memory(start_block* block, int* pidfd);

// waiting_clone.cpp: the start for which the caller waits, with its exec
// error; whether the caller runs under valgrind, and whether the kill must
// then go by pid.
spawned_child spawn_waiting(start_block* block, bool changes_ids);
bool under_valgrind();
bool kills_by_pid_only();

// The child's entries (each CHILD_CODE), by the files that hold them.

// choose.cpp: the child's own start, which takes its streams one way or
// another and execs.
CHILD_ENTRY void start_in_child(start_block* block);

// shared_memory_clone.cpp: the child's own table, copied from the caller's
// up to its streams; 0 or -errno.
CHILD_ENTRY long take_own_table(start_block* block);

// fetching_thread.cpp: where the child's streams lie beyond the first
// descriptors, a thread of its own takes just them and execs; this returns
// only if it could not.
CHILD_ENTRY void exec_by_a_fetching_thread(start_block* block);

// probe.cpp: under a seccomp filter, whether the sending socket's calls
// pass it.
CHILD_ENTRY bool fetching_passes_the_filter(start_block* block);

// The caller's side of the fetching ways (fetching_thread.cpp): which of
// them a child may try, and what a child that could not try its way tells
// the later ones.
void allow_fetching(start_block* block);
void note_fetching_refused(const start_block* block);

}  // namespace daemon_helper::detail
