// SPDX-License-Identifier: MIT
// The request channel: NUL-delimited tokens on standard input, a command
// table, and the "version" command.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon_helper.h"

namespace {

struct command {
    const char* name;
    int (*serve)();
};

// Compared in this order, whole string, byte for byte.
constexpr command command_table[] = {
    {"version", serve_version},
    {"resolve-address", serve_resolve_address},
};

}  // namespace

request_token next_request_token() {
    char* buffer = nullptr;
    std::size_t buffer_size = 0;
    if (getdelim(&buffer, &buffer_size, '\0', stdin) == -1) {
        std::free(buffer);  // getdelim may have allocated before it failed
        return request_token{};
    }
    return request_token{buffer};
}

int serve_request() {
    // The answer is written once and at once, so stdout's buffer would only
    // cost the system calls that size it (fstat, and a terminal check).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const request_token command_token = next_request_token();
    if (!command_token) return status_bad_command;
    for (const command& row : command_table) {
        if (std::strcmp(command_token.get(), row.name) == 0) return row.serve();
    }
    return status_bad_command;  // the rest of the input stays unread
}

int serve_version() {
    if (next_request_token()) return status_bad_arguments;
    return finish_answer(std::fputc('1', stdout) != EOF);
}

int finish_answer(bool answer_written) {
    // A parent must never take a lost or truncated answer for success: a
    // failed write or flush of the answer becomes the exit status here.
    if (answer_written && std::fflush(stdout) == 0) return status_ok;
    return report_failed_call("fflush", status_output_failed);
}

int report_failed_call(const char* call, int status) {
    const int error_number = errno;
    char error_text[1024];
    std::fprintf(stderr, "%s() failed: %d (%s)\n", call, error_number,
                 system_error_text(error_number, error_text, sizeof error_text));
    return status;
}
