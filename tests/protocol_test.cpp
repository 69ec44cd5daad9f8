// SPDX-License-Identifier: MIT
// The request channel: framing, the command table, the end-of-request rule,
// exit statuses and the exact bytes on both output streams.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/harness.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using daemon_helper::clock;
using daemon_helper::helper_ending;
using test_support::run_raw;

// One raw request and its exact answer. The input is a std::string because NUL bytes separate
// tokens, and a plain C string would end at the first one.
struct protocol_case {
    const char* name;
    std::string input;
    int status;
    std::string output;
};

// GoogleTest finds this overload by its name and prints the row's name in a failure; without it
// the struct would be dumped as raw bytes.
void PrintTo(const protocol_case& c, std::ostream* os) { *os << c.name; }

class request_protocol : public ::testing::TestWithParam<protocol_case> {};

// The empty diagnostics hold for refused rows too: a bad request is told by its status alone, with
// no text on either stream.
TEST_P(request_protocol, answers_with_exact_status_and_bytes) {
    REQUIRE_SANDBOX();  // a few rows name resolve-address
    const protocol_case& c = GetParam();
    const auto result = run_raw(c.input);
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.diagnostics, "");
}

// Status 1 means the first token is not exactly a command; status 2 means it is, but the number of
// tokens is wrong. The command is judged first, so "help" with a surplus token gives 1. A NUL ends
// a token and does not begin another: "version\0" is one token, "version\0\0" is two, the second
// empty. Literals are split before "192" because "\0192" would be read as the byte \01 followed by
// "92", losing the NUL.
INSTANTIATE_TEST_SUITE_P(
    framing_and_dispatch, request_protocol,
    ::testing::Values(protocol_case{"empty_input", "", 1, ""},
                      protocol_case{"lone_nul_is_an_empty_command", "\0"s, 1, ""},
                      protocol_case{"version_with_final_nul", "version\0"s, 0, "1"},
                      protocol_case{"version_without_final_nul", "version", 0, "1"},
                      protocol_case{"version_then_empty_token", "version\0\0"s, 2, ""},
                      protocol_case{"version_then_token", "version\0extra\0"s, 2, ""},
                      protocol_case{"version_then_token_without_nul", "version\0x"s, 2, ""},
                      protocol_case{"letter_case_matters", "Version\0"s, 1, ""},
                      protocol_case{"upper_case", "VERSION\0"s, 1, ""},
                      protocol_case{"prefix_of_a_command", "vers\0"s, 1, ""},
                      protocol_case{"longer_than_a_command", "versions\0"s, 1, ""},
                      protocol_case{"trailing_newline_inside_token", "version\n\0"s, 1, ""},
                      protocol_case{"trailing_space_inside_token", "version \0"s, 1, ""},
                      protocol_case{"leading_space_inside_token", " version\0"s, 1, ""},
                      protocol_case{"nul_splits_a_command", "ver\0sion\0"s, 1, ""},
                      protocol_case{"binary_bytes", "\xff\xfe\x01version\0"s, 1, ""},
                      protocol_case{"command_name_with_high_bytes", "versi\xc3\xb3n\0"s, 1, ""},
                      protocol_case{"unknown_command_then_tokens", "help\0version\0"s, 1, ""},
                      protocol_case{"resolve_prefix",
                                    "resolve\0"
                                    "192.0.2.1\0"s,
                                    1, ""},
                      protocol_case{"resolve_letter_case",
                                    "Resolve-Address\0"
                                    "192.0.2.1\0"s,
                                    1, ""},
                      protocol_case{"resolve_without_argument", "resolve-address\0"s, 2, ""},
                      protocol_case{"resolve_without_argument_or_nul", "resolve-address", 2, ""},
                      protocol_case{"resolve_with_surplus_empty_token",
                                    "resolve-address\0"
                                    "192.0.2.1\0\0"s,
                                    2, ""},
                      protocol_case{"resolve_with_surplus_token",
                                    "resolve-address\0"
                                    "192.0.2.1\0x"s,
                                    2, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// While the input is open another token could still arrive and turn status 0 into 2, so the helper
// may not answer on seeing "version" alone.
TEST(request_protocol_timing, valid_request_is_answered_only_after_input_ends) {
    REQUIRE_SANDBOX();
    daemon_helper::helper_process helper(test_support::helper_command());
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(helper.write_input("version\0"s, clock::now() + test_support::request_timeout()));

    // Input held open: no answer and no exit yet.
    EXPECT_FALSE(helper.wait(clock::now() + 300ms));
    // End of input is what completes the request; the answer is due only from here on.
    helper.close_input();
    const auto result = helper.finish(clock::now() + test_support::request_timeout());
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "1");
}

// The reverse of the test above: once a request is wrong, no later byte can make it right, so the
// helper need not see the end of input.
TEST(request_protocol_timing, invalid_request_ends_at_once_without_reading_the_rest) {
    REQUIRE_SANDBOX();
    // One input for each reason to refuse early: an unknown command, a surplus token that is
    // empty, and a surplus token with text.
    const std::string held_open[] = {"no-such-command\0more\0"s, "version\0\0"s,
                                     "resolve-address\0"
                                     "192.0.2.1\0surplus\0"s};
    for (const std::string& input : held_open) {
        SCOPED_TRACE(input);
        daemon_helper::helper_process helper(test_support::helper_command());
        ASSERT_TRUE(helper.write_input(input, clock::now() + test_support::request_timeout()));
        // The input is never closed before this wait, so it succeeds only if the helper exits by
        // itself.
        EXPECT_TRUE(helper.wait(clock::now() + test_support::request_timeout()))
            << "the helper waited for more input";
        // The exit has already been waited for, so a deadline of now is enough to collect the
        // result.
        const auto result = helper.finish(clock::now());
        EXPECT_EQ(result.ending, helper_ending::exited);
        EXPECT_NE(result.exit_status, 0);
        EXPECT_EQ(result.output, "");
    }
}

TEST(request_protocol_timing, unknown_command_leaves_the_rest_unread) {
    // Far more than a pipe holds: the helper must exit without draining it,
    // so the parent's write meets a closed pipe.
    const std::string input = "no-such-command\0"s + std::string(4 << 20, 'x');
    const auto result = run_raw(input);
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 1);
    // The refused write must be reported beside the exit status, not in its place: the caller
    // still learns that the command was unknown.
    EXPECT_TRUE(result.input_refused);
}

// Only the input bytes may select what runs. An argument that names a real command, and variables
// that affect the locale, the resolver or option parsing, must leave the answer as it was.
TEST(request_protocol, command_line_arguments_change_nothing) {
    auto command = test_support::helper_command();
    // Appended, not assigned: under a wrapper the arguments already hold the wrapper's own words
    // and the helper's path.
    command.arguments.insert(command.arguments.end(), {"resolve-address", "--help", "-v", ""});
    command.environment = {"LANG=de_DE.UTF-8", "RES_OPTIONS=attempts:5", "POSIXLY_CORRECT=1"};
    const auto result = run_raw("version\0"s, command);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "1");
    // With empty input the status is still 1, so "resolve-address" among the arguments is not
    // taken as the missing command.
    EXPECT_EQ(test_support::run_raw("", command).exit_status, 1);
}

