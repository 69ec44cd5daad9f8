// SPDX-License-Identifier: MIT
// The start block, from the caller's side: made, handed to a clone, and
// released once the child has left it.
#include "block.h"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace daemon_helper::detail {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
// The helper's child: exit_group(127), should it ever return.
long clone_into(unsigned long flags, void* stack, int* pidfd, int* child_tid, start_block* block) {
    return clone_running<start_in_child, SYS_exit_group, 127>(flags, stack, pidfd, child_tid, block);
}
#else
int child_entry(void* block) {
    start_in_child(static_cast<start_block*>(block));
    return 127;
}

// Failure comes back as a negative errno, as from a raw system call, because ::clone() itself
// gives -1 and sets errno. The pidfd takes the parent_tid place, where clone() stores it under
// CLONE_PIDFD.
long clone_into(unsigned long flags, void* stack, int* pidfd, int* /*child_tid*/, start_block* block) {
    const long pid = ::clone(child_entry, stack, static_cast<int>(flags), block, pidfd);
    return pid < 0 ? -errno : pid;
}
#endif

// One pointer more than `count`, for the null that ends the array: two strings take three
// pointers.
std::size_t pointers_size(std::size_t count) { return (count + 1) * sizeof(char*); }

// The calling thread's effective, permitted and inheritable capabilities,
// each as 64 bits in hexadecimal: the set-identity step's exec may give it
// more (a root caller's full sets), which it gives up first.
std::string caller_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The empty text doesn't let the start go on unchecked: the step's keep_only() finds no
    // hexadecimal number in it and fails with EINVAL.
    if (::syscall(SYS_capget, &header, data) != 0) return {};
    char text[3 * 17 + 1];
    // Version 3 splits each 64-bit set into two 32-bit halves, the low one in data[0]: low 1 and
    // high 2 print as 200000001.
    const auto both = [&](std::uint32_t low, std::uint32_t high) {
        return static_cast<unsigned long long>(high) << 32 | low;
    };
    std::snprintf(text, sizeof text, "%llx,%llx,%llx", both(data[0].effective, data[1].effective),
                  both(data[0].permitted, data[1].permitted), both(data[0].inheritable, data[1].inheritable));
    return text;
}

}  // namespace

