// SPDX-License-Identifier: MIT
// What this compiler's fortification gives, built apart from the project's
// own flags: the calls of the kinds the helper and the client make. Which of
// them come out as the C library's checked functions (__fprintf_chk,
// __memcpy_chk) is what the hardening tests then expect of the binaries.
// (clang has no fortified printf with glibc 2.36, whose fortified printf
// needs a GCC builtin; its memcpy is fortified.)
#include <cstdio>
#include <cstring>

void probe_printf(const char* text, int number) { std::fprintf(stderr, "%s: %d\n", text, number); }

void probe_memcpy(const char* text, std::size_t size) {
    char buffer[16];
    std::memcpy(buffer, text, size);
    std::fputs(buffer, stderr);
}
