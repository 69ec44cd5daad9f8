/* SPDX-License-Identifier: MIT */
/* A daemon written in C, using the client's C interface: blocking requests,
 * requests driven by its own poll() loop, a helper that cannot start, every
 * way a lookup ends (forged answers among them) and its classification, the
 * argument checks, the options' size, input given as bytes or in pieces,
 * a deadline at once, input left unread, failed allocations and cancelled
 * threads. Compiled as C11.
 *
 *   c-client-test HELPER_PATH FORGED_ANSWER_PATH
 */
#include <daemon_helper/client_c.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

static int failures = 0;

#if !DAEMON_HELPER_SANITIZER_ALLOCATOR
/* While set, malloc fails as it does when memory is exhausted, and with it
 * operator new inside the client: a real allocation failure. (A sanitizer
 * brings an allocator of its own, which this cannot stand in for.) */
static volatile int allocations_fail = 0;
/* The C library's own allocator, which stays in place under this one. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
extern void* __libc_malloc(size_t size);
void* malloc(size_t size) {
    if (allocations_fail) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
#endif

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            failures++;                                                             \
        }                                                                           \
    } while (0)

static int open_descriptors(void) {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (readdir(folder) != NULL) count++;
    closedir(folder);
    return count - 3; /* ".", ".." and the folder's own descriptor */
}

/* What an out-parameter holds until the call under test sets it: neither
 * NULL nor a result of the library's, so that a call that leaves it unset
 * fails the checks that follow, whatever the stack held before. */
static struct daemon_helper_result never_set;

static struct daemon_helper_result** unset_result(struct daemon_helper_result** out) {
    *out = &never_set;
    return out;
}

static struct daemon_helper_request** unset_request(struct daemon_helper_request** out) {
    *out = (struct daemon_helper_request*)&never_set;
    return out;
}

static struct daemon_helper_lookup** unset_lookup(struct daemon_helper_lookup** out) {
    *out = (struct daemon_helper_lookup*)&never_set;
    return out;
}

/* No child of this process is left, running or unreaped. */
static int no_child_left(void) { return waitpid(-1, NULL, WNOHANG) == -1 && errno == ECHILD; }

