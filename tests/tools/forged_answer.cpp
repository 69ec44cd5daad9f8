// SPDX-License-Identifier: MIT
// Test tool: a stand-in for a helper whose lookup was taken over. It reads
// its request to the end, as the helper does, then answers it with exit
// status 0 and the "name" of the kind asked for, none of which (but the
// last three) the C library would ever give.
//
//   forged-answer KIND
//
//   too-long    1,025 letters: one past the longest name
//   log-line    2,999 bytes: a name, a newline and a forged log line with an
//               escape sequence, then letters up to the length
//   newline     a name with a newline inside
//   escape      a name behind a terminal's escape sequence
//   nul         a name with a NUL byte inside
//   high-bytes  a name with UTF-8 bytes (above 0x7f)
//   space       a name with a space
//   slash       a path
//   empty       nothing at all
//   longest     1,024 letters and dots: the longest name that may come back
//   underscore  a name with '_' and '-', which DNS answers pass through
//   root        ".", the root's name
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

std::string log_line() {
    std::string line = "alpha.example\nDec 19 05:00:00 host sshd[1]: \x1b[2KAccepted password for root ";
    line.resize(2999, 'a');
    return line;
}

std::string longest() {
    std::string name;
    while (name.size() < 1024) name += name.size() % 64 == 32 ? '.' : 'a';
    return name;
}

struct kind {
    const char* name;
    std::string answer;
};

const kind kinds[] = {
    {"too-long", std::string(1025, 'a')},
    {"log-line", log_line()},
    {"newline", "alpha.example\nforged"},
    {"escape", "\x1b[31malpha.example"},
    {"nul", "alpha\0.example"s},
    {"high-bytes", "caf\xc3\xa9.example"},
    {"space", "alpha example"},
    {"slash", "../../etc/passwd"},
    {"empty", ""},
    {"longest", longest()},
    {"underscore", "_srv.alpha-1.example"},
    {"root", "."},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    for (const kind& k : kinds) {
        if (std::strcmp(argv[1], k.name) != 0) continue;
        char buffer[4096];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        return std::fwrite(k.answer.data(), 1, k.answer.size(), stdout) == k.answer.size() ? 0 : 4;
    }
    std::fprintf(stderr, "forged-answer: no kind %s\n", argv[1]);
    return 64;
}
