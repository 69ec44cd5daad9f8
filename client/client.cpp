// SPDX-License-Identifier: MIT
#include "daemon_helper/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace daemon_helper {
namespace {

struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int value) : fd(value) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

struct pipe_ends {
    unique_fd read_end, write_end;
};

void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool move_above_standard_streams(unique_fd& end) {
    if (end.fd > STDERR_FILENO) return true;
    const int moved = ::fcntl(end.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    ::close(end.fd);
    end.fd = moved;
    return true;
}

// A close-on-exec pipe whose ends are both above the standard descriptors, so
// that a caller running with 0, 1 or 2 closed cannot have the child's dup2
// actions overwrite one end with another.
bool make_pipe(pipe_ends& ends) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends.read_end.fd = fds[0];
    ends.write_end.fd = fds[1];
    return move_above_standard_streams(ends.read_end) && move_above_standard_streams(ends.write_end);
}

// A posix_spawn object, initialised and destroyed with its scope.
template <typename T, int (*init)(T*), int (*destroy)(T*)>
struct spawn_object {
    T value;
    spawn_object() { init(&value); }
    ~spawn_object() { destroy(&value); }
    spawn_object(const spawn_object&) = delete;
    spawn_object& operator=(const spawn_object&) = delete;
};
using spawn_actions =
    spawn_object<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using spawn_attributes = spawn_object<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

std::vector<char*> null_terminated(const std::string* first, const std::vector<std::string>& rest) {
    std::vector<char*> pointers;
    pointers.reserve(rest.size() + 2);
    if (first != nullptr) pointers.push_back(const_cast<char*>(first->c_str()));
    for (const std::string& item : rest) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread.
// Block it for this one call and take back the signal that the call raised,
// so that the caller's own SIGPIPE disposition never matters.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t sigpipe_only, previous_mask, pending;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int write_errno = errno;
    if (written < 0 && write_errno == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    errno = write_errno;
    return written;
}

// Reads what a non-blocking output pipe holds now; closes it at its end.
void read_available(int& fd, std::string& into) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        close_descriptor(fd);  // end of file, or an error that no retry mends
        return;
    }
}

int poll_timeout_ms(clock::time_point deadline) {
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

const char* installed_helper_path() { return DAEMON_HELPER_INSTALLED_PATH; }

helper_command installed_helper() { return helper_command{installed_helper_path(), {}, {}}; }

helper_process::helper_process(const helper_command& command) {
    pipe_ends input, output, diagnostics;
    if (!make_pipe(input) || !make_pipe(output) || !make_pipe(diagnostics)) {
        result_.error = errno;
        return;
    }

    spawn_actions files;
    posix_spawn_file_actions_adddup2(&files.value, input.read_end.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files.value, output.write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files.value, diagnostics.write_end.fd, STDERR_FILENO);
    // Whatever the caller has open without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&files.value, STDERR_FILENO + 1);

    // The child starts with every signal at its default and none blocked,
    // whatever this thread has ignored or masked.
    spawn_attributes attributes;
    sigset_t all_signals, no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
    posix_spawnattr_setsigmask(&attributes.value, &no_signals);
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::vector<char*> argv = null_terminated(&command.program, command.arguments);
    const std::vector<char*> envp = null_terminated(nullptr, command.environment);
    pid_t pid;
    const int spawn_error =
        posix_spawn(&pid, command.program.c_str(), &files.value, &attributes.value, argv.data(), envp.data());
    if (spawn_error != 0) {
        result_.error = spawn_error;
        return;
    }
    pid_ = pid;

    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exit_fd < 0) {
        result_.error = errno;
        ::kill(pid_, SIGKILL);
        reap(0);
        pid_ = -1;
        return;
    }
    exit_fd_ = exit_fd;
    input_fd_ = input.write_end.release();
    output_fd_ = output.read_end.release();
    diagnostics_fd_ = diagnostics.read_end.release();
    for (int fd : {input_fd_, output_fd_, diagnostics_fd_}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

helper_process::~helper_process() {
    if (started() && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    for (int* fd : {&input_fd_, &output_fd_, &diagnostics_fd_, &exit_fd_}) close_descriptor(*fd);
}

void helper_process::reap(int wait_flags) {
    int status;
    pid_t waited;
    do {
        waited = ::wait4(pid_, &status, wait_flags, &result_.usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid_) return;
    reaped_ = true;
    wait_status_ = status;
    close_descriptor(exit_fd_);
}

// The one loop that moves bytes: it writes *pending_input (when given) and
// reads both outputs as they come, so neither side can block the other. It
// returns true once its goal is met: all pending input written, or (with no
// pending input) the helper exited and both outputs closed.
bool helper_process::pump(std::string_view* pending_input, clock::time_point deadline) {
    if (!started()) return false;
    for (;;) {
        if (pending_input != nullptr) {
            if (pending_input->empty()) return true;
            if (input_fd_ < 0) return false;
        } else if (reaped_ && output_fd_ < 0 && diagnostics_fd_ < 0) {
            return true;
        }

        pollfd fds[4];
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
        };
        if (pending_input != nullptr) watch(input_fd_, POLLOUT);
        watch(output_fd_, POLLIN);
        watch(diagnostics_fd_, POLLIN);
        watch(exit_fd_, POLLIN);

        const int timeout = poll_timeout_ms(deadline);
        if (timeout == 0 && clock::now() >= deadline) return false;
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;  // the deadline check above decides

        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == input_fd_ && pending_input != nullptr) {
                const ssize_t written = write_without_sigpipe(fd, *pending_input);
                if (written > 0) {
                    pending_input->remove_prefix(static_cast<std::size_t>(written));
                } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                    result_.input_refused = true;  // EPIPE: the helper stopped reading
                    close_descriptor(input_fd_);
                }
            } else if (fd == output_fd_) {
                read_available(output_fd_, result_.output);
            } else if (fd == diagnostics_fd_) {
                read_available(diagnostics_fd_, result_.diagnostics);
            } else if (fd == exit_fd_) {
                reap(WNOHANG);
            }
        }
    }
}

bool helper_process::write_input(std::string_view bytes, clock::time_point deadline) {
    return pump(&bytes, deadline);
}

void helper_process::close_input() { close_descriptor(input_fd_); }

bool helper_process::wait(clock::time_point deadline) { return pump(nullptr, deadline); }

helper_result helper_process::finish(clock::time_point deadline) {
    if (!started()) return result_;
    const bool finished = wait(deadline);
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    if (!finished) {
        result_.ending = helper_ending::deadline_passed;
        result_.signal = SIGKILL;
    } else if (WIFEXITED(wait_status_)) {
        result_.ending = helper_ending::exited;
        result_.exit_status = WEXITSTATUS(wait_status_);
    } else {
        result_.ending = helper_ending::killed_by_signal;
        result_.signal = WTERMSIG(wait_status_);
    }
    for (int* fd : {&input_fd_, &output_fd_, &diagnostics_fd_}) close_descriptor(*fd);
    return std::move(result_);
}

helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          std::chrono::milliseconds timeout) {
    const clock::time_point deadline = clock::now() + timeout;
    std::string request;
    for (const std::string& token : tokens) {
        request += token;
        request += '\0';
    }
    helper_process helper(command);
    helper.write_input(request, deadline);
    helper.close_input();
    return helper.finish(deadline);
}

}  // namespace daemon_helper