TEST(request_protocol, long_tokens_are_read_whole) {
    // The token reader grows its buffer: a long command still fails to match
    // (rather than matching on a truncated prefix), and a long surplus token
    // still counts as a token.
    EXPECT_EQ(run_raw("version" + std::string(1 << 20, 'x') + "\0"s).exit_status, 1);
    // The second token has no final NUL and is 1 MiB long; it still makes two tokens, hence status
    // 2 and not 1.
    const auto result = run_raw("version\0"s + std::string(1 << 20, 'x'));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.output, "");
}

// An answer that cannot be written is a failure, never success.
struct output_failure_case {
    // Passed to the redirect program by helper_with_stream(), and the source of the row's test
    // name.
    const char* mode;
    // The whole of the error stream, newline included, since it is compared for equality.
    std::string diagnostic;
};

void PrintTo(const output_failure_case& c, std::ostream* os) { *os << c.mode; }

class unwritable_answer : public ::testing::TestWithParam<output_failure_case> {};

// The request itself is valid and would end with status 0, so status 4 can come only from the
// failed write of the answer.
TEST_P(unwritable_answer, ends_with_status_4_and_names_the_error) {
    const auto& c = GetParam();
    if (test_support::wrapper_fills_closed_stream(c.mode)) {
        GTEST_SKIP() << "a wrapper opens files of its own onto a closed descriptor";
    }
    const auto command = test_support::helper_with_stream(c.mode);
    const auto result = run_raw("version\0"s, command);
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 4);
    EXPECT_EQ(result.diagnostics, c.diagnostic);
}

// The numbers are Linux errno values and the texts are the C library's. The broken-pipe row
// expects an error line, which needs SIGPIPE not to kill the helper; the test below covers the
// case where it does. Test names may not hold '-', so mode_test_name() replaces it.
INSTANTIATE_TEST_SUITE_P(
    output_failures, unwritable_answer,
    ::testing::Values(output_failure_case{"stdout-full", "fflush() failed: 28 (No space left on device)\n"},
                      output_failure_case{"stdout-closed", "fflush() failed: 9 (Bad file descriptor)\n"},
                      output_failure_case{"stdout-broken-pipe", "fflush() failed: 32 (Broken pipe)\n"}),
    [](const auto& row) { return test_support::mode_test_name(row.param.mode); });

// With the default action the signal ends the process inside the write, so there is no status 4 to
// expect here.
TEST(unwritable_answer, gone_reader_with_default_sigpipe_kills_the_helper) {
    const auto command = test_support::helper_with_stream("stdout-broken-pipe-sigpipe");
    const auto result = run_raw("version\0"s, command);
    if (test_support::helper_is_wrapped()) {
        EXPECT_NE(result.exit_status, 0);  // a wrapper may report the signal as a status
    } else {
        ASSERT_EQ(result.ending, helper_ending::killed_by_signal);
        EXPECT_EQ(result.signal, SIGPIPE);
    }
}

}  // namespace
