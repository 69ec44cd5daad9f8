/* SPDX-License-Identifier: MIT */
/* The client of daemon-helper: the interface of libdaemon-helper-client.so.1,
 * for daemons in C (C++ daemons use daemon_helper/client.h, a header-only
 * layer over these functions, whose opening comment lists what the client
 * guarantees). Nothing is thrown across this interface: a failure is an
 * error number.
 *
 * Blocking:
 *
 *     const char *tokens[] = {"resolve-address", "192.0.2.1", NULL};
 *     struct daemon_helper_result *result;
 *     if (daemon_helper_run(NULL, tokens, NULL, &result) == 0) {
 *         if (result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0)
 *             use_name(result->output, result->output_length);
 *         daemon_helper_result_free(result);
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
 * NULL is said below. (A C string cannot hold a NUL byte inside, so a token
 * can never change the request's framing.)
 *
 * Allocation failure: a call that could not allocate before the helper ran
 * answers ENOMEM; once the helper runs, a failed allocation ends the request
 * as DAEMON_HELPER_CLIENT_FAILED (error ENOMEM), its helper killed and
 * reaped.
 *
 * Thread cancellation: daemon_helper_run, daemon_helper_request_wait and
 * daemon_helper_request_write_input are cancellation points, in their wait
 * alone: a thread cancelled there unwinds through the caller's cleanup
 * handlers, with every descriptor and the helper left as they are until the
 * request is freed (daemon_helper_run's own request is freed on the way:
 * nothing is left to free). No other call is a cancellation point: each
 * holds cancellation off while it runs. None is async-cancel-safe.
 *
 * Threads: requests are independent, and any number may run in any number
 * of threads at once. One request is used by one thread at a time: no two
 * calls on the same request may run at once, not even those that only read
 * it (daemon_helper_request_fd() and the like); the caller orders calls
 * made from several threads. A result, once handed over, is plain memory.
 * After fork(), the child process must not call any function on a request
 * it inherited, not daemon_helper_request_free() either (which would kill
 * the parent's helper): every descriptor of a request is close-on-exec.
 *
 * Each function has a manual page: daemon_helper_run(3),
 * daemon_helper_start(3), daemon_helper_request_advance(3),
 * daemon_helper_request_wait(3), daemon_helper_request_result(3),
 * daemon_helper_options_init(3), daemon_helper_resolve_address(3) and
 * daemon_helper_lookup_ending_of(3) cover them by family, and
 * daemon-helper-client(3) lists them all, with the descriptors a request
 * holds (five while it runs) and how long arguments must live (every one
 * is copied before the call returns).
 *
 * The interface is stable: the library's SONAME is libdaemon-helper-client.so.1
 * and every function here belongs to the symbol version DAEMON_HELPER_CLIENT_1,
 * but those marked "since version 1.1" or "1.2", which belong to
 * DAEMON_HELPER_CLIENT_1.1 or DAEMON_HELPER_CLIENT_1.2.
 * A later addition gets a version of its own; nothing here changes meaning.
 * The structures grow in two ways only: daemon_helper_options, which the
 * caller fills, carries its own size; daemon_helper_result is allocated by
 * the library, and later fields are only ever appended to it.
 */
#ifndef DAEMON_HELPER_CLIENT_C_H
#define DAEMON_HELPER_CLIENT_C_H

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* The program to start. NULL where a command is asked for: the installed
 * helper, with no arguments and an empty environment. `program` is the path
 * given to execve(): it is not searched for in PATH, so give an absolute
 * path (daemon_helper_installed_path()). This structure never changes; what
 * a later version adds to a request goes into the options. */
struct daemon_helper_command {
    const char* program;
    const char* const* arguments;   /* argv[1] onwards, NULL-terminated; NULL: none */
    const char* const* environment; /* "NAME=value", NULL-terminated; NULL: empty */
};

/* A resource limit for the helper, as setrlimit(2) takes it: `resource` is
 * one of RLIMIT_CORE, RLIMIT_NOFILE, ...; DAEMON_HELPER_UNLIMITED (which is
 * RLIM_INFINITY where rlim_t has 64 bits) for no limit. */
struct daemon_helper_limit {
    int resource;
    uint64_t soft;
    uint64_t hard;
};
#define DAEMON_HELPER_UNLIMITED UINT64_MAX

/* timeout_ms for no deadline. */
#define DAEMON_HELPER_NO_DEADLINE (-1)

/* NULL where options are asked for: the defaults. Otherwise fill it with
 * daemon_helper_options_init(&options, sizeof options) and change what is
 * wanted: `size` tells the library which fields the caller knows. It is
 * that of a version of this structure (1.0: up to diagnostics_limit; 1.1:
 * the whole), or else EINVAL: a size cut short inside a version's fields
 * is never read past. A size larger than this library's structure (a
 * caller built against a later header) is accepted as long as every byte
 * beyond the fields this library knows is zero; otherwise the caller asks
 * for something this version cannot do, and the calls that take the
 * options return E2BIG. */
