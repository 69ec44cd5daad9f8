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
#include <sys/prctl.h>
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
    std::uint64_t device, inode;
};

struct start_block {
    int child_tid = 1;  // nonzero until the kernel clears it: the child has left this memory
    int error = 0;      // written by the child when it cannot exec
    int streams[3] = {-1, -1, -1};
    // The caller's copies of the child's ends and of the step's report, closed at release.
    int caller_ends[4] = {-1, -1, -1, -1};
    // The pipe that carries `error` where the caller waits (waiting_clone.cpp), and the
    // set-identity step's; written by the child once it has moved the step's to 3.
    int report_fd = -1;
    bool child_started = false;    // written by the child first: seen only where memory is shared
    bool uses_step = false;        // the child execs the set-identity step, which takes report_fd as 3
    bool shares_table = false;     // the child starts in the caller's descriptor table
    bool may_fetch = false;        // ... and may have a thread of its own take just its streams
    bool may_receive = false;      // ... or, under a seccomp filter, be sent them
    bool receives = false;         // written by the child: it is under a filter, its thread is sent them
    bool fetch_refused = false;    // written by the child: its streams could not be fetched
    bool foreign_message = false;  // written by the fetching thread: another process's came first
    int fetcher_tid = 0;           // nonzero while the child's fetching thread runs (see handoff)
    int probe_passed = 0;          // written by the child's probe: its calls passed the filter
    file_identity carried_files[4] = {};  // written by the child: what its fetching thread must find
    sockaddr_un sender_address = {};      // written by the child: its socket's name, the only sender
    socklen_t sender_address_size = 0;    // ... to the fetching thread's
    sockaddr_un fetcher_address = {};     // written by the fetching thread: where the streams are sent
    socklen_t fetcher_address_size = 0;
    bool kills_by_pid = false;      // pidfd_send_signal is missing (valgrind): kill_child() uses kill
    pid_t caller_pid = 0;           // the caller's process, which the child must not outlive before its exec
    const char* program = nullptr;  // the helper, or the set-identity step before it
    char** argv = nullptr;
    char** envp = nullptr;
    const char* working_directory = nullptr;  // entered just before exec, where no step does it
    std::size_t size = 0;                     // of the whole allocation, the stack at its end
    // then argv's and envp's pointers, the strings, and the child's stack
};

// What the child carries into its own table: its three streams, and the
// step's report after them where it execs the step.
CHILD_INLINE inline int carried_count(const start_block* block) { return block->uses_step ? 4 : 3; }
CHILD_INLINE inline int carried(const start_block* block, int i) {
    return i < 3 ? block->streams[i] : block->report_fd;
}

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
// through the pipe where the caller waits (see waiting_clone.cpp). A child
// in the caller's table writes no descriptor there: the block says it all.
[[noreturn]] CHILD_INLINE inline void fail_in_child(start_block* block, long result) {
    int error = static_cast<int>(-result);
    block->error = error;
    if (!block->shares_table && block->report_fd >= 0)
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

// The folder asked for (where no set-identity step enters it), every signal
// at its default and none blocked, then exec: the end of every start,
// wherever its streams came from. A child in the caller's memory changes no
// limit, group or id of its own: the step does that in a process of its
// own (client/set-identity/).
[[noreturn]] CHILD_INLINE inline void exec_in_child(start_block* block) {
    if (block->working_directory != nullptr) {
        const long result = raw_call(SYS_chdir, reinterpret_cast<long>(block->working_directory));
        if (result < 0) fail_in_child(block, result);
    }
    // The helper outlives its starting thread, as it always has: the death
    // signal covers the start alone (see start_in_child()).
    raw_call(SYS_prctl, PR_SET_PDEATHSIG, 0);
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

// One allocation for the block, argv, envp, the strings and the stack, laid
// out in that order with the stack at the top; nullptr when memory is
// short. With a `step` the child execs that, with the limits, ids and folder
// of `options` as its first arguments (see client/set-identity/), then the
// helper's own.
start_block* new_start_block(const helper_command& command, const request_options& options,
                             const int (&streams)[3], const char* step);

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
// error (and the set-identity step's); whether the caller runs under valgrind, and whether the kill must
// then go by pid.
spawned_child spawn_waiting(start_block* block);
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
