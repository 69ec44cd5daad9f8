/* SPDX-License-Identifier: MIT */
/* The client of daemon-helper for daemons written in C: the same machinery
 * and the same guarantees as the C++ client (daemon_helper/client.h, whose
 * opening comment lists them), behind plain functions. Nothing is thrown
 * across this interface: a failure is an error number.
 *
 * Blocking:
 *
 *     const char *tokens[] = {"resolve-address", "192.0.2.1", NULL};
 *     struct daemon_helper_result result;
 *     if (daemon_helper_run(NULL, tokens, NULL, &result) == 0) {
 *         if (result.ending == DAEMON_HELPER_EXITED && result.exit_status == 0)
 *             use_name(result.output, result.output_length);
 *         daemon_helper_result_free(&result);
 *     }
 *
 * From an event loop: daemon_helper_start(), then watch
 * daemon_helper_request_fd() for readability (POLLIN, EPOLLIN) until
 * daemon_helper_request_deadline_usec() on CLOCK_MONOTONIC, and call
 * daemon_helper_request_advance() whenever it is readable or the deadline has
 * come; it never blocks. Once it returns 1, take the result with
 * daemon_helper_request_result() and free the request. Freeing a request
 * that has not finished kills its helper and reaps it.
 *
 * Misuse: a NULL where a pointer is not allowed to be NULL is answered with
 * EINVAL by the calls that return an error number; what the others do with
 * NULL is said at each. (A C string cannot hold a NUL byte inside, so a
 * token can never change the request's framing.)
 *
 * Allocation failure: a call that could not allocate before the helper ran
 * answers ENOMEM; once the helper runs, a failed allocation ends the request
 * as DAEMON_HELPER_CLIENT_FAILED (error ENOMEM), its helper killed and
 * reaped.
 *
 * Thread cancellation: daemon_helper_run is a cancellation point, in its
 * wait alone: a thread cancelled there unwinds through the caller's cleanup
 * handlers, its helper killed and reaped and every descriptor closed, and
 * nothing is left to free. No other call is a cancellation point: each holds
 * cancellation off while it runs. None is async-cancel-safe.
 */
#ifndef DAEMON_HELPER_CLIENT_C_H
#define DAEMON_HELPER_CLIENT_C_H

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The program to start. NULL where a command is asked for: the installed
 * helper, with no arguments and an empty environment. */
struct daemon_helper_command {
    const char* program;
    const char* const* arguments;   /* argv[1] onwards, NULL-terminated; NULL: none */
    const char* const* environment; /* "NAME=value", NULL-terminated; NULL: empty */
};

/* NULL where options are asked for: these defaults. */
struct daemon_helper_options {
    /* Default 10000. -1: no deadline; 0: the deadline is at once (the helper
     * is killed at the first advance unless it has ended by then); a value
     * past the clock's range: no deadline either. Below -1: EINVAL. */
    int64_t timeout_ms;
    size_t output_limit;      /* default 65536 */
    size_t diagnostics_limit; /* default 65536 */
};

enum daemon_helper_ending {
    DAEMON_HELPER_NOT_STARTED = 0,      /* see error */
    DAEMON_HELPER_EXITED = 1,           /* see exit_status */
    DAEMON_HELPER_KILLED_BY_SIGNAL = 2, /* see signal */
    DAEMON_HELPER_DEADLINE_PASSED = 3,  /* killed with SIGKILL at the deadline */
    DAEMON_HELPER_OUTPUT_LIMIT_EXCEEDED = 4,
    DAEMON_HELPER_EXIT_STATUS_UNKNOWN = 5, /* reaped by someone else, before Linux 6.15 */
    /* The client could not carry on (error ENOMEM): the helper was killed and
     * reaped, and what output was kept may be incomplete. */
    DAEMON_HELPER_CLIENT_FAILED = 6
};

struct daemon_helper_result {
    enum daemon_helper_ending ending;
    int exit_status; /* -1 unless it exited */
    int signal;
    int error;         /* errno of a failed start; ENOMEM for DAEMON_HELPER_CLIENT_FAILED */
    int input_refused; /* nonzero: it exited before reading all of its input */
    char* output;      /* standard output, byte for byte, NUL-terminated after its length */
    size_t output_length;
    char* diagnostics; /* standard error, likewise */
    size_t diagnostics_length;
    struct rusage usage; /* CPU time and faults; ru_maxrss is always 0 */
};

struct daemon_helper_request;

/* Where this library's installation put the helper. */
const char* daemon_helper_installed_path(void);

/* Fills *options with the defaults; does nothing with NULL. */
void daemon_helper_options_init(struct daemon_helper_options* options);

/* Runs one request to its end, blocking: `tokens` is NULL-terminated, each
 * token is written followed by a NUL byte. Returns 0 with *result filled
 * (every ending, DAEMON_HELPER_NOT_STARTED included, with the errno of a
 * program that could not be exec'd), or an error number (EINVAL, ENOMEM)
 * with nothing to free. EINVAL: `tokens` or `result` NULL, a command whose
 * program is NULL, a timeout below -1. A cancellation point (see above). */
int daemon_helper_run(const struct daemon_helper_command* command, const char* const* tokens,
                      const struct daemon_helper_options* options, struct daemon_helper_result* result);

/* Starts a request without waiting. Returns 0 and *request, or an error
 * number and NULL: ENOMEM, EINVAL (as for daemon_helper_run, and `request`
 * NULL), or why the helper could not start. A program that cannot be
 * exec'd (ENOENT, EACCES, ENOEXEC, ...) is one such error where the start
 * waits for the exec (other architectures than x86_64, the caller under
 * valgrind); elsewhere the start returns 0 and the request ends with
 * DAEMON_HELPER_NOT_STARTED and that errno in its result. Handle both, as
 * the C++ constructor's callers do. */
int daemon_helper_start(const struct daemon_helper_command* command, const char* const* tokens,
                        const struct daemon_helper_options* options, struct daemon_helper_request** request);

/* The one descriptor to watch for readability, the same for the request's
 * life. It stays open until the request is freed and never becomes readable
 * once the request has finished: take it out of the loop, then free it.
 * Once it has finished it is the only descriptor the request still holds.
 * NULL: -1. */
int daemon_helper_request_fd(const struct daemon_helper_request* request);

/* The deadline on CLOCK_MONOTONIC in microseconds (sd-event's time), or
 * UINT64_MAX for none (also once the helper has been killed, and for NULL). */
uint64_t daemon_helper_request_deadline_usec(const struct daemon_helper_request* request);

/* Milliseconds from now to the deadline for poll(), -1 for none (and for
 * NULL). */
int daemon_helper_request_timeout_ms(const struct daemon_helper_request* request);

/* Does the I/O that is ready, never blocking. Returns 1 once the request has
 * finished, 0 while it runs; 1 for NULL, which has nothing to run (and whose
 * result is EINVAL). */
int daemon_helper_request_advance(struct daemon_helper_request* request);

/* Hands over the result of a finished request: 0, or EBUSY while it runs,
 * EINVAL for a NULL argument, ENOMEM with the result left in place for a
 * retry. */
int daemon_helper_request_result(struct daemon_helper_request* request, struct daemon_helper_result* result);

/* Kills and reaps a helper that has not finished; NULL is fine. */
void daemon_helper_request_free(struct daemon_helper_request* request);

/* Releases the output and diagnostics of a result; does nothing with NULL. */
void daemon_helper_result_free(struct daemon_helper_result* result);

#ifdef __cplusplus
}
#endif

#endif
