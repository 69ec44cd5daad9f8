// SPDX-License-Identifier: MIT
// The set-identity step. A start that changes the helper's resource limits,
// groups or ids execs this program first, still with the caller's rights,
// so that the child that shares the caller's memory changes nothing: an id
// change there would mark the caller's own memory non-dumpable. Here, in a
// process of its own, it takes the limits (while it may still raise a hard
// one), the supplementary groups, the group ids and the user ids in that
// order (each change needs the rights the next one drops), then the folder
// with the helper's own rights, and execs the helper. Any refusal ends the
// start, so that nothing runs with less changed than was asked: its errno
// goes to descriptor 3, which the client reads as the request's not_started
// error, and which is closed at the helper's exec.
//
//   set-identity CAPABILITIES LIMITS GROUP USER FOLDER PROGRAM [ARGUMENT...]
//
// CAPABILITIES: the caller's effective, permitted and inheritable sets, as
// E,P,I in hexadecimal; LIMITS: "" or RESOURCE:SOFT:HARD[,...] in decimal; GROUP and USER: "" or
// the id in decimal; FOLDER: "" or its path. Only the client runs it.
//
// Every start with ids pays for its exec, so it is as small as a program
// can be: no C library, only system calls, on its own stack frame from the
// kernel's entry (x86_64 and arm64). Elsewhere it is a plain program of the
// C library.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__x86_64__) || defined(__aarch64__)
#define SET_IDENTITY_FREESTANDING 1
#else
#define SET_IDENTITY_FREESTANDING 0
#endif

namespace {

#if defined(__x86_64__)
long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    register long r10 asm("r10") = d;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long result = ::syscall(number, a, b, c, d);
    return result < 0 ? -errno : result;
}
#endif

// The calls that take 32-bit ids, where the plain ones take 16-bit ids.
#if defined(SYS_setresuid32)
constexpr long set_groups_call = SYS_setgroups32, set_group_ids_call = SYS_setresgid32,
               set_user_ids_call = SYS_setresuid32;
#else
constexpr long set_groups_call = SYS_setgroups, set_group_ids_call = SYS_setresgid,
               set_user_ids_call = SYS_setresuid;
#endif

constexpr long report_fd = 3;

[[noreturn]] void fail(long result) {
    const int error = static_cast<int>(-result);
    raw_call(SYS_write, report_fd, reinterpret_cast<long>(&error), sizeof error);
    for (;;) raw_call(SYS_exit_group, 127);
}

// A decimal number at `at`, which moves past it; false for none or too big.
bool parse_number(const char*& at, std::uint64_t& value) {
    if (*at < '0' || *at > '9') return false;
    value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(*at - '0');
        if (value > (~std::uint64_t{0} - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A hexadecimal number at `at`, which moves past it; false for none.
bool parse_hex(const char*& at, std::uint64_t& value) {
    value = 0;
    const char* first = at;
    for (;; ++at) {
        const char c = *at;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0 || at - first >= 16) break;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return at != first;
}

// No capability beyond the caller's: each set becomes what the caller's and
// this process's have in common.
void keep_only(const char* at) {
    std::uint64_t caller[3] = {0, 0, 0};  // effective, permitted, inheritable
    for (int i = 0; i < 3; ++i) {
        if (!parse_hex(at, caller[i]) || *at++ != (i < 2 ? ',' : '\0')) fail(-EINVAL);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {{0, 0, 0}, {0, 0, 0}};
    long result = raw_call(SYS_capget, reinterpret_cast<long>(&header), reinterpret_cast<long>(data));
    if (result < 0) fail(result);
    for (int half = 0; half < 2; ++half) {
        const auto part = [half](std::uint64_t set) {
            return static_cast<std::uint32_t>(set >> (32 * half));
        };
        data[half].effective &= part(caller[0]);
        data[half].permitted &= part(caller[1]);
        data[half].inheritable &= part(caller[2]);
    }
    result = raw_call(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data));
    if (result < 0) fail(result);
}

void take_limits(const char* at) {
    while (*at != '\0') {
        std::uint64_t resource = 0;
        std::uint64_t limit[2] = {0, 0};  // soft, hard: as prlimit64 takes them
        if (!parse_number(at, resource) || *at++ != ':' || !parse_number(at, limit[0]) || *at++ != ':' ||
            !parse_number(at, limit[1]) || (*at != '\0' && *at++ != ','))
            fail(-EINVAL);
        const long result =
            raw_call(SYS_prlimit64, 0, static_cast<long>(resource), reinterpret_cast<long>(limit), 0);
        if (result < 0) fail(result);
    }
}

// An id in decimal, or -1 (leave it) for "".
long id_of(const char* text) {
    if (*text == '\0') return -1;
    std::uint64_t value = 0;
    if (!parse_number(text, value) || *text != '\0' || value >= 0xffffffffU) fail(-EINVAL);
    return static_cast<long>(value);
}

int set_identity(int argc, char** argv, char** envp) {
    // Not the helper's: closed at its exec. Without it this was not run by
    // the client, and nothing is changed.
    if (raw_call(SYS_fcntl, report_fd, F_SETFD, FD_CLOEXEC) != 0 || argc < 7) {
        static const char usage[] =
            "set-identity: a step of the daemon-helper client's start, not run by hand\n";
        raw_call(SYS_write, STDERR_FILENO, reinterpret_cast<long>(usage), sizeof usage - 1);
        return 2;
    }
    keep_only(argv[1]);
    take_limits(argv[2]);
    if (const long group = id_of(argv[3]); group >= 0) {
        const unsigned int groups[1] = {static_cast<unsigned int>(group)};
        long result = raw_call(set_groups_call, 1, reinterpret_cast<long>(groups));
        if (result == 0) result = raw_call(set_group_ids_call, group, group, group);
        if (result < 0) fail(result);
    }
    if (const long user = id_of(argv[4]); user >= 0) {
        const long result = raw_call(set_user_ids_call, user, user, user);
        if (result < 0) fail(result);
    }
    if (argv[5][0] != '\0') {
        const long result = raw_call(SYS_chdir, reinterpret_cast<long>(argv[5]));
        if (result < 0) fail(result);
    }
    fail(raw_call(SYS_execve, reinterpret_cast<long>(argv[6]), reinterpret_cast<long>(argv + 6),
                  reinterpret_cast<long>(envp)));
}

}  // namespace

#if SET_IDENTITY_FREESTANDING
// The kernel's entry: argc, argv and envp on the stack.
extern "C" [[noreturn]] __attribute__((used)) void set_identity_entry(long* stack) {
    const int argc = static_cast<int>(stack[0]);
    char** argv = reinterpret_cast<char**>(stack + 1);
    const long status = set_identity(argc, argv, argv + argc + 1);
    for (;;) raw_call(SYS_exit_group, status);
}

#if defined(__x86_64__)
asm(".text\n.globl _start\n.type _start,@function\n_start:\n"
    "  xor %ebp, %ebp\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call set_identity_entry\n  hlt\n");
#else
asm(".text\n.globl _start\n.type _start,%function\n_start:\n"
    "  mov x29, #0\n  mov x30, #0\n  mov x0, sp\n  bl set_identity_entry\n  brk #0\n");
#endif
#else
int main(int argc, char** argv, char** envp) { return set_identity(argc, argv, envp); }
#endif
