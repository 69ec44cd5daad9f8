// SPDX-License-Identifier: MIT
// The blocking forms: a poll() on the request's one descriptor, then
// advance(), until the request is finished (or the caller's deadline came).
// That poll() is the client's one cancellation point (see cancellation.h).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "cancellation.h"
#include "daemon_helper/client.h"
#include "time_left.h"

namespace daemon_helper {
namespace {

using detail::cancellation_off;

// Waits until the request has work or `until` (or its own deadline) has
// come, then lets it do that work. Only the wait may be cancelled, in the
// cancellation state the caller had.
void wait_once(helper_request& request, clock::time_point until, const cancellation_off& caller) {
    int timeout = request.timeout_ms();
    if (until != clock::time_point::max()) {
        const int until_ms = detail::milliseconds_until(until);
        timeout = timeout < 0 ? until_ms : std::min(timeout, until_ms);
    }
    pollfd ready{request.descriptor(), POLLIN, 0};
    // An interruption only means: look again.
    caller.as_the_caller_had_it([&] { ::poll(&ready, 1, timeout); });
    request.advance();
}

// False if `deadline` came first.
bool wait_until(helper_request& request, clock::time_point deadline, const cancellation_off& caller) {
    while (!request.finished()) {
        if (clock::now() >= deadline) return false;
        wait_once(request, deadline, caller);
    }
    return true;
}

helper_result run_until_finished(helper_request& request, const cancellation_off& caller) {
    wait_until(request, clock::time_point::max(), caller);
    return request.take_result();
}

}  // namespace

helper_result run_to_end(helper_request& request) {
    const cancellation_off caller;
    return run_until_finished(request, caller);
}

helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          const request_options& options) {
    std::string input;
    try {
        input = request_input(tokens);
    } catch (const std::invalid_argument&) {  // a token holding a NUL byte
        helper_result refused;
        refused.error = EINVAL;
        return refused;
    }
    const cancellation_off caller;
    helper_request request(command, input, options);
    return run_until_finished(request, caller);
}

helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          std::chrono::milliseconds timeout) {
    request_options options;
    options.timeout = timeout;
    return run_request(command, tokens, options);
}

helper_process::helper_process(const helper_command& command)
    : request_(command, helper_request::open_input{}) {}

bool helper_process::write_input(std::string_view bytes, clock::time_point deadline) {
    const cancellation_off caller;
    request_.queue_input(bytes);
    while (!request_.pending_input_.empty() && request_.input_fd_ >= 0) {
        if (clock::now() >= deadline) return false;
        wait_once(request_, deadline, caller);
    }
    return request_.input_fd_ >= 0;
}

void helper_process::close_input() { request_.close_input(); }

bool helper_process::wait(clock::time_point deadline) {
    const cancellation_off caller;
    return wait_until(request_, deadline, caller);
}

helper_result helper_process::finish(clock::time_point deadline) {
    const cancellation_off caller;
    if (!wait_until(request_, deadline, caller)) {
        request_.deadline_passed_ = true;
        request_.kill_helper();
    }
    return run_until_finished(request_, caller);
}

}  // namespace daemon_helper
