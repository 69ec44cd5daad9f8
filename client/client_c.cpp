// SPDX-License-Identifier: MIT
// The C interface, the library's one ABI: thin functions over the request's
// state machine. Every entry checks its arguments and catches what the C++
// side could throw (std::bad_alloc), so that nothing crosses into C but a
// thread's cancellation, which must unwind through the caller's frames and
// its cleanup handlers.
#include "daemon_helper/client_c.h"

#include <cxxabi.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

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

// The options of version 1.0 end with diagnostics_limit, those of 1.1 with
// working_directory. A size in between is cut short inside a version's
// fields: refused, never read past. A caller built against a later header
// may pass more, as long as it asks for nothing this library does not know
// (the rest is zero).
constexpr std::size_t options_size_1_0 = offsetof(daemon_helper_options, diagnostics_limit) + sizeof(size_t);
constexpr std::size_t options_size_1_1 = sizeof(daemon_helper_options);

bool a_version_size(std::size_t size) { return size == options_size_1_0 || size >= options_size_1_1; }

constexpr uid_t unchanged_user = static_cast<uid_t>(-1);
constexpr gid_t unchanged_group = static_cast<gid_t>(-1);

// May throw std::bad_alloc (the list of limits, the folder).
int options_of(const daemon_helper_options* options, request_options& converted) {
    if (options == nullptr) return 0;
    if (!a_version_size(options->size)) return EINVAL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(options);
    for (std::size_t i = sizeof *options; i < options->size; ++i) {
        if (bytes[i] != 0) return E2BIG;
    }
    if (options->timeout_ms < DAEMON_HELPER_NO_DEADLINE) return EINVAL;
    converted.timeout = options->timeout_ms == DAEMON_HELPER_NO_DEADLINE
                            ? std::chrono::milliseconds::max()
                            : std::chrono::milliseconds(options->timeout_ms);
    converted.output_limit = options->output_limit;
    converted.diagnostics_limit = options->diagnostics_limit;
    if (options->size < options_size_1_1) return 0;

    // A user's primary group would have to be looked up: never guessed.
    if (options->user != unchanged_user && options->group == unchanged_group) return EINVAL;
    if (options->limits == nullptr && options->limit_count != 0) return EINVAL;
    converted.user = options->user;
    converted.group = options->group;
    if (options->limit_count != 0)
        converted.limits.assign(options->limits, options->limits + options->limit_count);
    if (options->working_directory != nullptr) {
        if (*options->working_directory == '\0') return EINVAL;
        converted.working_directory = options->working_directory;
    }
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
    if (!valid(command)) return EINVAL;
    return without_exceptions([&] {
        request_options converted;
        if (const int error = options_of(options, converted); error != 0) return error;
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

// The line of a lookup that found no name: "getnameinfo() failed: -2 (...)".
bool says_no_name(std::string_view line) {
    const std::string start = "getnameinfo() failed: " + std::to_string(EAI_NONAME) + " (";
    return line.substr(0, start.size()) == start;
}

// A name that the C library could have answered: at most NI_MAXHOST - 1
// bytes, each a letter, a digit, '-', '_' or '.', which is all that its check
// of a DNS answer's name lets through (the root answers "."). Any other
// output of status 0 came from a lookup that was taken over: no name, and
// never a byte of a line the daemon might log.
constexpr std::size_t longest_name = NI_MAXHOST - 1;

bool a_name_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_' || byte == '.';
}

bool a_host_name(std::string_view output) {
    return !output.empty() && output.size() <= longest_name &&
           std::all_of(output.begin(), output.end(), a_name_byte);
}

// What a "resolve-address" request came to, from a result that is not
// client_failed (which is no lookup's ending: the caller's ENOMEM).
daemon_helper_lookup_ending classified(daemon_helper_ending ending, int exit_status, std::string_view output,
                                       std::string_view diagnostics) {
    switch (ending) {
        case DAEMON_HELPER_EXITED:
            break;
        case DAEMON_HELPER_NOT_STARTED:
            return DAEMON_HELPER_LOOKUP_NOT_STARTED;
        case DAEMON_HELPER_DEADLINE_PASSED:
            return DAEMON_HELPER_LOOKUP_DEADLINE_PASSED;
        case DAEMON_HELPER_OUTPUT_LIMIT_EXCEEDED:
            return DAEMON_HELPER_LOOKUP_OUTPUT_TOO_LONG;
        default:  // killed by a signal, or a status discarded by the daemon's reaping
            return DAEMON_HELPER_LOOKUP_HELPER_CRASHED;
    }
    switch (exit_status) {
        case DAEMON_HELPER_STATUS_OK:
            return a_host_name(output) ? DAEMON_HELPER_LOOKUP_ANSWERED : DAEMON_HELPER_LOOKUP_BAD_ANSWER;
        case DAEMON_HELPER_STATUS_BAD_ARGUMENTS:
            return DAEMON_HELPER_LOOKUP_BAD_ADDRESS;
        case DAEMON_HELPER_STATUS_LOOKUP_FAILED:
            return says_no_name(diagnostics) ? DAEMON_HELPER_LOOKUP_NO_NAME : DAEMON_HELPER_LOOKUP_FAILED;
        default:
            return DAEMON_HELPER_LOOKUP_HELPER_CRASHED;
    }
}

daemon_helper_lookup_ending classified(const helper_result& result) {
    return classified(static_cast<daemon_helper_ending>(result.ending), result.exit_status, result.output,
                      result.diagnostics);
}

// One malloc'd block, as a result is: the structure, then the name, the line
// and the output of a bad answer, each NUL-terminated.
daemon_helper_lookup* c_lookup(const helper_result& from) {
    const daemon_helper_lookup_ending ending = classified(from);
    // Views of the result's own strings: a conditional with "" would make a
    // temporary copy of them, gone before it is read.
    const std::string_view name =
        ending == DAEMON_HELPER_LOOKUP_ANSWERED ? std::string_view(from.output) : "";
    const std::string_view diagnostic =
        ending == DAEMON_HELPER_LOOKUP_NO_NAME || ending == DAEMON_HELPER_LOOKUP_FAILED
            ? std::string_view(from.diagnostics)
            : "";
    const std::string_view output =
        ending == DAEMON_HELPER_LOOKUP_BAD_ANSWER ? std::string_view(from.output) : "";
    void* block = std::malloc(sizeof(daemon_helper_lookup) + name.size() + 1 + diagnostic.size() + 1 +
                              output.size() + 1);
    if (block == nullptr) return nullptr;
    auto* to = new (block) daemon_helper_lookup{};
    char* copy = static_cast<char*>(block) + sizeof *to;
    const auto copied = [&copy](std::string_view text) {
        const char* start = copy;
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        copy += text.size() + 1;
        return start;
    };
    to->ending = ending;
    to->error = ending == DAEMON_HELPER_LOOKUP_NOT_STARTED ? from.error : 0;
    to->exit_status = from.exit_status;
    to->signal = from.signal;
    to->name = copied(name);
    to->name_length = name.size();
    to->diagnostic = copied(diagnostic);
    to->diagnostic_length = diagnostic.size();
    to->output = copied(output);
    to->output_length = output.size();
    return to;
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
    if (options == nullptr || !a_version_size(size)) return EINVAL;
    std::memset(options, 0, size);
    const request_options defaults;
    options->size = size;
    options->timeout_ms = defaults.timeout.count();
    options->output_limit = defaults.output_limit;
    options->diagnostics_limit = defaults.diagnostics_limit;
    if (size >= options_size_1_1) {
        options->user = unchanged_user;
        options->group = unchanged_group;
    }
    return 0;
}

int daemon_helper_run(const daemon_helper_command* command, const char* const* tokens,
                      const daemon_helper_options* options, daemon_helper_result** result) {
    if (result == nullptr) return EINVAL;
    *result = nullptr;
    if (tokens == nullptr || !valid(command)) return EINVAL;
    return without_exceptions([&] {
        request_options converted;
        if (const int error = options_of(options, converted); error != 0) return error;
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

int daemon_helper_resolve_address(const daemon_helper_command* command, const char* address,
                                  const daemon_helper_options* options, daemon_helper_lookup** lookup) {
    if (lookup == nullptr) return EINVAL;
    *lookup = nullptr;
    if (address == nullptr || !valid(command)) return EINVAL;
    return without_exceptions([&] {
        request_options converted;
        if (const int error = options_of(options, converted); error != 0) return error;
        std::string input = "resolve-address";
        input += '\0';
        input += address;
        input += '\0';
        const helper_result result = detail::run_request(command_of(command), input, converted);
        if (result.ending == helper_ending::client_failed) return ENOMEM;
        *lookup = c_lookup(result);
        return *lookup != nullptr ? 0 : ENOMEM;
    });
}

// The call as version 1.1 has it, for daemons linked against that version:
// their code knows no DAEMON_HELPER_LOOKUP_BAD_ANSWER, so a bad answer
// reaches them as the crash that 1.1 called an empty answer too.
__attribute__((visibility("default"))) int daemon_helper_resolve_address_1_1(
    const daemon_helper_command* command, const char* address, const daemon_helper_options* options,
    daemon_helper_lookup** lookup) {
    const int error = daemon_helper_resolve_address(command, address, options, lookup);
    if (error == 0 && (*lookup)->ending == DAEMON_HELPER_LOOKUP_BAD_ANSWER)
        (*lookup)->ending = DAEMON_HELPER_LOOKUP_HELPER_CRASHED;
    return error;
}
__asm__(".symver daemon_helper_resolve_address_1_1,daemon_helper_resolve_address@DAEMON_HELPER_CLIENT_1.1");

int daemon_helper_lookup_ending_of(const daemon_helper_result* result, daemon_helper_lookup_ending* ending) {
    if (result == nullptr || ending == nullptr) return EINVAL;
    if (result->ending == DAEMON_HELPER_CLIENT_FAILED) return ENOMEM;
    *ending = classified(result->ending, result->exit_status,
                         std::string_view(result->output, result->output_length),
                         std::string_view(result->diagnostics, result->diagnostics_length));
    return 0;
}

void daemon_helper_lookup_free(daemon_helper_lookup* lookup) { std::free(lookup); }

}  // extern "C"