struct daemon_helper_options {
    size_t size; /* set by daemon_helper_options_init */
    /* Default 10000. DAEMON_HELPER_NO_DEADLINE (-1): no deadline; 0: the
     * deadline is at once (the helper is killed at the first advance unless
     * it has ended by then); a value past the clock's range: no deadline
     * either. Below -1: EINVAL. A time left that the caller computed must be
     * clamped at 0 by it: -1 is not "already passed". */
    int64_t timeout_ms;
    size_t output_limit;      /* default 65536 */
    size_t diagnostics_limit; /* default 65536 */

    /* Since version 1.1 (DAEMON_HELPER_CLIENT_1.1). What the child cannot
     * take of these fails its start as an exec error does: the request ends
     * DAEMON_HELPER_NOT_STARTED with that errno, at once (the error of
     * daemon_helper_start()) or through its result, and nothing is run. */

    /* The helper's ids, (uid_t)-1 and (gid_t)-1 by default: unchanged. With a
     * group, the helper's supplementary groups become that group alone,
     * then its real, effective and saved group ids, then likewise its user
     * ids `user`, before it runs; a caller that may not (no CAP_SETGID or
     * CAP_SETUID) gets EPERM. A user without a group is refused with EINVAL:
     * the library never looks up a user's primary group. A start with ids
     * or limits costs what any other does and never changes the caller: the
     * child execs the library's set-identity step
     * (LIBDIR/daemon-helper/set-identity) with the calling thread's rights,
     * which takes the limits, groups, ids and folder in a process of its
     * own, then execs the helper; the caller's dumpable flag never changes.
     * A caller that is not root keeps only its ambient capabilities across
     * that exec. */
    uid_t user;
    gid_t group;
    /* Resource limits set by that step before the ids change (so a root
     * caller may raise a hard limit), in this order; the kernel may refuse
     * one (EPERM, EINVAL). NULL and 0: the caller's own limits. The array is
     * read during the start alone. */
    const struct daemon_helper_limit* limits;
    size_t limit_count;
    /* The folder the helper starts in, entered after the ids changed (with
     * the helper's own rights); a relative program path is then taken from
     * it. NULL (the default): the caller's own, as a daemon under a service
     * manager has it, "/" mostly (ENOENT, EACCES, ... as chdir(2) says). */
    const char* working_directory;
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

/* The helper's exit statuses, in a result's exit_status when it ended as
 * DAEMON_HELPER_EXITED. An exit status of 0 alone is no answer: a request
 * that ended otherwise (DAEMON_HELPER_OUTPUT_LIMIT_EXCEEDED among them)
 * has none, whatever exit_status holds. */
enum daemon_helper_exit_status {
    DAEMON_HELPER_STATUS_OK = 0,
    DAEMON_HELPER_STATUS_BAD_COMMAND = 1,   /* no command, or one it does not know */
    DAEMON_HELPER_STATUS_BAD_ARGUMENTS = 2, /* an argument missing, too many, or one that does not parse */
    DAEMON_HELPER_STATUS_LOOKUP_FAILED = 3, /* see the diagnostic line */
    DAEMON_HELPER_STATUS_OUTPUT_FAILED = 4  /* the answer could not be written */
};

/* A result, allocated by the library and released with
 * daemon_helper_result_free(). Hold it by its pointer: later versions may
 * append fields, never move one. */
struct daemon_helper_result {
    enum daemon_helper_ending ending;
    int exit_status; /* -1 unless it exited */
    int signal;
    int error;          /* errno of a failed start; ENOMEM for DAEMON_HELPER_CLIENT_FAILED */
    int input_refused;  /* nonzero: it exited before reading all of its input */
    const char* output; /* standard output, byte for byte, NUL-terminated after its length */
    size_t output_length;
    const char* diagnostics; /* standard error, likewise */
    size_t diagnostics_length;
    struct rusage usage; /* CPU time and faults; ru_maxrss is always 0 */
};

struct daemon_helper_request;

/* A NULL request is refused with EINVAL by the calls that return an error
 * number; for it daemon_helper_request_fd() and _pid() answer -1, _timeout_ms()
 * -1, _deadline_usec() UINT64_MAX, _advance() and _finished() 1, and the calls
 * without a result do nothing. */

/* Where this library's installation put the helper. */
const char* daemon_helper_installed_path(void);

/* Fills the first `size` bytes of *options with the defaults and sets its
 * size: pass sizeof the structure as the caller's header has it. Returns 0,
 * or EINVAL for NULL or a size that is no version's (see above). */
int daemon_helper_options_init(struct daemon_helper_options* options, size_t size);

/* Runs one request to its end, blocking: `tokens` is NULL-terminated, each
 * token is written followed by a NUL byte. Returns 0 with *result (every
 * ending, DAEMON_HELPER_NOT_STARTED included, with the errno of a program
 * that could not be exec'd), or an error number (EINVAL, E2BIG for options
 * this library does not know, ENOMEM) with *result NULL. */
int daemon_helper_run(const struct daemon_helper_command* command, const char* const* tokens,
                      const struct daemon_helper_options* options, struct daemon_helper_result** result);

/* Starts a request without waiting. Returns 0 and *request, or an error
 * number and NULL: ENOMEM, EINVAL, E2BIG (options this library does not
 * know, as for daemon_helper_run), or why the helper could not start. A
 * program that cannot be exec'd (ENOENT, EACCES, ENOEXEC, ...) is one such
 * error where the start waits for the exec (other architectures than x86_64,
 * the caller under valgrind); elsewhere the start returns 0 and the request
 * ends with DAEMON_HELPER_NOT_STARTED and that errno in its result. Handle
 * both, as the C++ constructor's callers do. */
int daemon_helper_start(const struct daemon_helper_command* command, const char* const* tokens,
                        const struct daemon_helper_options* options, struct daemon_helper_request** request);

/* The same with the helper's whole standard input given as bytes (tokens
 * each followed by a NUL byte, or any bytes at all). */
int daemon_helper_start_input(const struct daemon_helper_command* command, const void* input, size_t length,
                              const struct daemon_helper_options* options,
                              struct daemon_helper_request** request);

/* The same with the helper's standard input left open, a pipe, for bytes
 * written with daemon_helper_request_write_input() until
 * daemon_helper_request_close_input(). A worker forked while it is open
 * holds it open too. */
int daemon_helper_start_streamed(const struct daemon_helper_command* command,
                                 const struct daemon_helper_options* options,
                                 struct daemon_helper_request** request);

/* The one descriptor to watch for readability, the same for the request's
 * life. It stays open until the request is freed and never becomes readable
 * once the request has finished: take it out of the loop, then free it.
 * Once it has finished it is the only descriptor the request still holds. */
int daemon_helper_request_fd(const struct daemon_helper_request* request);

/* The deadline on CLOCK_MONOTONIC in microseconds (sd-event's time), or
 * UINT64_MAX for none (also once the helper has been killed). While the
 * status of a helper that the daemon reaped is still being released, a
 * moment from now: the request asks again then, as nothing else wakes it.
 * Read it again after every advance. */
uint64_t daemon_helper_request_deadline_usec(const struct daemon_helper_request* request);

/* Milliseconds from now to the deadline for poll(), -1 for none. */
int daemon_helper_request_timeout_ms(const struct daemon_helper_request* request);

/* The helper's pid, for reading /proc and the like: the client itself never
 * uses it. */
pid_t daemon_helper_request_pid(const struct daemon_helper_request* request);

/* Does the I/O that is ready, never blocking. Returns 1 once the request has
 * finished, 0 while it runs. */
int daemon_helper_request_advance(struct daemon_helper_request* request);

/* 1 once the request has finished, 0 while it runs. */
int daemon_helper_request_finished(const struct daemon_helper_request* request);

/* Blocks until the request has finished (0), or until `until_usec` on
 * CLOCK_MONOTONIC has come (ETIMEDOUT: the helper is left running).
 * UINT64_MAX: no limit but the request's own deadline. */
int daemon_helper_request_wait(struct daemon_helper_request* request, uint64_t until_usec);

/* Writes bytes to the standard input of a streamed request, collecting its
 * output meanwhile, until all are written (0) or `until_usec` has come
 * (ETIMEDOUT: the rest stays queued, and daemon_helper_request_advance()
 * writes it as the helper reads). EPIPE: the input is closed (the helper
 * stopped reading, or it was closed); EINVAL: not a streamed request. */
int daemon_helper_request_write_input(struct daemon_helper_request* request, const void* bytes, size_t length,
                                      uint64_t until_usec);

/* Closes the standard input of a streamed request, dropping bytes still
 * queued. */
void daemon_helper_request_close_input(struct daemon_helper_request* request);

/* Kills the helper now, as its deadline would: the request ends as
 * DAEMON_HELPER_DEADLINE_PASSED unless the helper had exited by itself.
 * Wait or advance for the result. */
void daemon_helper_request_kill(struct daemon_helper_request* request);

/* Hands over the result of a finished request: 0 and *result, or EBUSY while
 * it runs, ENOMEM (the result stays in the request for a retry). */
int daemon_helper_request_result(struct daemon_helper_request* request, struct daemon_helper_result** result);

/* Kills and reaps a helper that has not finished; NULL is fine. */
void daemon_helper_request_free(struct daemon_helper_request* request);

/* Releases a result; NULL is fine. */
void daemon_helper_result_free(struct daemon_helper_result* result);

/* What a lookup came to (daemon_helper_resolve_address). */
enum daemon_helper_lookup_ending {
    DAEMON_HELPER_LOOKUP_ANSWERED = 0,        /* see name: a host name, never empty */
    DAEMON_HELPER_LOOKUP_BAD_ADDRESS = 1,     /* not a numeric IPv4 or IPv6 address */
    DAEMON_HELPER_LOOKUP_NO_NAME = 2,         /* DNS holds no name for it */
    DAEMON_HELPER_LOOKUP_FAILED = 3,          /* see diagnostic: the helper's line */
    DAEMON_HELPER_LOOKUP_NOT_STARTED = 4,     /* see error */
    DAEMON_HELPER_LOOKUP_DEADLINE_PASSED = 5, /* killed with SIGKILL at the deadline */
    /* Killed by a signal (see signal), or ended as a working helper never
     * does: another exit status (see exit_status), or a status the daemon's
     * own reaping discarded. */
    DAEMON_HELPER_LOOKUP_HELPER_CRASHED = 6,
    DAEMON_HELPER_LOOKUP_OUTPUT_TOO_LONG = 7, /* past options->output_limit or diagnostics_limit */
    /* Since version 1.2. Exit status 0 with an output that the C library
     * could not have answered, so a lookup taken over wrote it: empty, longer
     * than 1,024 bytes (NI_MAXHOST - 1), or holding a byte other than a
     * letter, a digit, '-', '_' and '.' (a newline, an escape, a NUL byte, a
     * space, a slash, a byte above 0x7f...). See output: what it wrote, kept
     * for the daemon's log, which must escape it. A daemon linked against
     * version 1.1 gets DAEMON_HELPER_LOOKUP_HELPER_CRASHED instead. */
    DAEMON_HELPER_LOOKUP_BAD_ANSWER = 8
};

/* A lookup's outcome, allocated by the library and released with
 * daemon_helper_lookup_free(). Later versions may append fields. */
struct daemon_helper_lookup {
    enum daemon_helper_lookup_ending ending;
    int error;        /* the errno of DAEMON_HELPER_LOOKUP_NOT_STARTED, else 0 */
    int exit_status;  /* -1 unless it exited */
    int signal;       /* the signal that ended it, else 0 */
    const char* name; /* ANSWERED: the host name; "" otherwise; NUL-terminated */
    size_t name_length;
    const char* diagnostic; /* NO_NAME, FAILED: the helper's line with its newline; else "" */
    size_t diagnostic_length;
    /* Since version 1.2. BAD_ANSWER: the helper's standard output byte for
     * byte, any byte (NUL included), NUL-terminated after its length; ""
     * otherwise. Never log it as it is. */
    const char* output;
    size_t output_length;
};

/* Runs "resolve-address" for `address` (numeric IPv4 or IPv6 text) and
 * blocks until the name or the failure is known, within options->timeout_ms
 * (10 s by default). `command` NULL: the installed helper. Returns 0 with
 * *lookup, or an error number with *lookup NULL: EINVAL (NULL address or
 * lookup, the options' own errors), E2BIG, ENOMEM. A cancellation point in
 * its wait, as daemon_helper_run is. Since version 1.1; since 1.2 (the
 * default version DAEMON_HELPER_CLIENT_1.2) with DAEMON_HELPER_LOOKUP_BAD_ANSWER. */
int daemon_helper_resolve_address(const struct daemon_helper_command* command, const char* address,
                                  const struct daemon_helper_options* options,
                                  struct daemon_helper_lookup** lookup);

/* Releases a lookup; NULL is fine. Since version 1.1. */
void daemon_helper_lookup_free(struct daemon_helper_lookup* lookup);

/* The ending that daemon_helper_resolve_address() gives, for the result of
 * a "resolve-address" request run any other way (from an event loop with
 * daemon_helper_start()): the same rule, the same call inside. Returns 0
 * and sets *ending; EINVAL for a NULL argument; ENOMEM for a result that
 * ended DAEMON_HELPER_CLIENT_FAILED, for which daemon_helper_resolve_address()
 * returns ENOMEM too. With DAEMON_HELPER_LOOKUP_ANSWERED, result->output is
 * the name. Since version 1.2. */
int daemon_helper_lookup_ending_of(const struct daemon_helper_result* result,
                                   enum daemon_helper_lookup_ending* ending);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
