// SPDX-License-Identifier: MIT
// A request's state machine: the helper's descriptors in one epoll set, the
// I/O that is ready, the deadline, the output limits, and the ending. It
// never blocks; the blocking forms in blocking.cpp loop over it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <stdexcept>
#include <utility>

#include "cancellation.h"
#include "request.h"
#include "start/start.h"
#include "time_left.h"

namespace daemon_helper::detail {
namespace {

// A descriptor closed at the end of its scope unless released.
struct scoped_fd {
    int fd = -1;
    scoped_fd() = default;
    explicit scoped_fd(int value) : fd(value) {}
    scoped_fd(const scoped_fd&) = delete;
    scoped_fd& operator=(const scoped_fd&) = delete;
    ~scoped_fd() { close_descriptor(fd); }
    int release() { return std::exchange(fd, -1); }
};

bool make_pipe(scoped_fd& read_end, scoped_fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return above_standard_streams(read_end.fd) && above_standard_streams(write_end.fd);
}

// For the request's own pipe ends, made by make_pipe() with no status flag
// (F_SETFL leaves the access mode alone): one call rather than a read first.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

// The whole request in an anonymous in-memory file: the helper reads it to
// its end at once, and no other process can hold a write end open. Sealed
// once written, so that the helper cannot change what the daemon wrote (no
// write, shared writable mapping, truncation or growth): its descriptor is
// read-write, but the file no longer is.
int request_file(std::string_view input) {
    scoped_fd file(::memfd_create("daemon-helper-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (file.fd < 0 || !above_standard_streams(file.fd)) return -1;
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t written = ::pwrite(file.fd, input.data() + done, input.size() - done,
                                         static_cast<off_t>(done));  // the offset stays 0 for the helper
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        done += static_cast<std::size_t>(written);
    }
    constexpr int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(file.fd, F_ADD_SEALS, seals) != 0) return -1;
    return file.release();
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread.
// Block it for this one call and take back the signal that the call raised,
// so that the caller's own SIGPIPE disposition, mask and pending set are left
// as they were.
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

// The deadline `timeout` from now, saturated: milliseconds::max() is none.
clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const clock::time_point now = clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::floor<std::chrono::milliseconds>(clock::time_point::max() - now);
    return timeout >= room ? clock::time_point::max() : now + timeout;
}

// exec takes C strings: a NUL byte inside would cut a program, argument or
// environment entry short and run something other than what was asked.
bool holds_a_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool holds_a_nul(const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return holds_a_nul(text); });
}