static void blocking_requests(const struct daemon_helper_command* helper) {
    const char* version[] = {"version", NULL};
    const char* unknown[] = {"no-such-command", "x", NULL};
    const char* none[] = {NULL};
    const char* script[] = {"-c", "printf out; printf err >&2", NULL};
    const struct daemon_helper_command both_streams = {"/bin/sh", script, NULL};
    struct daemon_helper_result* result;

    CHECK(daemon_helper_run(helper, version, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0);
    CHECK(result->output_length == 1 && memcmp(result->output, "1", 2) == 0);
    CHECK(result->diagnostics_length == 0 && result->diagnostics[0] == '\0');
    daemon_helper_result_free(result);

    CHECK(daemon_helper_run(helper, unknown, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == DAEMON_HELPER_STATUS_BAD_COMMAND &&
          result->output_length == 0);
    daemon_helper_result_free(result);

    /* Both streams at once, each NUL-terminated after its length. */
    CHECK(daemon_helper_run(&both_streams, none, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0);
    CHECK(result->output_length == 3 && memcmp(result->output, "out", 4) == 0);
    CHECK(result->diagnostics_length == 3 && memcmp(result->diagnostics, "err", 4) == 0);
    daemon_helper_result_free(result);
}

static void a_helper_that_cannot_start(void) {
    const struct daemon_helper_command missing = {"/nonexistent/daemon-helper", NULL, NULL};
    const char* version[] = {"version", NULL};
    struct daemon_helper_result* result;
    struct daemon_helper_request* request;

    CHECK(daemon_helper_run(&missing, version, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_NOT_STARTED && result->error == ENOENT);
    daemon_helper_result_free(result);
    /* From the start, the exec error comes at once where the start waits for
     * the exec (valgrind), and otherwise through the result. */
    switch (daemon_helper_start(&missing, version, NULL, unset_request(&request))) {
        case ENOENT:
            CHECK(request == NULL);
            break;
        case 0: {
            struct pollfd ready = {daemon_helper_request_fd(request), POLLIN, 0};
            while (!daemon_helper_request_advance(request))
                poll(&ready, 1, daemon_helper_request_timeout_ms(request));
            CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
            CHECK(result->ending == DAEMON_HELPER_NOT_STARTED && result->error == ENOENT &&
                  result->exit_status == -1);
            daemon_helper_result_free(result);
            daemon_helper_request_free(request);
            break;
        }
        default:
            fprintf(stderr, "%s:%d: failed: ENOENT, at once or through the result\n", __FILE__, __LINE__);
            failures++;
    }
}

static void arguments_are_checked(const struct daemon_helper_command* helper) {
    const struct daemon_helper_command no_program = {NULL, NULL, NULL};
    const char* version[] = {"version", NULL};
    struct daemon_helper_result* result;
    struct daemon_helper_request* request;
    struct daemon_helper_options options;

    const int64_t below_minus_one[] = {-2, INT64_MIN};
    size_t i;

    CHECK(daemon_helper_run(helper, NULL, NULL, unset_result(&result)) == EINVAL && result == NULL);
    CHECK(daemon_helper_run(&no_program, version, NULL, unset_result(&result)) == EINVAL && result == NULL);
    CHECK(daemon_helper_run(helper, version, NULL, NULL) == EINVAL);
    CHECK(daemon_helper_start(helper, version, NULL, NULL) == EINVAL);
    CHECK(daemon_helper_start(helper, NULL, NULL, unset_request(&request)) == EINVAL && request == NULL);
    CHECK(daemon_helper_start(&no_program, version, NULL, unset_request(&request)) == EINVAL &&
          request == NULL);
    /* The calls that return a value, or nothing, given NULL. */
    CHECK(daemon_helper_options_init(NULL, sizeof options) == EINVAL);
    CHECK(daemon_helper_request_fd(NULL) == -1);
    CHECK(daemon_helper_request_deadline_usec(NULL) == UINT64_MAX);
    CHECK(daemon_helper_request_timeout_ms(NULL) == -1);
    CHECK(daemon_helper_request_advance(NULL) == 1);
    CHECK(daemon_helper_request_result(NULL, unset_result(&result)) == EINVAL && result == NULL);
    daemon_helper_result_free(NULL);

    CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
    CHECK(options.size == sizeof options && options.timeout_ms == 10000 && options.output_limit == 65536 &&
          options.diagnostics_limit == 65536);
    for (i = 0; i < sizeof below_minus_one / sizeof below_minus_one[0]; ++i) {
        options.timeout_ms = below_minus_one[i];
        CHECK(daemon_helper_run(helper, version, &options, unset_result(&result)) == EINVAL &&
              result == NULL);
        CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == EINVAL &&
              request == NULL);
    }
    options.timeout_ms = INT64_MAX; /* past the clock's range: no deadline */
    CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == 0);
    CHECK(daemon_helper_request_deadline_usec(request) == UINT64_MAX);
    daemon_helper_request_free(request);
    options.timeout_ms = -1;
    CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == 0);
    CHECK(daemon_helper_request_deadline_usec(request) == UINT64_MAX);
    CHECK(daemon_helper_request_timeout_ms(request) == -1);
    CHECK(daemon_helper_request_result(request, unset_result(&result)) ==
          EBUSY); /* nothing has advanced it */
    CHECK(daemon_helper_request_result(request, NULL) == EINVAL);
    daemon_helper_request_free(request); /* kills and reaps it if it still runs */
    daemon_helper_request_free(NULL);
}

static uint64_t monotonic_usec_from_now(int64_t ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u + (uint64_t)(ms * 1000);
}

/* How often a poll() loop on the request's descriptor wakes within `ms`,
 * advancing the request at each wakeup. */
static int wakeups_within(struct daemon_helper_request* request, int64_t ms) {
    const uint64_t until = monotonic_usec_from_now(ms);
    int wakeups = 0;
    for (;;) {
        const uint64_t now = monotonic_usec_from_now(0);
        struct pollfd ready = {daemon_helper_request_fd(request), POLLIN, 0};
        if (now >= until || daemon_helper_request_finished(request)) return wakeups;
        if (poll(&ready, 1, (int)((until - now + 999) / 1000)) > 0) {
            wakeups++;
            (void)daemon_helper_request_advance(request);
        }
    }
}

/* The options carry their size: too small is refused, and a larger one
 * (from a later header) is taken as long as what this library does not know
 * is zero. A size is that of a version (1.0 ends with diagnostics_limit):
 * one cut short inside a version's fields is refused, never read past, and
 * what lies past a version's size is never read. */
static void options_carry_their_size(const struct daemon_helper_command* helper) {
    const char* version[] = {"version", NULL};
    struct {
        struct daemon_helper_options options;
        uint64_t a_later_field;
    } later;
    struct daemon_helper_options options;
    struct daemon_helper_request* request;
    struct daemon_helper_result* result;
    const size_t size_1_0 = offsetof(struct daemon_helper_options, diagnostics_limit) + sizeof(size_t);
    const size_t cut_short[] = {
        sizeof options.size, size_1_0 - sizeof options.diagnostics_limit, /* 1.0 less its last field */
        size_1_0 + sizeof options.user,                                   /* 1.0 and one field more */
        sizeof options - sizeof options.working_directory,                /* 1.1 less its last field */
    };
    size_t i;

    CHECK(daemon_helper_options_init(NULL, sizeof options) == EINVAL);
    for (i = 0; i < sizeof cut_short / sizeof cut_short[0]; ++i) {
        CHECK(daemon_helper_options_init(&options, cut_short[i]) == EINVAL);
        CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
        options.size = cut_short[i];
        CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == EINVAL &&
              request == NULL);
    }
    CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
    options.timeout_ms = -2;
    CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == EINVAL &&
          request == NULL);

    /* The defaults of 1.1: nothing changed. */
    CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
    CHECK(options.user == (uid_t)-1 && options.group == (gid_t)-1 && options.limits == NULL &&
          options.limit_count == 0 && options.working_directory == NULL);
    /* Options of 1.0: the fields past its size are another version's. */
    options.size = size_1_0;
    options.user = 1;
    options.limit_count = 1;
    options.working_directory = "/nonexistent";
    CHECK(daemon_helper_run(helper, version, &options, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0);
    daemon_helper_result_free(result);
    CHECK(daemon_helper_options_init(&options, size_1_0) == 0 && options.size == size_1_0);

    /* A user whose group would have to be looked up; limits that are not there. */
    CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
    options.user = 65534;
    CHECK(daemon_helper_run(helper, version, &options, unset_result(&result)) == EINVAL && result == NULL);
    CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
    options.limit_count = 1;
    CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == EINVAL &&
          request == NULL);
    CHECK(daemon_helper_options_init(&options, sizeof options) == 0);
    options.working_directory = "";
    CHECK(daemon_helper_start(helper, version, &options, unset_request(&request)) == EINVAL &&
          request == NULL);

    later.a_later_field = 7;
    CHECK(daemon_helper_options_init(&later.options, sizeof later) == 0 && later.a_later_field == 0);
    CHECK(daemon_helper_start(helper, version, &later.options, unset_request(&request)) == 0);
    daemon_helper_request_free(request);
    later.a_later_field = 1;
    CHECK(daemon_helper_start(helper, version, &later.options, unset_request(&request)) == E2BIG &&
          request == NULL);
}

