// SPDX-License-Identifier: MIT
// The helper's request path: the token reader, the command handlers and the
// exit statuses that a parent daemon reads back.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

enum exit_status : int {
    status_ok = 0,
    status_bad_command = 1,    // no command token, or a command not in the table
    status_bad_arguments = 2,  // an argument missing, a token too many, or one that does not parse
    status_lookup_failed = 3,  // the reverse lookup returned an error
    status_output_failed = 4,  // the answer could not be written to standard output
};

struct free_deleter {
    void operator()(char* memory) const noexcept { std::free(memory); }
};

// One NUL-delimited token of standard input, owned by whoever asked for it.
using request_token = std::unique_ptr<char, free_deleter>;

// The next token of standard input, or an empty handle at end of input
// (a read error or a failed allocation counts as end of input).
request_token next_request_token();

// Reads the command token, runs its handler and returns the exit status.
int serve_request();

int serve_version();
int serve_resolve_address();

// Writes "CALL() failed: ERRNO (TEXT)\n" to standard error for the errno of
// the moment, and returns `status`.
int report_failed_call(const char* call, int status);

// Flushes the answer that the caller has just written (answer_written says
// whether that write succeeded); reports a failure on standard error.
int finish_answer(bool answer_written);

// Reads the lookup's configuration, then confines the process to what a
// reverse lookup needs (seccomp, and Landlock where the kernel has it).
// status_ok, also where the kernel or an outer sandbox refuses the layer;
// otherwise status_lookup_failed, after a line on standard error that names
// the failed call.
int confine_lookup();

// The text for error_number, leaving errno as it was.
const char* system_error_text(int error_number, char* buffer, std::size_t buffer_size);