// Room in `into` for `bytes` more, made before they are read, so that a
// failed allocation loses nothing already taken from the pipe.
bool make_room(std::string& into, std::size_t bytes) {
    try {
        if (into.capacity() - into.size() < bytes) into.reserve(into.size() + bytes);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// How much one advance() reads from a stream before it looks at the deadline
// again, so that a flood cannot hold it.
constexpr int reads_per_advance = 4;

// How long a status that someone else reaped may take to appear behind the
// pidfd (the reaper is releasing the process) before it is taken as lost.
constexpr auto settling_limit = std::chrono::milliseconds(50);
// ... and how often it is asked for meanwhile.
constexpr auto settling_interval = std::chrono::milliseconds(1);

}  // namespace

helper_request::helper_request(const helper_command& command, std::string_view input,
                               const request_options& options)
    : deadline_(deadline_after(options.timeout)),
      output_limit_(options.output_limit),
      diagnostics_limit_(options.diagnostics_limit) {
    start_as_given(command, options, input, false);
}

helper_request::helper_request(const helper_command& command, open_input /*tag*/,
                               const request_options& options)
    : deadline_(deadline_after(options.timeout)),
      output_limit_(options.output_limit),
      diagnostics_limit_(options.diagnostics_limit) {
    start_as_given(command, options, {}, true);
}

// The start, or a request finished at once as not_started: EINVAL for a
// command that exec would cut at a NUL, ENOMEM for a failed allocation
// (start() allocates only before the child exists).
void helper_request::start_as_given(const helper_command& command, const request_options& options,
                                    std::string_view input, bool input_stays_open) {
    const cancellation_off no_cancellation;
    if (holds_a_nul(command.program) || holds_a_nul(command.arguments) || holds_a_nul(command.environment) ||
        holds_a_nul(options.working_directory)) {
        result_.error = EINVAL;
        finished_ = true;
        return;
    }
    try {
        start(command, options, input, input_stays_open);
    } catch (const std::bad_alloc&) {
        result_.error = ENOMEM;
        finished_ = true;
    }
}

void helper_request::start(const helper_command& command, const request_options& options,
                           std::string_view input, bool input_stays_open) {
    scoped_fd events(::epoll_create1(EPOLL_CLOEXEC));
    scoped_fd child_input, input_pipe, output, child_output, diagnostics, child_diagnostics, input_file;
    bool ready = events.fd >= 0;
    if (ready && !input_stays_open) {
        input_file.fd = request_file(input);
        input_size_ = input.size();
    }
    if (ready && input_file.fd < 0) {  // held open, or no in-memory file here: a pipe
        ready = make_pipe(child_input, input_pipe);
        pending_input_.assign(input);
        close_input_when_written_ = !input_stays_open;
    }
    ready = ready && make_pipe(output, child_output) && make_pipe(diagnostics, child_diagnostics);
    if (!ready) {
        result_.error = errno;
        finished_ = true;
        return;
    }

    const int streams[3] = {input_file.fd >= 0 ? input_file.fd : child_input.fd, child_output.fd,
                            child_diagnostics.fd};
    int child_ends[3] = {child_input.release(), child_output.release(), child_diagnostics.release()};
    const detail::spawned_child child = detail::spawn_child(command, options, streams, child_ends);
    if (child.pidfd < 0) {
        result_.error = child.error;
        finished_ = true;
        return;
    }
    pid_ = child.pid;
    exit_fd_ = child.pidfd;
    start_block_ = child.block;
    step_report_fd_ = child.step_report;
    events_fd_ = events.release();
    input_file_fd_ = input_file.release();
    input_fd_ = input_pipe.release();
    output_fd_ = output.release();
    diagnostics_fd_ = diagnostics.release();
    for (int fd : {exit_fd_, output_fd_, diagnostics_fd_}) watch(fd, EPOLLIN);
    if (input_fd_ >= 0) {
        set_nonblocking(input_fd_);
        if (!pending_input_.empty()) watch(input_fd_, EPOLLOUT);
        write_pending_input();
    }
    set_nonblocking(output_fd_);
    set_nonblocking(diagnostics_fd_);
}

helper_request::~helper_request() {
    const cancellation_off no_cancellation;
    if (!finished_ && !exited_ && exit_fd_ >= 0) {
        detail::kill_child(exit_fd_, pid_);
        detail::reap_child(exit_fd_);
    }
    int ignored = 0;  // left allocated only if the child could not be reaped
    detail::release_start_block(start_block_, &ignored);
    if (descriptor_lost_) events_fd_ = -1;  // another file's number now: left alone
    for (int* fd : {&events_fd_, &exit_fd_, &input_fd_, &input_file_fd_, &output_fd_, &diagnostics_fd_,
                    &step_report_fd_}) {
        close_descriptor(*fd);
    }
}

clock::time_point helper_request::wake_up_time() const {
    if (finished_) return clock::time_point::max();
    if (settling_) return clock::now() + settling_interval;
    if (kill_sent_) return clock::time_point::max();
    return deadline_;
}

int helper_request::timeout_ms() const {
    const clock::time_point at = wake_up_time();
    return at == clock::time_point::max() ? -1 : detail::milliseconds_until(at);
}

void helper_request::watch(int fd, unsigned events) const {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(events_fd_, EPOLL_CTL_ADD, fd, &event);
}

// Out of the set before it is closed: a copy of the descriptor elsewhere (a
// forked worker's) would otherwise keep it in the set.
void helper_request::stop_watching(int& fd) const {
    if (fd < 0) return;
    if (!descriptor_lost_) ::epoll_ctl(events_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close_descriptor(fd);
}

bool helper_request::ours(int fd) const {
    return fd >= 0 && (fd == input_fd_ || fd == output_fd_ || fd == diagnostics_fd_ || fd == exit_fd_);
}

// The caller closed the request's descriptor, or put another file at its
// number: the request cannot see its helper any more. It ends as
// client_failed with EBADF, its helper killed and reaped, and nothing of it
// touches that number again.
void helper_request::lose_descriptor() {
    descriptor_lost_ = true;
    kill_helper();
    detail::reap_child(exit_fd_);
    exited_ = true;
    finish();
    result_ = helper_result{};
    result_.ending = helper_ending::client_failed;
    result_.error = EBADF;
}

void helper_request::queue_input(std::string_view bytes) {
    const cancellation_off no_cancellation;
    if (input_fd_ < 0 || bytes.empty()) return;
    const bool was_idle = pending_input_.empty();
    try {
        pending_input_.append(bytes);
    } catch (const std::bad_alloc&) {
        give_up();
        return;
    }
    if (was_idle) watch(input_fd_, EPOLLOUT);
    write_pending_input();
}

void helper_request::close_input() {
    const cancellation_off no_cancellation;
    pending_input_.clear();
    pending_written_ = 0;
    stop_watching(input_fd_);
}

void helper_request::write_pending_input() {
    if (input_fd_ < 0) return;
    while (pending_written_ < pending_input_.size()) {
        const ssize_t written =
            write_without_sigpipe(input_fd_, std::string_view(pending_input_).substr(pending_written_));
        if (written > 0) {
            pending_written_ += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) return;
        result_.input_refused = true;  // EPIPE: the helper stopped reading
        close_input();
        return;
    }
    // All written: nothing to watch for until more comes.
    pending_input_.clear();
    pending_written_ = 0;
    if (close_input_when_written_) {
        stop_watching(input_fd_);
    } else {
        ::epoll_ctl(events_fd_, EPOLL_CTL_DEL, input_fd_, nullptr);
    }
}

// Reads what a stream holds now, up to its limit; past the limit the helper
// is killed. With `all_it_holds` (after the helper's exit) it reads exactly
// what the pipe held when asked, so later bytes of another writer are not
// taken for the helper's.
void helper_request::read_output(int& fd, std::string& into, std::size_t limit, bool all_it_holds) {
    char buffer[16384];
    int wanted = INT_MAX;
    if (all_it_holds && ::ioctl(fd, FIONREAD, &wanted) != 0) wanted = 0;
    for (int reads = 0; fd >= 0 && (all_it_holds ? wanted > 0 : reads < reads_per_advance); ++reads) {
        const std::size_t asked = std::min(sizeof buffer, static_cast<std::size_t>(wanted));
        if (!make_room(into, std::min(asked, limit - into.size()))) {
            give_up();
            return;
        }
        const ssize_t got = ::read(fd, buffer, asked);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {  // end of file, or an error that no retry mends
            stop_watching(fd);
            return;
        }
        wanted -= static_cast<int>(got);
        const std::size_t kept = std::min(static_cast<std::size_t>(got), limit - into.size());
        into.append(buffer, kept);
        if (kept < static_cast<std::size_t>(got)) {
            output_overflowed_ = true;
            if (!exited_) kill_helper();
            stop_watching(fd);
        }
    }
}

void helper_request::kill_helper() {
    if (kill_sent_ || exited_) return;
    kill_sent_ = true;
    // A readable pidfd: the helper has exited already, by itself, and may
    // have been reaped by the daemon with its status lost (before 6.15).
    // The kill would end nothing, and the request must not say it did.
    pollfd exit{exit_fd_, POLLIN, 0};
    if (::poll(&exit, 1, 0) == 1) {
        exited_before_kill_ = true;
        return;
    }
    detail::kill_child(exit_fd_, pid_);
}

// A failed allocation: the request cannot go on as asked. Nothing more is
// read or written, the helper is killed, and the request ends as
// client_failed once it is gone.
void helper_request::give_up() {
    client_failed_ = true;
    kill_helper();
    close_input();
    stop_watching(output_fd_);
    stop_watching(diagnostics_fd_);
}

void helper_request::advance() {
    const cancellation_off no_cancellation;
    if (finished_) return;
    epoll_event ready[4];
    int count;
    do {
        count = ::epoll_wait(events_fd_, ready, 4, 0);
    } while (count < 0 && errno == EINTR);
    // Misuse is caught where it costs nothing: the number closed (EBADF),
    // another file there (EINVAL), or another epoll set, which answers with
    // descriptors that are not the request's, or, with none ready, no
    // longer holds its pidfd.
    if (count < 0) return lose_descriptor();
    for (int i = 0; i < count; ++i) {
        if (!ours(ready[i].data.fd)) return lose_descriptor();
    }
    if (count == 0 && !exited_ && !settling_) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = exit_fd_;
        if (::epoll_ctl(events_fd_, EPOLL_CTL_MOD, exit_fd_, &event) != 0) return lose_descriptor();
    }
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == input_fd_) {
            write_pending_input();  // it is in the set only while bytes are pending
        } else if (fd == output_fd_) {
            read_output(output_fd_, result_.output, output_limit_, false);
        } else if (fd == diagnostics_fd_) {
            read_output(diagnostics_fd_, result_.diagnostics, diagnostics_limit_, false);
        } else if (fd == exit_fd_) {
            collect_exit();
        }
    }
    if (settling_) collect_exit();
    detail::release_start_block(start_block_);
    if (exited_) {
        finish();
    } else if (!kill_sent_ && clock::now() >= deadline_) {
        deadline_passed_ = true;
        kill_helper();
    }
}