/* The lookup call from C: its arguments, and an answer, a missing name and
 * a lookup that did not answer as its endings (the table of every ending
 * runs in the DNS sandbox, through the C++ layer over this same call). */
static void the_lookup_call(void) {
    const char* answering[] = {"-c", "printf name.example", NULL};
    const char* no_name[] = {"-c", "echo 'getnameinfo() failed: -2 (Name or service not known)' >&2; exit 3",
                             NULL};
    const char* silent[] = {"-c", "exit 0", NULL};
    const struct daemon_helper_command answers = {"/bin/sh", answering, NULL};
    const struct daemon_helper_command finds_no_name = {"/bin/sh", no_name, NULL};
    const struct daemon_helper_command says_nothing = {"/bin/sh", silent, NULL};
    const struct daemon_helper_command missing = {"/nonexistent/daemon-helper", NULL, NULL};
    struct daemon_helper_lookup* lookup;
    struct daemon_helper_options options;

    CHECK(daemon_helper_resolve_address(&answers, NULL, NULL, unset_lookup(&lookup)) == EINVAL &&
          lookup == NULL);
    CHECK(daemon_helper_resolve_address(&answers, "192.0.2.1", NULL, NULL) == EINVAL);
    daemon_helper_options_init(&options, sizeof options);
    options.user = 65534;
    CHECK(daemon_helper_resolve_address(&answers, "192.0.2.1", &options, unset_lookup(&lookup)) == EINVAL &&
          lookup == NULL);

    CHECK(daemon_helper_resolve_address(&answers, "192.0.2.1", NULL, unset_lookup(&lookup)) == 0);
    CHECK(lookup->ending == DAEMON_HELPER_LOOKUP_ANSWERED && lookup->error == 0 && lookup->exit_status == 0);
    CHECK(lookup->name_length == 12 && strcmp(lookup->name, "name.example") == 0);
    CHECK(lookup->diagnostic_length == 0 && lookup->diagnostic[0] == '\0');
    daemon_helper_lookup_free(lookup);

    CHECK(daemon_helper_resolve_address(&finds_no_name, "192.0.2.1", NULL, unset_lookup(&lookup)) == 0);
    CHECK(lookup->ending == DAEMON_HELPER_LOOKUP_NO_NAME &&
          lookup->exit_status == DAEMON_HELPER_STATUS_LOOKUP_FAILED);
    CHECK(lookup->name_length == 0 && lookup->name[0] == '\0');
    CHECK(strcmp(lookup->diagnostic, "getnameinfo() failed: -2 (Name or service not known)\n") == 0 &&
          lookup->diagnostic_length == strlen(lookup->diagnostic));
    daemon_helper_lookup_free(lookup);

    CHECK(daemon_helper_resolve_address(&says_nothing, "192.0.2.1", NULL, unset_lookup(&lookup)) == 0);
    CHECK(lookup->ending == DAEMON_HELPER_LOOKUP_BAD_ANSWER && lookup->exit_status == 0 &&
          lookup->name[0] == '\0' && lookup->output_length == 0);
    daemon_helper_lookup_free(lookup);

    CHECK(daemon_helper_resolve_address(&missing, "192.0.2.1", NULL, unset_lookup(&lookup)) == 0);
    CHECK(lookup->ending == DAEMON_HELPER_LOOKUP_NOT_STARTED && lookup->error == ENOENT);
    daemon_helper_lookup_free(lookup);
    daemon_helper_lookup_free(NULL);
}

