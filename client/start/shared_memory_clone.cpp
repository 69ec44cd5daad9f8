// SPDX-License-Identifier: MIT
// The shared-memory clone: the child runs in the caller's memory and
// descriptor table while the caller runs on, and copies what it needs of
// the table itself. The caller returns as soon as the child exists.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "block.h"

namespace daemon_helper::detail {

namespace {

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

}  // namespace

bool memory_sharing_refused() { return sharing_refused.load(std::memory_order_relaxed); }

long clone_sharing_memory(start_block* block, int* pidfd) {
    // The pidfd comes with the child itself: even a child that exits and
    // is reaped at once (SIGCHLD ignored) cannot be mistaken for another
    // process. The kernel clears child_tid when the child execs or exits.
    // It starts in the caller's descriptor table, and copies what it
    // needs of it itself; the caller's copies of its ends stay open
    // until it has exec'd.
    block->shares_table = true;
    allow_fetching(block);
    const unsigned long vfork = traced() ? CLONE_VFORK : 0;
    const long pid = clone_blocked(
        CLONE_VM | CLONE_FILES | CLONE_PIDFD | CLONE_CHILD_CLEARTID | vfork | SIGCHLD, block, pidfd);
    if (pid > 0) return pid;
    block->shares_table = false;
    if (pid == -EINVAL) sharing_refused.store(true, std::memory_order_relaxed);
    return pid;
}

// The child's side: a table of its own, copied from the caller's up to what
// it carries only (the kernel copies no more for a range that reaches the
// end), so that the copy is made here rather than in the caller's clone.
CHILD_CODE long take_own_table(start_block* block) {
    int highest = block->streams[0];
    for (int i = 1; i < carried_count(block); ++i)
        highest = carried(block, i) > highest ? carried(block, i) : highest;
    const long result = close_range_call(static_cast<unsigned int>(highest) + 1, UINT_MAX, close_range_unshare);
    return result < 0 ? raw_call(SYS_unshare, CLONE_FILES) : result;
}

}  // namespace daemon_helper::detail
