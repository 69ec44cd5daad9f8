// SPDX-License-Identifier: MIT
// What the code that runs in a child before its exec is made of: the
// attributes that keep it free of calls, raw system calls and the raw clone.
// That code shares the caller's memory while the caller runs on: it must
// make nothing but system calls, write no errno (the calling thread's, whose
// thread pointer it shares) and touch no counter of a sanitizer, a profiler
// or a coverage tool. tests/checks/check-child-code checks each entry
// (CHILD_CODE) in the machine code; an entry may call another entry, and
// nothing else.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__clang__)
#define CHILD_ATTRIBUTES                                                                                     \
    disable_sanitizer_instrumentation, no_sanitize("address", "hwaddress", "memory", "thread", "undefined"), \
        no_instrument_function, no_profile_instrument_function
#else
#define CHILD_ATTRIBUTES                                                                     \
    no_sanitize("address", "thread", "undefined", "kernel-address"), no_instrument_function, \
        no_profile_instrument_function
#endif
#define CHILD_CODE __attribute__((CHILD_ATTRIBUTES, no_stack_protector, noinline))
#define CHILD_INLINE __attribute__((CHILD_ATTRIBUTES, always_inline))
// An entry declared for another file: hidden, so that the call is direct
// (no procedure linkage table, which is a call out) and a clone may start
// in it.
#define CHILD_ENTRY __attribute__((visibility("hidden")))

namespace daemon_helper::detail {

struct start_block;

// What the kernel's rt_sigaction and rt_sigprocmask take: raw system calls,
// because the C library's wrappers refuse its own internal signals.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
using kernel_sigset = std::uint64_t;
constexpr int kernel_signals = 64;
constexpr unsigned int close_range_unshare = 1U << 1;  // CLOSE_RANGE_UNSHARE

#if defined(__x86_64__)
// Here and on arm64 a child runs in the caller's memory while the caller
// runs on (see shared_memory_clone.cpp).
constexpr bool shared_memory_start = true;

// A system call that returns -errno and writes no errno.
CHILD_INLINE inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

// clone(2) itself: the C library's wrapper is intercepted by sanitizers,
// whose bookkeeping must not run in a child. The clone starts in `entry` on
// `stack`, with `block` in its first argument; should `entry` return, the
// clone makes the call `exit_call` with the status `exit_status`.
template <void (*entry)(start_block*), long exit_call, long exit_status>
// NOLINTNEXTLINE(readability-non-const-parameter): the kernel writes both
CHILD_INLINE inline long clone_running(unsigned long flags, void* stack, int* pidfd, int* child_tid,
                                       start_block* block) {
    register long r10 asm("r10") = reinterpret_cast<long>(child_tid);
    register long r8 asm("r8") = 0;  // tls: unchanged
    register start_block* r12 asm("r12") = block;
    long result;
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"  // the end of the clone's frame chain
        "mov %%r12, %%rdi\n\t"
        "call %P[entry]\n\t"
        "mov %[exit_call], %%eax\n\t"
        "mov %[exit_status], %%edi\n\t"
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(result)
        : "a"(SYS_clone), "D"(flags), "S"(stack), "d"(pidfd), "r"(r10), "r"(r8),
          "r"(r12), [entry] "i"(entry), [exit_call] "i"(exit_call), [exit_status] "i"(exit_status)
        : "rcx", "r11", "memory");
    return result;
}

// clone(2) from the child, into `entry` on `stack`; a clone that returns
// from it exits (exit: the thread alone, or a process of one thread).
template <void (*entry)(start_block*)>
CHILD_INLINE inline long clone_from_child(long flags, char* stack, int* child_tid, start_block* block) {
    return clone_running<entry, SYS_exit, 0>(static_cast<unsigned long>(flags), stack, nullptr, child_tid,
                                             block);
}
#elif defined(__aarch64__)
constexpr bool shared_memory_start = true;

// A system call that returns -errno and writes no errno: the number in x8,
// the arguments and the result in x0 to x4; svc keeps every other register.
CHILD_INLINE inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}

// clone(2) itself, as on x86_64. arm64's clone takes the flags, the stack,
// the parent's tid word (the pidfd, with CLONE_PIDFD), the thread pointer
// (unused: no CLONE_SETTLS) and the child's tid word, in that order. The
// clone finds `block` in x19, which the kernel leaves as it was, on a stack
// that new_start_block() keeps 16-byte aligned.
template <void (*entry)(start_block*), long exit_call, long exit_status>
// NOLINTNEXTLINE(readability-non-const-parameter): the kernel writes both
CHILD_INLINE inline long clone_running(unsigned long flags, void* stack, int* pidfd, int* child_tid,
                                       start_block* block) {
    register unsigned long x0 asm("x0") = flags;
    register void* x1 asm("x1") = stack;
    register int* x2 asm("x2") = pidfd;
    register long x3 asm("x3") = 0;
    register int* x4 asm("x4") = child_tid;
    register long x8 asm("x8") = SYS_clone;
    register start_block* x19 asm("x19") = block;
    asm volatile(
        "svc #0\n\t"
        "cbnz x0, 1f\n\t"
        "mov x29, xzr\n\t"  // the end of the clone's frame chain
        "mov x30, xzr\n\t"
        "mov x0, x19\n\t"
        "bl %[entry]\n\t"
        "mov x8, %[exit_call]\n\t"
        "mov x0, %[exit_status]\n\t"
        "svc #0\n\t"
        "brk #0\n"
        "1:"
        : "+r"(x0)
        : "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x8),
          "r"(x19), [entry] "S"(entry), [exit_call] "i"(exit_call), [exit_status] "i"(exit_status)
        : "memory");
    return static_cast<long>(x0);
}

// clone(2) from the child, as on x86_64.
template <void (*entry)(start_block*)>
CHILD_INLINE inline long clone_from_child(long flags, char* stack, int* child_tid, start_block* block) {
    return clone_running<entry, SYS_exit, 0>(static_cast<unsigned long>(flags), stack, nullptr, child_tid,
                                             block);
}
#else
constexpr bool shared_memory_start = false;

// Elsewhere the child starts with CLONE_VFORK alone: the caller waits, so
// the C library's wrappers may write its errno, which is put back after.
inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    const long result = ::syscall(number, a, b, c, d, e);
    return result < 0 ? -errno : result;
}

// Elsewhere no child shares the caller's table: nothing to fetch.
template <void (*entry)(start_block*)>
CHILD_INLINE inline long clone_from_child(long /*flags*/, char* /*stack*/, int* /*child_tid*/,
                                          start_block* /*block*/) {
    return -ENOSYS;
}
#endif

}  // namespace daemon_helper::detail