/* The lookup call as a daemon linked against version 1.1 reaches it. */
int daemon_helper_resolve_address_as_1_1(const struct daemon_helper_command* command, const char* address,
                                         const struct daemon_helper_options* options,
                                         struct daemon_helper_lookup** lookup);
__asm__(
    ".symver daemon_helper_resolve_address_as_1_1,daemon_helper_resolve_address@DAEMON_HELPER_CLIENT_1.1");

/* One way a lookup ends: a shell script, or a stand-in helper's forged
 * answer (`forged` names its kind), in place of the helper. */
struct lookup_row {
    const char* name;
    const char* script;
    const char* forged;
    enum daemon_helper_lookup_ending ending;
    int64_t timeout_ms;  /* 0: the default */
    size_t output_limit; /* 0: the default */
};

static const struct lookup_row lookup_rows[] = {
    {"answered", "printf alpha.example", NULL, DAEMON_HELPER_LOOKUP_ANSWERED, 0, 0},
    {"a bad address", "exit 2", NULL, DAEMON_HELPER_LOOKUP_BAD_ADDRESS, 0, 0},
    {"no name", "echo 'getnameinfo() failed: -2 (Name or service not known)' >&2; exit 3", NULL,
     DAEMON_HELPER_LOOKUP_NO_NAME, 0, 0},
    {"failed", "echo 'getnameinfo() failed: -3 (Temporary failure in name resolution)' >&2; exit 3", NULL,
     DAEMON_HELPER_LOOKUP_FAILED, 0, 0},
    {"not started", NULL, NULL, DAEMON_HELPER_LOOKUP_NOT_STARTED, 0, 0},
    {"past the deadline", "exec sleep 30", NULL, DAEMON_HELPER_LOOKUP_DEADLINE_PASSED, 100, 0},
    {"killed by a signal", "kill -SEGV $$", NULL, DAEMON_HELPER_LOOKUP_HELPER_CRASHED, 0, 0},
    {"status 1", "exit 1", NULL, DAEMON_HELPER_LOOKUP_HELPER_CRASHED, 0, 0},
    {"past the output limit", "printf alpha.example", NULL, DAEMON_HELPER_LOOKUP_OUTPUT_TOO_LONG, 0, 4},
    {"too long", NULL, "too-long", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"a forged log line", NULL, "log-line", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"a newline", NULL, "newline", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"an escape", NULL, "escape", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"a NUL byte", NULL, "nul", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"high bytes", NULL, "high-bytes", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"a space", NULL, "space", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"a slash", NULL, "slash", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"an empty name", NULL, "empty", DAEMON_HELPER_LOOKUP_BAD_ANSWER, 0, 0},
    {"the longest name", NULL, "longest", DAEMON_HELPER_LOOKUP_ANSWERED, 0, 0},
    {"'_' and '-'", NULL, "underscore", DAEMON_HELPER_LOOKUP_ANSWERED, 0, 0},
    {"the root", NULL, "root", DAEMON_HELPER_LOOKUP_ANSWERED, 0, 0},
};