void helper_request::collect_exit() {
    detail::child_exit exit = detail::collect_exit(exit_fd_);
    if (exit.state == detail::child_exit::running) return;
    if (exit.state == detail::child_exit::settling) {
        // Ask again after a moment rather than on every wakeup of a pidfd
        // that stays readable; give up after a while: the kernel keeps none.
        if (!settling_) {
            settling_ = true;
            settling_since_ = clock::now();
            ::epoll_ctl(events_fd_, EPOLL_CTL_DEL, exit_fd_, nullptr);
        }
        if (clock::now() - settling_since_ < settling_limit) return;
        exit.state = detail::child_exit::unknown;
    }
    exited_ = true;
    status_known_ = exit.state == detail::child_exit::collected;
    wait_status_ = exit.wait_status;
    result_.usage = exit.usage;
    result_.usage.ru_maxrss = 0;  // the caller's peak, not the helper's: see the header
}

// The helper has exited: what its pipes hold is the rest of its output.
void helper_request::finish() {
    read_output(output_fd_, result_.output, output_limit_, true);
    read_output(diagnostics_fd_, result_.diagnostics, diagnostics_limit_, true);
    if (input_file_fd_ >= 0) {
        const off_t read_to = ::lseek(input_file_fd_, 0, SEEK_CUR);
        result_.input_refused = read_to >= 0 && static_cast<std::size_t>(read_to) < input_size_;
    } else if (!pending_input_.empty()) {
        result_.input_refused = true;
    }

    const bool exited_by_itself = status_known_ && WIFEXITED(wait_status_);
    if (!status_known_) {
        result_.ending = helper_ending::exit_status_unknown;
    } else if (exited_by_itself) {
        result_.ending = helper_ending::exited;
        result_.exit_status = WEXITSTATUS(wait_status_);
    } else {
        result_.ending = helper_ending::killed_by_signal;
        result_.signal = WTERMSIG(wait_status_);
    }
    // A kill of ours ends the request as its reason, unless the helper
    // exited by itself just before the kill landed. A failure of our own
    // ends it whatever the helper did: what was kept may be incomplete.
    if (client_failed_) {
        result_.ending = helper_ending::client_failed;
        result_.error = ENOMEM;
    } else if (output_overflowed_) {
        result_.ending = helper_ending::output_limit_exceeded;
    } else if (deadline_passed_ && !exited_by_itself && !exited_before_kill_) {
        result_.ending = helper_ending::deadline_passed;
        result_.signal = SIGKILL;
    }
    // A child that could not exec, or a set-identity step that could not
    // take what was asked or exec the helper: the program never ran.
    int exec_errno = 0;
    if (!detail::release_start_block(start_block_, &exec_errno)) exec_errno = 0;
    if (exec_errno == 0) exec_errno = detail::step_error(step_report_fd_);
    if (exec_errno != 0) {
        result_ = helper_result{};
        result_.error = exec_errno;
    }

    // The set itself stays open, and empty, until the request is destroyed:
    // the caller's loop still holds it.
    for (int* fd : {&input_fd_, &output_fd_, &diagnostics_fd_, &exit_fd_}) stop_watching(*fd);
    close_descriptor(input_file_fd_);
    finished_ = true;
}

helper_result helper_request::take_result() { return std::move(result_); }

}  // namespace daemon_helper::detail