// The -1 left behind makes a second call on the same descriptor do nothing.
void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor numbered 0 to 2 to the first free number from 3 up, close-on-exec. On false,
// `fd` is unchanged and still the caller's to close.
bool above_standard_streams(int& fd) {
    if (fd > STDERR_FILENO) return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

void close_caller_ends(start_block* block) {
    for (int& fd : block->caller_ends) close_descriptor(fd);
}

// Everything lies in one allocation: the block, argv, envp, their strings, padding, then the
// stacks. The child so needs no memory of its own for them. Null means that memory ran out;
// otherwise release_start_block() frees it.
start_block* new_start_block(const helper_command& command, const request_options& options,
                             const int (&streams)[3], const char* step) {
    // The step's arguments: the limits, the group, the user, the folder.
    std::vector<std::string> setup;
    if (step != nullptr) {
        try {
            std::string limits;
            // Resource 7 with soft 1024 and hard 4096 becomes "7:1024:4096", the form
            // take_limits() parses; no limits give "".
            for (const daemon_helper_limit& limit : options.limits) {
                if (!limits.empty()) limits += ',';
                limits += std::to_string(limit.resource) + ':' + std::to_string(limit.soft) + ':' +
                          std::to_string(limit.hard);
            }
            const auto id_text = [](unsigned int id) {
                return id == ~0U ? std::string() : std::to_string(id);
            };
            setup = {caller_capabilities(), limits, id_text(options.group), id_text(options.user),
                     options.working_directory};
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    std::size_t strings = command.program.size() + 1;
    if (step != nullptr) strings += std::strlen(step) + 1;
    for (const std::string& item : setup) strings += item.size() + 1;
    for (const std::string& item : command.arguments) strings += item.size() + 1;
    for (const std::string& item : command.environment) strings += item.size() + 1;
    // With a step the folder is one of its arguments instead, since it must be entered with the
    // new ids.
    const bool changes_folder = step == nullptr && !options.working_directory.empty();
    if (changes_folder) strings += options.working_directory.size() + 1;
    // A step adds its own path and five setup strings: with two helper arguments, 1 + 5 + 2 + 1 =
    // 9.
    const std::size_t argc = (step != nullptr ? 1 + setup.size() : 0) + command.arguments.size() + 1;
    const std::size_t envc = command.environment.size();
    const std::size_t data = sizeof(start_block) + pointers_size(argc) + pointers_size(envc) + strings;
    // The data is rounded up to a multiple of 16, so 1001 bytes become 1008 and the stacks behind
    // it start aligned.
    const std::size_t size = (data + 15) / 16 * 16 + child_stack_size + fetcher_stack_size;
    auto* raw = static_cast<char*>(std::aligned_alloc(16, size));
    if (raw == nullptr) return nullptr;

    auto* block = new (raw) start_block{.streams = {streams[0], streams[1], streams[2]}, .size = size};
    block->uses_step = step != nullptr;
    block->caller_pid = ::getpid();
    block->argv = reinterpret_cast<char**>(raw + sizeof(start_block));
    block->envp = block->argv + argc + 1;
    char* text = reinterpret_cast<char*>(block->envp + envc + 1);
    // Places a string and its null at `text` and moves past them. Each string copied here must
    // have been counted in `strings`, or the copies run into the stacks.
    const auto copy = [&text](std::string_view item) {
        char* placed = text;
        std::memcpy(placed, item.data(), item.size());
        placed[item.size()] = '\0';
        text += item.size() + 1;
        return placed;
    };
    char** argument = block->argv;
    if (step != nullptr) {
        *argument++ = copy(step);
        for (const std::string& item : setup) *argument++ = copy(item);
    }
    *argument++ = copy(command.program);
    for (const std::string& item : command.arguments) *argument++ = copy(item);
    *argument = nullptr;
    // The step's path if there is one, else the helper's; the step finds the helper's at argv[6].
    block->program = block->argv[0];
    for (std::size_t i = 0; i < envc; ++i) block->envp[i] = copy(command.environment[i]);
    block->envp[envc] = nullptr;
    if (changes_folder) block->working_directory = copy(options.working_directory);
    return block;
}

long clone_blocked(unsigned long flags, start_block* block, int* pidfd) {
    // The child inherits this mask, so no handler of the caller's runs in it while they share
    // memory. The raw call also blocks the signals that the C library's wrapper keeps back for
    // itself.
    const kernel_sigset all_signals = ~kernel_sigset{0};
    kernel_sigset previous_mask = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all_signals),
             reinterpret_cast<long>(&previous_mask), sizeof previous_mask);
    // The stack grows down, so the child is given the block's end.
    const long pid =
        clone_into(flags, reinterpret_cast<char*>(block) + block->size, pidfd, &block->child_tid, block);
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&previous_mask), 0,
             sizeof previous_mask);
    return pid;
}

bool release_start_block(start_block*& block, int* exec_errno) {
    if (block == nullptr) return true;
    // Nonzero while the child may still use the block. The acquire makes what the child wrote,
    // `error` included, visible before it is read below.
    if (__atomic_load_n(&block->child_tid, __ATOMIC_ACQUIRE) != 0) return false;
    note_fetching_refused(block);
    const int error = block->error;
    // An error that the caller has not asked for keeps the block alive, so that a later call with
    // `exec_errno` can still fetch it.
    if (error != 0 && exec_errno == nullptr) return false;
    if (exec_errno != nullptr) *exec_errno = error;
    close_caller_ends(block);
    std::free(block);
    block = nullptr;
    return true;
}

// Gives the errno the step wrote, or 0 if the pipe ended without one, as when the helper's exec
// closed it. The descriptor is closed either way, so an error is told only once.
int step_error(int& report) {
    if (report < 0) return 0;
    int error = 0;
    ssize_t got;
    while ((got = ::read(report, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close_descriptor(report);
    return got == sizeof error ? error : 0;
}

}  // namespace daemon_helper::detail