static void check_row(const struct lookup_row* row, const char* forged_answer) {
    const char* script[] = {"-c", row->script, NULL};
    const char* kind[] = {row->forged, NULL};
    const char* tokens[] = {"resolve-address", "192.0.2.1", NULL};
    struct daemon_helper_command command = {"/nonexistent/daemon-helper", NULL, NULL};
    struct daemon_helper_options options;
    struct daemon_helper_lookup* lookup;
    struct daemon_helper_result* result;
    enum daemon_helper_lookup_ending classified = DAEMON_HELPER_LOOKUP_ANSWERED;
    const int before = failures;

    if (row->script != NULL) command = (struct daemon_helper_command){"/bin/sh", script, NULL};
    if (row->forged != NULL) command = (struct daemon_helper_command){forged_answer, kind, NULL};
    daemon_helper_options_init(&options, sizeof options);
    if (row->timeout_ms != 0) options.timeout_ms = row->timeout_ms;
    if (row->output_limit != 0) options.output_limit = row->output_limit;

    /* The same request run as a daemon runs any other, then classified. */
    CHECK(daemon_helper_run(&command, tokens, &options, unset_result(&result)) == 0);
    CHECK(daemon_helper_lookup_ending_of(result, &classified) == 0 && classified == row->ending);

    CHECK(daemon_helper_resolve_address(&command, "192.0.2.1", &options, unset_lookup(&lookup)) == 0);
    CHECK(lookup->ending == row->ending);
    if (row->ending == DAEMON_HELPER_LOOKUP_ANSWERED) {
        CHECK(lookup->name_length == result->output_length &&
              memcmp(lookup->name, result->output, result->output_length + 1) == 0);
    } else {
        CHECK(lookup->name_length == 0 && lookup->name[0] == '\0');
    }
    /* A bad answer is kept whole for the daemon's log, and nowhere else. */
    if (row->ending == DAEMON_HELPER_LOOKUP_BAD_ANSWER) {
        CHECK(lookup->output_length == result->output_length &&
              memcmp(lookup->output, result->output, result->output_length + 1) == 0);
    } else {
        CHECK(lookup->output_length == 0 && lookup->output[0] == '\0');
    }
    daemon_helper_lookup_free(lookup);
    daemon_helper_result_free(result);

    /* Version 1.1 knows no bad answer: it is a crash there. */
    CHECK(daemon_helper_resolve_address_as_1_1(&command, "192.0.2.1", &options, unset_lookup(&lookup)) == 0);
    CHECK(
        lookup->ending ==
        (row->ending == DAEMON_HELPER_LOOKUP_BAD_ANSWER ? DAEMON_HELPER_LOOKUP_HELPER_CRASHED : row->ending));
    daemon_helper_lookup_free(lookup);
    if (failures != before) fprintf(stderr, "  in the row: %s\n", row->name);
}

/* Every way a lookup ends, through the lookup call and through the
 * classification of a request's result, and the helper's output treated
 * as untrusted: only what the C library could answer is a name. */
static void every_lookup_ending(const char* forged_answer) {
    struct daemon_helper_result made = {
        .ending = DAEMON_HELPER_EXIT_STATUS_UNKNOWN, .exit_status = -1, .output = "", .diagnostics = ""};
    enum daemon_helper_lookup_ending ending = DAEMON_HELPER_LOOKUP_ANSWERED;
    size_t i;

    for (i = 0; i < sizeof lookup_rows / sizeof lookup_rows[0]; i++)
        check_row(&lookup_rows[i], forged_answer);

    /* The endings no stand-in gives on demand. */
    CHECK(daemon_helper_lookup_ending_of(&made, &ending) == 0 &&
          ending == DAEMON_HELPER_LOOKUP_HELPER_CRASHED);
    made.ending = DAEMON_HELPER_CLIENT_FAILED;
    made.error = ENOMEM;
    ending = DAEMON_HELPER_LOOKUP_ANSWERED;
    CHECK(daemon_helper_lookup_ending_of(&made, &ending) == ENOMEM &&
          ending == DAEMON_HELPER_LOOKUP_ANSWERED);
    CHECK(daemon_helper_lookup_ending_of(NULL, &ending) == EINVAL);
    CHECK(daemon_helper_lookup_ending_of(&made, NULL) == EINVAL);
}

