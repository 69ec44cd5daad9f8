// SPDX-License-Identifier: MIT
// What the seccomp filter knows of the architecture it is built for: the
// audit architecture that this build's calls come with (the kernel's
// AUDIT_ARCH_*, which encodes bitness and byte order), and where the calls
// of a lookup take another shape there. The call numbers themselves come
// from this compiler's own <sys/syscall.h>, that is the target's kernel
// headers, when the helper is built.
//
// DAEMON_HELPER_SECCOMP_TABLE is 0 for a target this file does not name: the
// helper is then built without the filter, with every other layer.
#pragma once

#include <linux/audit.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>

#include <cstdint>

#if defined(__x86_64__) && defined(__ILP32__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_X86_64  // x32: x86_64's entry, every number with the x32 bit
#elif defined(__x86_64__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEB__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_ARMEB
#elif defined(__arm__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__powerpc64__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_PPC64
#elif defined(__powerpc__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_PPC
#elif defined(__s390x__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__s390__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_S390
#elif defined(__riscv) && __riscv_xlen == 64
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__riscv) && __riscv_xlen == 32
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_RISCV32
#elif defined(__loongarch64) && defined(AUDIT_ARCH_LOONGARCH64)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_LOONGARCH64
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_MIPSEL64
#elif defined(__mips__) && _MIPS_SIM == _ABI64
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_MIPS64
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIN32
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_MIPSEL64N32
#elif defined(__mips__) && _MIPS_SIM == _ABIN32
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_MIPS64N32
#elif defined(__mips__) && defined(__MIPSEL__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_MIPSEL
#elif defined(__mips__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_MIPS
#elif defined(__sparc__) && defined(__arch64__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_SPARC64
#elif defined(__sparc__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_SPARC
#elif defined(__hppa__) && defined(__LP64__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_PARISC64
#elif defined(__hppa__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_PARISC
#elif defined(__alpha__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_ALPHA
#elif defined(__m68k__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_M68K
#elif defined(__sh__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_SHEL
#elif defined(__sh__)
#define DAEMON_HELPER_AUDIT_ARCH AUDIT_ARCH_SH
#endif

#ifdef DAEMON_HELPER_AUDIT_ARCH
#define DAEMON_HELPER_SECCOMP_TABLE 1
#else
#define DAEMON_HELPER_SECCOMP_TABLE 0
#endif

// The C library of i386 and s390x makes its socket calls through the
// socketcall multiplexer, whose arguments lie in memory where a filter cannot
// read them. There the filter traps socketcall, and the helper's SIGSYS
// handler makes the same call again by its direct number (Linux 4.3 and
// later have them), whose arguments the filter checks as on every other
// architecture. These give the multiplexer's registers as the trap left them.
#if defined(__i386__)
#define DAEMON_HELPER_SOCKETCALL_REMADE 1
inline unsigned long socketcall_number(const mcontext_t& registers) {
    return static_cast<unsigned long>(registers.gregs[REG_EBX]);
}
inline const unsigned long* socketcall_arguments(const mcontext_t& registers) {
    return reinterpret_cast<const unsigned long*>(registers.gregs[REG_ECX]);
}
inline void set_call_result(mcontext_t& registers, long result) {
    registers.gregs[REG_EAX] = static_cast<greg_t>(result);
}
#elif defined(__s390x__)
#define DAEMON_HELPER_SOCKETCALL_REMADE 1
inline unsigned long socketcall_number(const mcontext_t& registers) { return registers.gregs[2]; }
inline const unsigned long* socketcall_arguments(const mcontext_t& registers) {
    return reinterpret_cast<const unsigned long*>(registers.gregs[3]);
}
inline void set_call_result(mcontext_t& registers, long result) {
    registers.gregs[2] = static_cast<unsigned long>(result);
}
#else
#define DAEMON_HELPER_SOCKETCALL_REMADE 0
#endif

// s390's mmap (and mmap2) take their arguments in memory too: the filter
// cannot see a mapping's flags there, and leaves mmap out; the allocator
// then takes its memory with brk, as it does wherever mmap fails.
#if defined(__s390__)
#define DAEMON_HELPER_MMAP_CHECKED 0
#else
#define DAEMON_HELPER_MMAP_CHECKED 1
#endif
