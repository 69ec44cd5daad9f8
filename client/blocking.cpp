// SPDX-License-Identifier: MIT
// The blocking forms: a poll() on the request's one descriptor, then
// advance(), until the request is finished (or the caller's deadline came).
#include <poll.h>

#include <algorithm>

#include "daemon_helper/client.h"
#include "time_left.h"

namespace daemon_helper {
namespace {

// Waits until the request has work or `until` (or its own deadline) has
// come, then lets it do that work.
void wait_once(helper_request& request, clock::time_point until) {
    int timeout = request.timeout_ms();
    if (until != clock::time_point::max()) {
        const int until_ms = detail::milliseconds_until(until);
        timeout = timeout < 0 ? until_ms : std::min(timeout, until_ms);
    }
    pollfd ready{request.descriptor(), POLLIN, 0};
    ::poll(&ready, 1, timeout);  // an interruption only means: look again
    request.advance();
}

}  // namespace

helper_result run_to_end(helper_request& request) {
    while (!request.finished()) wait_once(request, clock::time_point::max());
    return request.take_result();
}

helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          const request_options& options) {
    helper_request request(command, request_input(tokens), options);
    return run_to_end(request);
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
    request_.queue_input(bytes);
    while (!request_.pending_input_.empty() && request_.input_fd_ >= 0) {
        if (clock::now() >= deadline) return false;
        wait_once(request_, deadline);
    }
    return request_.input_fd_ >= 0;
}

void helper_process::close_input() { request_.close_input(); }

bool helper_process::wait(clock::time_point deadline) {
    while (!request_.finished()) {
        if (clock::now() >= deadline) return false;
        wait_once(request_, deadline);
    }
    return true;
}

helper_result helper_process::finish(clock::time_point deadline) {
    if (!wait(deadline)) {
        request_.deadline_passed_ = true;
        request_.kill_helper();
        while (!request_.finished()) wait_once(request_, clock::time_point::max());
    }
    return request_.take_result();
}

}  // namespace daemon_helper