/* A request given as bytes, and one whose input is written in pieces. */
static void input_as_bytes_and_streamed(const struct daemon_helper_command* helper) {
    const char* none[] = {NULL};
    const char* sleep_arguments[] = {"30", NULL};
    const struct daemon_helper_command sleeper = {"/bin/sleep", sleep_arguments, NULL};
    struct daemon_helper_request* request;
    struct daemon_helper_result* result;
    struct daemon_helper_result* again;

    CHECK(daemon_helper_start_input(helper, "version\0", 8, NULL, unset_request(&request)) == 0);
    CHECK(daemon_helper_request_write_input(request, "x", 1, UINT64_MAX) == EINVAL); /* not streamed */
    CHECK(daemon_helper_request_wait(request, UINT64_MAX) == 0 && daemon_helper_request_finished(request));
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0 && result->output_length == 1);
    CHECK(daemon_helper_request_result(request, unset_result(&again)) == 0); /* the same result again */
    CHECK(again->ending == result->ending && again->output_length == 1 && again->output[0] == '1');
    daemon_helper_result_free(again);
    daemon_helper_result_free(result);
    daemon_helper_request_free(request);

    CHECK(daemon_helper_start_streamed(helper, NULL, unset_request(&request)) == 0);
    CHECK(daemon_helper_request_pid(request) > 0 && !daemon_helper_request_finished(request));
    CHECK(daemon_helper_request_write_input(request, "vers", 4, UINT64_MAX) == 0);
    /* It waits for more, and so does a loop on its descriptor: no wakeup
     * comes while nothing is left to write, read or reap. */
    CHECK(wakeups_within(request, 200) <= 5 && !daemon_helper_request_finished(request));
    CHECK(daemon_helper_request_wait(request, monotonic_usec_from_now(20)) == ETIMEDOUT);
    CHECK(daemon_helper_request_write_input(request, "ion\0", 4, UINT64_MAX) == 0);
    daemon_helper_request_close_input(request);
    CHECK(daemon_helper_request_write_input(request, "x", 1, UINT64_MAX) == EPIPE);
    CHECK(daemon_helper_request_wait(request, UINT64_MAX) == 0);
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0 && result->output[0] == '1');
    daemon_helper_result_free(result);
    daemon_helper_request_free(request);

    CHECK(daemon_helper_start(&sleeper, none, NULL, unset_request(&request)) == 0);
    CHECK(daemon_helper_request_wait(request, monotonic_usec_from_now(20)) == ETIMEDOUT);
    daemon_helper_request_kill(request);
    CHECK(daemon_helper_request_wait(request, UINT64_MAX) == 0);
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_DEADLINE_PASSED && result->signal == SIGKILL);
    daemon_helper_result_free(result);
    daemon_helper_request_free(request);
    daemon_helper_result_free(NULL);

    CHECK(daemon_helper_request_wait(NULL, UINT64_MAX) == EINVAL);
    CHECK(daemon_helper_request_write_input(NULL, "x", 1, UINT64_MAX) == EINVAL);
    CHECK(daemon_helper_request_result(NULL, unset_result(&result)) == EINVAL && result == NULL);
    CHECK(daemon_helper_request_pid(NULL) == -1 && daemon_helper_request_finished(NULL) == 1);
    CHECK(daemon_helper_request_fd(NULL) == -1 && daemon_helper_request_timeout_ms(NULL) == -1);
    CHECK(daemon_helper_request_deadline_usec(NULL) == UINT64_MAX &&
          daemon_helper_request_advance(NULL) == 1);
    daemon_helper_request_close_input(NULL);
    daemon_helper_request_kill(NULL);
}

/* Eight requests at once from this one thread: four answered, four killed
 * at deadlines of their own. */
static void a_poll_loop(const struct daemon_helper_command* helper) {
    enum { count = 8 };
    const char* version[] = {"version", NULL};
    const char* none[] = {NULL};
    const char* sleep_arguments[] = {"30", NULL};
    const struct daemon_helper_command sleeper = {"/bin/sleep", sleep_arguments, NULL};
    struct daemon_helper_request* requests[count];
    struct daemon_helper_result* results[count];
    int finished[count] = {0};
    int running = count;
    int i;

    for (i = 0; i < count; ++i) {
        struct daemon_helper_options options;
        daemon_helper_options_init(&options, sizeof options);
        options.timeout_ms = i % 2 ? 100 + 20 * i : 20000;
        CHECK(daemon_helper_start(i % 2 ? &sleeper : helper, i % 2 ? none : version, &options,
                                  unset_request(&requests[i])) == 0);
    }
    while (running > 0) {
        struct pollfd fds[count];
        int index[count];
        int watched = 0, timeout = -1;
        for (i = 0; i < count; ++i) {
            int left;
            if (finished[i]) continue;
            fds[watched].fd = daemon_helper_request_fd(requests[i]);
            fds[watched].events = POLLIN;
            index[watched++] = i;
            left = daemon_helper_request_timeout_ms(requests[i]);
            if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
        }
        if (poll(fds, (nfds_t)watched, timeout) < 0 && errno != EINTR) break;
        for (i = 0; i < watched; ++i) {
            const int r = index[i];
            if (!(fds[i].revents & POLLIN) && daemon_helper_request_timeout_ms(requests[r]) != 0) continue;
            if (daemon_helper_request_advance(requests[r])) {
                CHECK(daemon_helper_request_result(requests[r], unset_result(&results[r])) == 0);
                daemon_helper_request_free(requests[r]);
                finished[r] = 1;
                running--;
            }
        }
    }
    for (i = 0; i < count; ++i) {
        if (i % 2) {
            CHECK(results[i]->ending == DAEMON_HELPER_DEADLINE_PASSED && results[i]->signal == SIGKILL);
        } else {
            CHECK(results[i]->ending == DAEMON_HELPER_EXITED && results[i]->exit_status == 0);
            CHECK(results[i]->output_length == 1 && results[i]->output[0] == '1');
        }
        daemon_helper_result_free(results[i]);
    }
}

