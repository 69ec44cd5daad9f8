// SPDX-License-Identifier: MIT
// The C interface, the library's one ABI: thin functions over the request's
// state machine. Every entry checks its arguments and catches what the C++
// side could throw (std::bad_alloc), so that nothing crosses into C but a
// thread's cancellation, which must unwind through the caller's frames and
// its cleanup handlers.
#include "daemon_helper/client_c.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "request.h"

struct daemon_helper_request {
    daemon_helper::detail::helper_request request;
    bool streamed = false;
};

namespace {

using daemon_helper::helper_command;
using daemon_helper::helper_ending;
using daemon_helper::helper_result;
using daemon_helper::request_options;
using daemon_helper::c_interface::time_of;  // CLOCK_MONOTONIC microseconds, UINT64_MAX as none
namespace detail = daemon_helper::detail;

std::vector<std::string> strings_of(const char* const* list) {
    std::vector<std::string> strings;
    for (; list != nullptr && *list != nullptr; ++list) strings.emplace_back(*list);
    return strings;
}

helper_command command_of(const daemon_helper_command* command) {
    if (command == nullptr) return helper_command{daemon_helper_installed_path(), {}, {}};
    return helper_command{command->program, strings_of(command->arguments), strings_of(command->environment)};
}

// The options of the first version end with diagnostics_limit; a caller built
// against a later header may pass more, as long as it asks for nothing this
// library does not know (the rest is zero).
constexpr std::size_t first_options_size =
    offsetof(daemon_helper_options, diagnostics_limit) + sizeof(size_t);

int options_of(const daemon_helper_options* options, request_options& converted) {
    if (options == nullptr) return 0;
    if (options->size < first_options_size) return EINVAL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(options);
    for (std::size_t i = sizeof *options; i < options->size; ++i) {
        if (bytes[i] != 0) return E2BIG;
    }
    if (options->timeout_ms < -1) return EINVAL;
    converted.timeout = options->timeout_ms == -1 ? std::chrono::milliseconds::max()
                                                  : std::chrono::milliseconds(options->timeout_ms);
    converted.output_limit = options->output_limit;
    converted.diagnostics_limit = options->diagnostics_limit;
    return 0;
}

bool valid(const daemon_helper_command* command) { return command == nullptr || command->program != nullptr; }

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

std::string request_input_of(const char* const* tokens) {
    std::string input;
    for (; *tokens != nullptr; ++tokens) {
        input += *tokens;
        input += '\0';
    }
    return input;
}

// One malloc'd block: the structure, then the output and the diagnostics,
// each NUL-terminated, so that one free() releases it all.
daemon_helper_result* c_result(const helper_result& from) {
    const std::size_t size =
        sizeof(daemon_helper_result) + from.output.size() + 1 + from.diagnostics.size() + 1;
    void* block = std::malloc(size);
    if (block == nullptr) return nullptr;
    auto* to = new (block) daemon_helper_result{};
    char* output = static_cast<char*>(block) + sizeof *to;
    char* diagnostics = output + from.output.size() + 1;
    std::memcpy(output, from.output.data(), from.output.size());
    output[from.output.size()] = '\0';
    std::memcpy(diagnostics, from.diagnostics.data(), from.diagnostics.size());
    diagnostics[from.diagnostics.size()] = '\0';
    to->ending = static_cast<daemon_helper_ending>(from.ending);
    to->exit_status = from.exit_status;
    to->signal = from.signal;
    to->error = from.error;
    to->input_refused = from.input_refused ? 1 : 0;
    to->output = output;
    to->output_length = from.output.size();
    to->diagnostics = diagnostics;
    to->diagnostics_length = from.diagnostics.size();
    to->usage = from.usage;
    return to;
}

int start(const daemon_helper_command* command, const std::string_view* input,
          const daemon_helper_options* options, daemon_helper_request** request) {
    if (request == nullptr) return EINVAL;
    *request = nullptr;
    request_options converted;
    if (!valid(command)) return EINVAL;
    if (const int error = options_of(options, converted); error != 0) return error;
    return without_exceptions([&] {
        auto* started =
            input != nullptr
                ? new daemon_helper_request{{command_of(command), *input, converted}, false}
                : new daemon_helper_request{
                      {command_of(command), detail::helper_request::open_input{}, converted}, true};
        if (started->request.finished()) {  // it could not start
            const int error = started->request.result().error;
            delete started;
            return error != 0 ? error : EINVAL;
        }
        *request = started;
        return 0;
    });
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

const char* daemon_helper_installed_path(void) { return DAEMON_HELPER_INSTALLED_PATH; }

int daemon_helper_options_init(daemon_helper_options* options, size_t size) {
    if (options == nullptr || size < first_options_size) return EINVAL;
    std::memset(options, 0, size);
    const request_options defaults;
    options->size = size;
    options->timeout_ms = defaults.timeout.count();
    options->output_limit = defaults.output_limit;
    options->diagnostics_limit = defaults.diagnostics_limit;
    return 0;
}

int daemon_helper_run(const daemon_helper_command* command, const char* const* tokens,
                      const daemon_helper_options* options, daemon_helper_result** result) {
    if (result == nullptr) return EINVAL;
    *result = nullptr;
    request_options converted;
    if (tokens == nullptr || !valid(command)) return EINVAL;
    if (const int error = options_of(options, converted); error != 0) return error;
    return without_exceptions([&] {
        *result = c_result(detail::run_request(command_of(command), request_input_of(tokens), converted));
        return *result != nullptr ? 0 : ENOMEM;
    });
}

int daemon_helper_start(const daemon_helper_command* command, const char* const* tokens,
                        const daemon_helper_options* options, daemon_helper_request** request) {
    if (tokens == nullptr) {
        if (request != nullptr) *request = nullptr;
        return EINVAL;
    }
    return without_exceptions([&] {
        const std::string input = request_input_of(tokens);
        const std::string_view whole(input);
        return start(command, &whole, options, request);
    });
}

int daemon_helper_start_input(const daemon_helper_command* command, const void* input, size_t length,
                              const daemon_helper_options* options, daemon_helper_request** request) {
    if (input == nullptr && length != 0) {
        if (request != nullptr) *request = nullptr;
        return EINVAL;
    }
    const std::string_view bytes(static_cast<const char*>(input), length);
    return start(command, &bytes, options, request);
}

int daemon_helper_start_streamed(const daemon_helper_command* command, const daemon_helper_options* options,
                                 daemon_helper_request** request) {
    return start(command, nullptr, options, request);
}

int daemon_helper_request_fd(const daemon_helper_request* request) {
    return request == nullptr ? -1 : request->request.descriptor();
}

uint64_t daemon_helper_request_deadline_usec(const daemon_helper_request* request) {
    if (request == nullptr) return std::numeric_limits<uint64_t>::max();
    const daemon_helper::clock::time_point at = request->request.wake_up_time();
    if (at == daemon_helper::clock::time_point::max()) return std::numeric_limits<uint64_t>::max();
    const auto since_boot = at.time_since_epoch();
    return static_cast<uint64_t>(std::chrono::ceil<std::chrono::microseconds>(since_boot).count());
}

int daemon_helper_request_timeout_ms(const daemon_helper_request* request) {
    return request == nullptr ? -1 : request->request.timeout_ms();
}

pid_t daemon_helper_request_pid(const daemon_helper_request* request) {
    return request == nullptr ? -1 : request->request.pid();
}

int daemon_helper_request_advance(daemon_helper_request* request) {
    if (request == nullptr) return 1;
    request->request.advance();  // a failed allocation inside ends the request as client_failed
    return request->request.finished() ? 1 : 0;
}

int daemon_helper_request_finished(const daemon_helper_request* request) {
    return request == nullptr || request->request.finished() ? 1 : 0;
}

int daemon_helper_request_wait(daemon_helper_request* request, uint64_t until_usec) {
    if (request == nullptr) return EINVAL;
    return without_exceptions(
        [&] { return detail::wait(request->request, time_of(until_usec)) ? 0 : ETIMEDOUT; });
}

int daemon_helper_request_write_input(daemon_helper_request* request, const void* bytes, size_t length,
                                      uint64_t until_usec) {
    if (request == nullptr || !request->streamed || (bytes == nullptr && length != 0)) return EINVAL;
    return without_exceptions([&] {
        const std::string_view input(static_cast<const char*>(bytes), length);
        if (detail::write_input(request->request, input, time_of(until_usec))) return 0;
        return detail::input_open(request->request) ? ETIMEDOUT : EPIPE;
    });
}

void daemon_helper_request_close_input(daemon_helper_request* request) {
    if (request != nullptr) detail::close_input(request->request);
}

void daemon_helper_request_kill(daemon_helper_request* request) {
    if (request != nullptr) detail::end_now(request->request);
}

int daemon_helper_request_result(daemon_helper_request* request, daemon_helper_result** result) {
    if (result == nullptr) return EINVAL;
    *result = nullptr;
    if (request == nullptr) return EINVAL;
    if (!request->request.finished()) return EBUSY;
    // Copied, and left in place: a failed copy can be tried again.
    *result = c_result(request->request.result());
    return *result != nullptr ? 0 : ENOMEM;
}

void daemon_helper_request_free(daemon_helper_request* request) { delete request; }

void daemon_helper_result_free(daemon_helper_result* result) { std::free(result); }

}  // extern "C"
