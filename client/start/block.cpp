// SPDX-License-Identifier: MIT
// The start block, from the caller's side: made, handed to a clone, and
// released once the child has left it.
#include "block.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace daemon_helper::detail {

namespace {

#if defined(__x86_64__)
// The helper's child: exit_group(127), should it ever return.
long clone_into(unsigned long flags, void* stack, int* pidfd, int* child_tid, start_block* block) {
    return clone_running<start_in_child, SYS_exit_group, 127>(flags, stack, pidfd, child_tid, block);
}
#else
int child_entry(void* block) {
    start_in_child(static_cast<start_block*>(block));
    return 127;
}

long clone_into(unsigned long flags, void* stack, int* pidfd, int* /*child_tid*/, start_block* block) {
    const long pid = ::clone(child_entry, stack, static_cast<int>(flags), block, pidfd);
    return pid < 0 ? -errno : pid;
}
#endif

std::size_t pointers_size(std::size_t count) { return (count + 1) * sizeof(char*); }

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

void close_caller_ends(start_block* block) {
    for (int& fd : block->caller_ends) close_descriptor(fd);
}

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

bool release_start_block(start_block*& block, int* exec_errno) {
    if (block == nullptr) return true;
    if (__atomic_load_n(&block->child_tid, __ATOMIC_ACQUIRE) != 0) return false;
    note_fetching_refused(block);
    const int error = block->error;
    if (error != 0 && exec_errno == nullptr) return false;
    if (exec_errno != nullptr) *exec_errno = error;
    close_caller_ends(block);
    std::free(block);
    block = nullptr;
    return true;
}

}  // namespace daemon_helper::detail
