// SPDX-License-Identifier: MIT
// The C interface: thin functions over helper_request. Every entry checks
// its arguments and catches what the C++ side could throw (std::bad_alloc),
// so that nothing crosses into C but a thread's cancellation, which must
// unwind through the caller's frames and its cleanup handlers.
#include "daemon_helper/client_c.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "daemon_helper/client.h"

struct daemon_helper_request {
    daemon_helper::helper_request request;
};

namespace {

using namespace daemon_helper;

std::vector<std::string> strings_of(const char* const* list) {
    std::vector<std::string> strings;
    for (; list != nullptr && *list != nullptr; ++list) strings.emplace_back(*list);
    return strings;
}

helper_command command_of(const daemon_helper_command* command) {
    if (command == nullptr) return installed_helper();
    return helper_command{command->program, strings_of(command->arguments), strings_of(command->environment)};
}

request_options options_of(const daemon_helper_options* options) {
    request_options converted;
    if (options == nullptr) return converted;
    converted.timeout = options->timeout_ms == -1 ? std::chrono::milliseconds::max()
                                                  : std::chrono::milliseconds(options->timeout_ms);
    converted.output_limit = options->output_limit;
    converted.diagnostics_limit = options->diagnostics_limit;
    return converted;
}

bool valid(const daemon_helper_command* command, const char* const* tokens,
           const daemon_helper_options* options) {
    return tokens != nullptr && (command == nullptr || command->program != nullptr) &&
           (options == nullptr || options->timeout_ms >= -1);
}

// Runs `body`, answering ENOMEM for a failed allocation. A cancelled thread's
// unwind is let through: swallowing it aborts the process.
template <typename Body>
int without_exceptions(Body body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return ENOMEM;
    }
}

// A malloc'd, NUL-terminated copy, so that C frees it with free().
char* c_copy(const std::string& bytes) {
    char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

int fill(const helper_result& from, daemon_helper_result* to) {
    *to = daemon_helper_result{};
    to->output = c_copy(from.output);
    to->diagnostics = c_copy(from.diagnostics);
    if (to->output == nullptr || to->diagnostics == nullptr) {
        daemon_helper_result_free(to);
        return ENOMEM;
    }
    to->output_length = from.output.size();
    to->diagnostics_length = from.diagnostics.size();
    to->ending = static_cast<daemon_helper_ending>(from.ending);
    to->exit_status = from.exit_status;
    to->signal = from.signal;
    to->error = from.error;
    to->input_refused = from.input_refused ? 1 : 0;
    to->usage = from.usage;
    return 0;
}

static_assert(static_cast<int>(helper_ending::not_started) == DAEMON_HELPER_NOT_STARTED &&
              static_cast<int>(helper_ending::exited) == DAEMON_HELPER_EXITED &&
              static_cast<int>(helper_ending::killed_by_signal) == DAEMON_HELPER_KILLED_BY_SIGNAL &&
              static_cast<int>(helper_ending::deadline_passed) == DAEMON_HELPER_DEADLINE_PASSED &&
              static_cast<int>(helper_ending::output_limit_exceeded) == DAEMON_HELPER_OUTPUT_LIMIT_EXCEEDED &&
              static_cast<int>(helper_ending::exit_status_unknown) == DAEMON_HELPER_EXIT_STATUS_UNKNOWN &&
              static_cast<int>(helper_ending::client_failed) == DAEMON_HELPER_CLIENT_FAILED);

}  // namespace

extern "C" {

const char* daemon_helper_installed_path(void) { return installed_helper_path(); }

void daemon_helper_options_init(daemon_helper_options* options) {
    if (options == nullptr) return;
    const request_options defaults;
    options->timeout_ms = defaults.timeout.count();
    options->output_limit = defaults.output_limit;
    options->diagnostics_limit = defaults.diagnostics_limit;
}

int daemon_helper_run(const daemon_helper_command* command, const char* const* tokens,
                      const daemon_helper_options* options, daemon_helper_result* result) {
    if (!valid(command, tokens, options) || result == nullptr) return EINVAL;
    return without_exceptions([&] {
        return fill(run_request(command_of(command), strings_of(tokens), options_of(options)), result);
    });
}

int daemon_helper_start(const daemon_helper_command* command, const char* const* tokens,
                        const daemon_helper_options* options, daemon_helper_request** request) {
    if (request == nullptr) return EINVAL;
    *request = nullptr;
    if (!valid(command, tokens, options)) return EINVAL;
    return without_exceptions([&] {
        auto* started = new daemon_helper_request{
            helper_request(command_of(command), request_input(strings_of(tokens)), options_of(options))};
        if (started->request.finished()) {  // it could not start
            const int error = started->request.result().error;
            delete started;
            return error != 0 ? error : EINVAL;
        }
        *request = started;
        return 0;
    });
}

int daemon_helper_request_fd(const daemon_helper_request* request) {
    return request == nullptr ? -1 : request->request.descriptor();
}

uint64_t daemon_helper_request_deadline_usec(const daemon_helper_request* request) {
    if (request == nullptr || request->request.timeout_ms() < 0) return std::numeric_limits<uint64_t>::max();
    const auto since_boot = request->request.deadline().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::ceil<std::chrono::microseconds>(since_boot).count());
}

int daemon_helper_request_timeout_ms(const daemon_helper_request* request) {
    return request == nullptr ? -1 : request->request.timeout_ms();
}

int daemon_helper_request_advance(daemon_helper_request* request) {
    if (request == nullptr) return 1;
    request->request.advance();  // a failed allocation inside ends the request as client_failed
    return request->request.finished() ? 1 : 0;
}

int daemon_helper_request_result(daemon_helper_request* request, daemon_helper_result* result) {
    if (request == nullptr || result == nullptr) return EINVAL;
    if (!request->request.finished()) return EBUSY;
    // Copied before it is taken: a failed copy leaves it in place for a retry.
    const int error = fill(request->request.result(), result);
    if (error == 0) request->request.take_result();
    return error;
}

void daemon_helper_request_free(daemon_helper_request* request) { delete request; }

void daemon_helper_result_free(daemon_helper_result* result) {
    if (result == nullptr) return;
    std::free(result->output);
    std::free(result->diagnostics);
    result->output = result->diagnostics = nullptr;
    result->output_length = result->diagnostics_length = 0;
}

}  // extern "C"