/* Waits for the request's descriptor, then advances it once; 1 once it has
 * finished. */
static int poll_and_advance(struct daemon_helper_request* request) {
    struct pollfd ready;
    ready.fd = daemon_helper_request_fd(request);
    ready.events = POLLIN;
    poll(&ready, 1, daemon_helper_request_timeout_ms(request));
    return daemon_helper_request_advance(request);
}

/* A deadline of 0 is at once; input_refused says whether the helper read
 * all of its input. */
static void endings(const struct daemon_helper_command* helper) {
    const char* version[] = {"version", NULL};
    const char* one_token[] = {"unread", NULL};
    const char* none[] = {NULL};
    const char* sleep_arguments[] = {"30", NULL};
    const struct daemon_helper_command sleeper = {"/bin/sleep", sleep_arguments, NULL};
    const struct daemon_helper_command true_program = {"/bin/true", NULL, NULL};
    struct daemon_helper_options at_once;
    struct daemon_helper_request* request = NULL;
    struct daemon_helper_result* result;
    const int descriptors_before = open_descriptors();

    daemon_helper_options_init(&at_once, sizeof at_once);
    at_once.timeout_ms = 0;
    CHECK(daemon_helper_run(&sleeper, none, &at_once, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_DEADLINE_PASSED && result->signal == SIGKILL);
    daemon_helper_result_free(result);
    CHECK(daemon_helper_start(&sleeper, none, &at_once, unset_request(&request)) == 0);
    CHECK(daemon_helper_request_timeout_ms(request) == 0);
    CHECK(poll_and_advance(request) == 0); /* killed now, its end still to come */
    CHECK(daemon_helper_request_deadline_usec(request) == UINT64_MAX);
    while (!poll_and_advance(request)) {
    }
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_DEADLINE_PASSED && result->signal == SIGKILL);
    daemon_helper_result_free(result);
    daemon_helper_request_free(request);

    CHECK(daemon_helper_run(helper, version, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->input_refused == 0);
    daemon_helper_result_free(result);
    CHECK(daemon_helper_run(&true_program, none, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->input_refused == 0);
    daemon_helper_result_free(result);
    CHECK(daemon_helper_run(&true_program, one_token, NULL, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->input_refused == 1);
    daemon_helper_result_free(result);
    CHECK(no_child_left());
    CHECK(open_descriptors() == descriptors_before);
}

#if !DAEMON_HELPER_SANITIZER_ALLOCATOR
static void failed_allocations(const struct daemon_helper_command* helper) {
    const char* version[] = {"version", NULL};
    const char* none[] = {NULL};
    const char* script[] = {"-c", "printf first; sleep 0.3; exec yes", NULL};
    const struct daemon_helper_command flood = {"/bin/sh", script, NULL};
    struct daemon_helper_request* request = NULL;
    struct daemon_helper_result* result;
    size_t i;

    /* While output is read: the request ends as failed, keeping what it read. */
    CHECK(daemon_helper_start(&flood, none, NULL, unset_request(&request)) == 0);
    (void)poll_and_advance(request); /* "first" has come; the flood comes later */
    allocations_fail = 1;
    while (!poll_and_advance(request)) {
    }
    allocations_fail = 0;
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_CLIENT_FAILED && result->error == ENOMEM &&
          result->signal == SIGKILL);
    CHECK(result->output_length >= 5 && memcmp(result->output, "first", 5) == 0);
    for (i = 5; i < result->output_length; ++i) CHECK(result->output[i] == (i % 2 ? 'y' : '\n'));
    daemon_helper_result_free(result);
    daemon_helper_request_free(request);
    CHECK(no_child_left());

    /* A result that could not be copied is there for the next try. */
    CHECK(daemon_helper_start(helper, version, NULL, unset_request(&request)) == 0);
    while (!poll_and_advance(request)) {
    }
    allocations_fail = 1;
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == ENOMEM);
    allocations_fail = 0;
    CHECK(result == NULL); /* nothing to free */
    CHECK(daemon_helper_request_result(request, unset_result(&result)) == 0);
    CHECK(result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0);
    CHECK(result->output_length == 1 && result->output[0] == '1');
    daemon_helper_result_free(result);
    daemon_helper_request_free(request);

    /* Before anything starts: only an error number. */
    allocations_fail = 1;
    CHECK(daemon_helper_run(helper, version, NULL, unset_result(&result)) == ENOMEM && result == NULL);
    allocations_fail = 0;
}
#endif

#if !DAEMON_HELPER_SANITIZED
struct cancelled_call {
    const struct daemon_helper_command* command;
    int cleaned_up;
};

static void note_cleanup(void* call) { ((struct cancelled_call*)call)->cleaned_up = 1; }

static void* run_until_cancelled(void* raw) {
    struct cancelled_call* call = raw;
    const char* none[] = {NULL};
    struct daemon_helper_result* result;
    pthread_cleanup_push(note_cleanup, call);
    if (daemon_helper_run(call->command, none, NULL, unset_result(&result)) == 0)
        daemon_helper_result_free(result);
    pthread_cleanup_pop(0);
    return NULL;
}

/* A thread cancelled in daemon_helper_run, at moments from before the start
 * to the wait, unwinds through its cleanup handler; no helper, zombie or
 * descriptor is left. */
static void cancelled_threads(void) {
    const char* sleep_arguments[] = {"30", NULL};
    const struct daemon_helper_command sleeper = {"/bin/sleep", sleep_arguments, NULL};
    const int descriptors_before = open_descriptors();
    long moment;
    for (moment = 0; moment < 30; ++moment) {
        struct cancelled_call call;
        pthread_t thread;
        void* ended = NULL;
        const struct timespec after = {0, 150000L * moment}; /* a start takes about 1 ms */
        call.command = &sleeper;
        call.cleaned_up = 0;
        CHECK(pthread_create(&thread, NULL, run_until_cancelled, &call) == 0);
        nanosleep(&after, NULL);
        pthread_cancel(thread);
        pthread_join(thread, &ended);
        CHECK(ended == PTHREAD_CANCELED && call.cleaned_up);
        CHECK(no_child_left());
        CHECK(open_descriptors() == descriptors_before);
    }
}
#endif

/* With a cancel already pending, the calls that do not block run to their
 * end: none of them is a cancellation point. */
static int ran_to_its_end = 0;

__attribute__((noinline)) static void one_request_from_an_event_loop(
    const struct daemon_helper_command* helper) {
    const char* version[] = {"version", NULL};
    struct daemon_helper_request* request = NULL;
    struct daemon_helper_result* result;
    if (daemon_helper_start(helper, version, NULL, unset_request(&request)) == 0) {
        (void)daemon_helper_request_advance(request);
        if (daemon_helper_request_result(request, unset_result(&result)) == 0)
            daemon_helper_result_free(result);
        daemon_helper_request_free(request);
    }
}

/* The request's locals live in a frame of their own (not inlined) that
 * returns before the cancel is acted on: AddressSanitizer would find the
 * marks of a frame that the cancellation unwinds still set (see
 * cancelled_threads). */
static void* event_loop_with_a_cancel_pending(void* raw) {
    pthread_cancel(pthread_self());
    one_request_from_an_event_loop(raw);
    ran_to_its_end = 1;
    pthread_testcancel();
    return NULL;
}

static void calls_that_are_no_cancellation_points(const struct daemon_helper_command* helper) {
    pthread_t thread;
    void* ended = NULL;
    const int descriptors_before = open_descriptors();
    CHECK(pthread_create(&thread, NULL, event_loop_with_a_cancel_pending, (void*)helper) == 0);
    pthread_join(thread, &ended);
    CHECK(ran_to_its_end && ended == PTHREAD_CANCELED);
    CHECK(no_child_left());
    CHECK(open_descriptors() == descriptors_before);
}

int main(int argc, char** argv) {
    struct daemon_helper_command helper = {NULL, NULL, NULL};
    if (argc != 3) {
        fprintf(stderr, "usage: c-client-test HELPER_PATH FORGED_ANSWER_PATH\n");
        return 64;
    }
    helper.program = argv[1];
    CHECK(strstr(daemon_helper_installed_path(), "/daemon-helper") != NULL);
    blocking_requests(&helper);
    a_helper_that_cannot_start();
    arguments_are_checked(&helper);
    options_carry_their_size(&helper);
    the_lookup_call();
    every_lookup_ending(argv[2]);
    input_as_bytes_and_streamed(&helper);
    a_poll_loop(&helper);
    endings(&helper);
    calls_that_are_no_cancellation_points(&helper);
#if !DAEMON_HELPER_SANITIZER_ALLOCATOR
    failed_allocations(&helper);
#endif
#if !DAEMON_HELPER_SANITIZED
    /* AddressSanitizer clears the stack marks of the frames that an exception
     * leaves, but not of those that a cancellation unwinds. */
    cancelled_threads();
#endif
    printf("c-client-test: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
