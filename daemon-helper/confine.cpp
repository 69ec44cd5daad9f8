// SPDX-License-Identifier: MIT
// Confinement of a reverse lookup: before the C library's resolver parses
// answers that come from the network, the process gives up every right the
// lookup does not need, without changing what the lookup returns. In order:
//
// - a standard stream the parent closed gets an inert descriptor (a pipe's
//   read end, where a write fails with EBADF as on a closed one), so that
//   every descriptor the lookup opens is 3 or above and the filter can tell
//   the streams from the lookup's own sockets;
// - descriptors above 2 are closed: the helper has none of its own, and an
//   inherited one (a socket, a writable file) would be a way out;
// - the configuration (nsswitch.conf, host.conf, resolv.conf, a scoped name
//   server's interface), which is local input, is read with its reloading
//   turned off: the lookup then opens no file at all, so the layer needs no
//   file rule that could fail or go stale when a file is replaced;
// - PR_SET_NO_NEW_PRIVS;
// - a root helper (effective uid 0) leaves uid 0: no supplementary groups,
//   and the overflow ids (65534) as its real, effective and saved gid and
//   uid, so that it owns no file and may signal no process of root's;
// - every capability dropped (effective, permitted, inheritable, and so
//   ambient);
// - Landlock (best effort, the highest ABI the kernel has): no file opened
//   at all, TCP connections only to port 53, no abstract sockets or signals
//   outside the process;
// - seccomp, where seccomp_architecture.h names the target: an allowlist of
//   system calls, with argument checks where they matter; any other call
//   fails with ENOSYS. Every other layer is the same on every architecture.
//
// Each of the four after no-new-privileges stands on its own. Under an
// outer seccomp filter (a service manager's) a call of a layer may be
// refused, or kill the process: the layers' calls are then tried in
// short-lived children first, and a layer whose calls the outer filter
// kills is left out while the others still apply.
//
// A refusal (EPERM, EACCES, ENOSYS, EINVAL) of one of the layer's own calls
// is an outer sandbox or the kernel saying no: the lookup goes on under it.
// Any other failure (no memory, no process left for the probe, descriptors
// that cannot be closed) ends the request with status 3 and one line naming
// the call: the helper never runs a lookup less confined than it says.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "daemon_helper.h"
#include "id_calls.h"
#include "seccomp_architecture.h"

namespace {

// ---- seccomp ----------------------------------------------------------
#if DAEMON_HELPER_SECCOMP_TABLE

// The standard streams are the parent's: descriptor 0 is read, 1 and 2 are
// written, and nothing else reaches them, whatever files or sockets the
// parent made them. The lookup's own sockets are 3 and above.
enum class argument_check {
    none,
    standard_output_or_error,  // write: descriptor 1 or 2
    not_standard_input,        // writev: not descriptor 0, where the request came from
    not_standard_output,       // read: not descriptor 1 or 2
    own_socket,                // connect, send, sendto, sendmmsg, recvfrom: descriptor 3 or above
    error_queue_option,        // setsockopt: an own socket, IP_RECVERR or IPV6_RECVERR
    internet_socket,           // socket: AF_INET or AF_INET6, UDP or TCP (no MPTCP, no raw)
    interface_query,           // ioctl: an own socket, FIONREAD, SIOCGIFCONF, SIOCGIFNETMASK
    private_not_executable,    // mmap: MAP_PRIVATE, no PROT_EXEC, not of descriptors 0-2
    abort_of_self,             // tgkill: this process, SIGABRT
    abort_disposition,         // rt_sigaction: SIGABRT
    remade_directly,           // socketcall: trapped, and made again by the direct call
};
constexpr std::size_t argument_check_kinds = static_cast<std::size_t>(argument_check::remade_directly) + 1;

struct allowed_call {
    int number;
    argument_check check;
};

// What a reverse lookup needs once its configuration has been read, dynamic
// or static build, the calls it makes most often first (the filter tries
// them in this order). One list for every architecture: where the C library
// makes a call of another name there, that name stands beside it. Why each:
constexpr allowed_call allowed_calls[] = {
#ifdef SYS_poll
    {SYS_poll, argument_check::none},  // waiting for an answer
#else
    {SYS_ppoll, argument_check::none},                   // waiting for an answer (arm64, riscv64: no poll)
#endif
#if DAEMON_HELPER_SOCKETCALL_REMADE
    {SYS_socketcall, argument_check::remade_directly},  // i386, s390x: the socket calls below
#endif
    {SYS_socket, argument_check::internet_socket},         // the query's socket
    {SYS_connect, argument_check::own_socket},             // to the name server
    {SYS_close, argument_check::none},                     // the lookup's sockets
    {SYS_setsockopt, argument_check::error_queue_option},  // IP_RECVERR on the UDP socket
#ifdef SYS_send
    {SYS_send, argument_check::own_socket},  // a UDP query, where send is a call of its own (armhf, ppc64el)
#endif
    {SYS_sendto, argument_check::own_socket},               // a UDP query
    {SYS_recvfrom, argument_check::own_socket},             // a UDP answer
    {SYS_ioctl, argument_check::interface_query},           // a UDP answer's size; host.conf's "reorder"
    {SYS_sendmmsg, argument_check::own_socket},             // UDP queries sent together
    {SYS_uname, argument_check::none},                      // the local domain from the host name
    {SYS_read, argument_check::not_standard_output},        // answers over TCP
    {SYS_writev, argument_check::not_standard_input},       // a TCP query; the C library's fatal messages
    {SYS_write, argument_check::standard_output_or_error},  // the answer, the diagnostic
    {SYS_exit_group, argument_check::none},                 // the end
    {SYS_futex, argument_check::none},                      // the C library's once-only initialisations
#ifdef SYS_futex_time64
    {SYS_futex_time64, argument_check::none},  // the same, 64-bit time on a 32-bit architecture
#endif
#if DAEMON_HELPER_MMAP_CHECKED && defined(SYS_mmap2)
    {SYS_mmap2, argument_check::private_not_executable},  // the allocator (i386's mmap is another call)
#elif DAEMON_HELPER_MMAP_CHECKED
    {SYS_mmap, argument_check::private_not_executable},  // the allocator
#endif
    {SYS_munmap, argument_check::none},         // the allocator
    {SYS_brk, argument_check::none},            // the allocator
    {SYS_getrandom, argument_check::none},      // query identifiers
    {SYS_clock_gettime, argument_check::none},  // timeouts, where the vDSO is not used
#ifdef SYS_clock_gettime64
    {SYS_clock_gettime64, argument_check::none},  // the same, 64-bit time on a 32-bit architecture
#endif
    {SYS_restart_syscall, argument_check::none},            // a poll resumed after a stop and continue
    {SYS_rt_sigprocmask, argument_check::none},             // abort() blocks signals around its kill
    {SYS_getpid, argument_check::none},                     // abort() names its process
    {SYS_gettid, argument_check::none},                     // abort() names its thread
    {SYS_tgkill, argument_check::abort_of_self},            // abort()
    {SYS_rt_sigaction, argument_check::abort_disposition},  // abort() where the parent ignored SIGABRT
#if DAEMON_HELPER_SOCKETCALL_REMADE
    {SYS_rt_sigreturn, argument_check::none},  // the return from the handler that remakes a socketcall
#endif
};

#ifdef __x86_64__
constexpr std::uint32_t x32_call_bit = 0x40000000;
#endif
constexpr std::uint32_t first_own_descriptor = 3;

// A call outside the list fails as one the kernel does not have: the C
// library then takes the fallback it has for older kernels, where a new
// version of it (a dynamic helper takes up the distribution's updates) makes
// a call this list has not met. The call is not made either way. A call of
// another architecture or of x32 is nothing the C library makes: it kills.
// socketcall, where the C library makes it, traps to be made again directly.
constexpr std::uint32_t verdict_refuse = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t verdict_kill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t verdict_trap = SECCOMP_RET_TRAP;

// Offsets into seccomp_data, low 32 bits of an argument (all checked
// arguments are ints or flags, which the kernel truncates to 32 bits). The
// arguments are 64-bit in every architecture's seccomp_data: on a big-endian
// one (s390x, ppc64) their low half is the second word.
constexpr std::uint32_t number_at = offsetof(seccomp_data, nr);
constexpr std::uint32_t arch_at = offsetof(seccomp_data, arch);
constexpr std::uint32_t instruction_pointer_at = offsetof(seccomp_data, instruction_pointer);
constexpr std::size_t low_half_at = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
constexpr std::uint32_t argument_at(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(index) +
                                      low_half_at);
}

// A cBPF program under construction. Its jumps go forward only: to the next
// instruction, over a few, to a call's argument checks, or to the shared
// verdicts at the end; finish() resolves the last two.
struct filter_program {
    static constexpr std::size_t capacity = 128;
    static constexpr int next = 0;        // a jump target: the next instruction
    static constexpr int to_allow = -1;   // ... the shared "allow"
    static constexpr int to_refuse = -2;  // ... the shared "refuse"
    static constexpr int to_kill = -3;    // ... the shared "kill"
    static constexpr int to_checks = -4;  // ... the argument checks of the kind given
    struct fixup {
        std::size_t at;
        bool if_true;
        int target;
        std::size_t check;
    };

    sock_filter code[capacity]{};
    std::size_t size = 0;
    fixup fixups[capacity]{};
    std::size_t fixup_count = 0;
    std::size_t checks_at[argument_check_kinds]{};
    bool overflowed = false;

    void emit(std::uint16_t op, std::uint32_t k) {
        if (size == capacity) {
            overflowed = true;
            return;
        }
        code[size++] = sock_filter{op, 0, 0, k};
    }
    void load(std::uint32_t offset) { emit(BPF_LD | BPF_W | BPF_ABS, offset); }
    // A conditional jump; a target >= 0 skips that many instructions.
    void jump(std::uint16_t test, std::uint32_t k, int if_true, int if_false, std::size_t check = 0) {
        emit(BPF_JMP | test | BPF_K, k);
        for (const auto& [if_true_branch, target] : {std::pair{true, if_true}, std::pair{false, if_false}}) {
            if (target >= 0) {
                (if_true_branch ? code[size - 1].jt : code[size - 1].jf) = static_cast<std::uint8_t>(target);
            } else if (fixup_count < capacity) {
                fixups[fixup_count++] = fixup{size - 1, if_true_branch, target, check};
            } else {
                overflowed = true;
            }
        }
    }
    void finish() {
        const std::size_t allow = size;
        emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        const std::size_t refuse = size;
        emit(BPF_RET | BPF_K, verdict_refuse);
        const std::size_t kill = size;
        emit(BPF_RET | BPF_K, verdict_kill);
        for (std::size_t i = 0; i < fixup_count; ++i) {
            const fixup& f = fixups[i];
            const std::size_t target = f.target == to_allow    ? allow
                                       : f.target == to_refuse ? refuse
                                       : f.target == to_kill   ? kill
                                                               : checks_at[f.check];
            const std::size_t offset = target - f.at - 1;
            overflowed = overflowed || offset > 255;
            (f.if_true ? code[f.at].jt : code[f.at].jf) = static_cast<std::uint8_t>(offset);
        }
    }
};

// The checks on the arguments of one call, each ending in a shared verdict.
void emit_argument_check(filter_program& p, argument_check check, std::uint32_t own_pid) {
    using f = filter_program;
    switch (check) {
        case argument_check::none:
            return;
        case argument_check::standard_output_or_error:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, STDOUT_FILENO, f::to_allow, f::next);
            p.jump(BPF_JEQ, STDERR_FILENO, f::to_allow, f::to_refuse);
            return;
        case argument_check::not_standard_input:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, STDIN_FILENO, f::to_refuse, f::to_allow);
            return;
        case argument_check::not_standard_output:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, STDOUT_FILENO, f::to_refuse, f::next);
            p.jump(BPF_JEQ, STDERR_FILENO, f::to_refuse, f::to_allow);
            return;
        case argument_check::own_socket:
            p.load(argument_at(0));
            p.jump(BPF_JGE, first_own_descriptor, f::to_allow, f::to_refuse);
            return;
        case argument_check::error_queue_option:
            p.load(argument_at(0));
            p.jump(BPF_JGE, first_own_descriptor, f::next, f::to_refuse);
            p.load(argument_at(1));  // the level
            p.jump(BPF_JEQ, SOL_IP, f::next, 2);
            p.load(argument_at(2));
            p.jump(BPF_JEQ, IP_RECVERR, f::to_allow, f::to_refuse);
            p.jump(BPF_JEQ, SOL_IPV6, f::next, f::to_refuse);
            p.load(argument_at(2));
            p.jump(BPF_JEQ, IPV6_RECVERR, f::to_allow, f::to_refuse);
            return;
        case argument_check::internet_socket:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, AF_INET, 1, f::next);
            p.jump(BPF_JEQ, AF_INET6, f::next, f::to_refuse);
            p.load(argument_at(1));
            p.emit(BPF_ALU | BPF_AND | BPF_K, ~static_cast<std::uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
            p.jump(BPF_JEQ, SOCK_DGRAM, 1, f::next);
            p.jump(BPF_JEQ, SOCK_STREAM, 3, f::to_refuse);
            // datagram: protocol 0 or UDP
            p.load(argument_at(2));
            p.jump(BPF_JEQ, 0, f::to_allow, f::next);
            p.jump(BPF_JEQ, IPPROTO_UDP, f::to_allow, f::to_refuse);
            // stream: protocol 0 or TCP
            p.load(argument_at(2));
            p.jump(BPF_JEQ, 0, f::to_allow, f::next);
            p.jump(BPF_JEQ, IPPROTO_TCP, f::to_allow, f::to_refuse);
            return;
        case argument_check::interface_query:
            p.load(argument_at(0));
            p.jump(BPF_JGE, first_own_descriptor, f::next, f::to_refuse);
            p.load(argument_at(1));
            p.jump(BPF_JEQ, FIONREAD, f::to_allow, f::next);
            p.jump(BPF_JEQ, SIOCGIFCONF, f::to_allow, f::next);
            p.jump(BPF_JEQ, SIOCGIFNETMASK, f::to_allow, f::to_refuse);
            return;
        case argument_check::private_not_executable:
            // The streams are read and written, never mapped: a private
            // mapping of standard output would read the parent's file, a
            // shared one would change it. The allocator's anonymous
            // mappings pass -1, which is above 2 as an unsigned number.
            p.load(argument_at(4));
            p.jump(BPF_JGE, first_own_descriptor, f::next, f::to_refuse);
            // Any type but MAP_PRIVATE (MAP_SHARED, MAP_SHARED_VALIDATE)
            // would share memory with a file or with another process.
            p.load(argument_at(3));
            p.emit(BPF_ALU | BPF_AND | BPF_K, MAP_TYPE);
            p.jump(BPF_JEQ, MAP_PRIVATE, f::next, f::to_refuse);
            p.load(argument_at(2));
            p.jump(BPF_JSET, PROT_EXEC, f::to_refuse, f::to_allow);
            return;
        case argument_check::abort_of_self:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, own_pid, f::next, f::to_refuse);
            p.load(argument_at(2));
            p.jump(BPF_JEQ, SIGABRT, f::to_allow, f::to_refuse);
            return;
        case argument_check::abort_disposition:
            // abort() sets SIGABRT back to its default when a first raise did
            // not end the process (the signal ignored, or a handler returned).
            p.load(argument_at(0));
            p.jump(BPF_JEQ, SIGABRT, f::to_allow, f::to_refuse);
            return;
        case argument_check::remade_directly:
            p.emit(BPF_RET | BPF_K, verdict_trap);
            return;
    }
}

// The architecture, then the call number against each allowed call in turn:
// a short program, because the kernel's cost of installing a filter grows
// with its length far more than the lookup's few dozen calls pay for trying
// the calls one after another.
void emit_filter(filter_program& p, std::uint32_t own_pid) {
    using f = filter_program;
    // On install the kernel also runs the filter once for every call number
    // to find those it may allow without running it, which would cost more
    // than all the lookup's calls running it do: a first load of the
    // instruction pointer (ignored) ends that search at once.
    p.load(instruction_pointer_at);
    // Only this build's own architecture: a compat entry of the same machine
    // (int 0x80 on x86_64, AArch32 on arm64, 31-bit on s390x) has other
    // numbers and another audit architecture, and kills.
    p.load(arch_at);
    p.jump(BPF_JEQ, DAEMON_HELPER_AUDIT_ARCH, f::next, f::to_kill);
    p.load(number_at);
#if defined(__x86_64__) && defined(__ILP32__)
    p.jump(BPF_JGE, x32_call_bit, f::next, f::to_kill);  // x32: a call without the bit is x86_64's
#elif defined(__x86_64__)
    p.jump(BPF_JGE, x32_call_bit, f::to_kill, f::next);  // x32 shares x86_64's audit architecture
#endif
    for (std::size_t i = 0; i < std::size(allowed_calls); ++i) {
        const bool checked = allowed_calls[i].check != argument_check::none;
        const bool last = i + 1 == std::size(allowed_calls);
        p.jump(BPF_JEQ, static_cast<std::uint32_t>(allowed_calls[i].number),
               checked ? f::to_checks : f::to_allow, last ? f::to_refuse : f::next,
               static_cast<std::size_t>(allowed_calls[i].check));
    }
    // Each kind of check once, shared by the calls that have it.
    for (std::size_t kind = 1; kind < argument_check_kinds; ++kind) {
        p.checks_at[kind] = p.size;
        emit_argument_check(p, static_cast<argument_check>(kind), own_pid);
    }
    p.finish();
}

#if DAEMON_HELPER_SOCKETCALL_REMADE
// socketcall's calls (linux/net.h numbers them from 1) by their direct
// numbers, and how many arguments each takes. send and recv are sendto and
// recvfrom without an address, accept is accept4 without flags.
struct direct_call {
    long number;
    std::size_t arguments;
};
constexpr direct_call socketcall_calls[] = {
    {-1, 0},
    {SYS_socket, 3},
    {SYS_bind, 3},
    {SYS_connect, 3},
    {SYS_listen, 2},
    {SYS_accept4, 3},
    {SYS_getsockname, 3},
    {SYS_getpeername, 3},
    {SYS_socketpair, 4},
    {SYS_sendto, 4},
    {SYS_recvfrom, 4},
    {SYS_sendto, 6},
    {SYS_recvfrom, 6},
    {SYS_shutdown, 2},
    {SYS_setsockopt, 5},
    {SYS_getsockopt, 5},
    {SYS_sendmsg, 3},
    {SYS_recvmsg, 3},
    {SYS_accept4, 4},
    {SYS_recvmmsg, 5},
    {SYS_sendmmsg, 4},
};

// SYS_SECCOMP, of the kernel's headers, which clash with the C library's.
constexpr int seccomp_trap_code = 1;

// The filter's trap of a socketcall: the same call made again directly,
// through the filter and its argument checks, and its result put where the
// multiplexer's would be. Any other SIGSYS (an outer filter's trap) fails
// as a call the kernel does not have.
void remake_socketcall(int /*signal*/, siginfo_t* info, void* context) {
    mcontext_t& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
    const int saved_errno = errno;
    long result = -ENOSYS;
    const unsigned long call = socketcall_number(registers);
    if (info->si_code == seccomp_trap_code && info->si_syscall == SYS_socketcall && call >= 1 &&
        call < std::size(socketcall_calls)) {
        const direct_call& direct = socketcall_calls[call];
        const unsigned long* given = socketcall_arguments(registers);
        unsigned long a[6]{};
        for (std::size_t i = 0; i < direct.arguments; ++i) a[i] = given[i];
        result = syscall(direct.number, a[0], a[1], a[2], a[3], a[4], a[5]);
        if (result == -1) result = -errno;
    }
    set_call_result(registers, result);
    errno = saved_errno;
}

// Before the filter, which then lets no one change it (rt_sigaction is
// allowed for SIGABRT alone).
bool catch_socketcall_traps() {
    struct sigaction action {};
    action.sa_sigaction = remake_socketcall;
    action.sa_flags = SA_SIGINFO;
    return sigaction(SIGSYS, &action, nullptr) == 0;
}
#endif
#endif  // DAEMON_HELPER_SECCOMP_TABLE

// ---- Landlock -----------------------------------------------------------
// The kernel's interface, written out here because the distribution's
// headers may be older than the kernel.

struct landlock_ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4
    std::uint64_t scoped;              // ABI 6
};
struct landlock_net_port {
    std::uint64_t allowed_access;
    std::uint64_t port;
};
constexpr unsigned landlock_create_ruleset_version = 1u << 0;
constexpr int landlock_rule_net_port = 2;
constexpr std::uint64_t landlock_connect_tcp = 1u << 1;

// Every file system right the kernel knows at each ABI, all handled and
// none allowed: no file can be opened, made or changed.
constexpr std::uint64_t fs_rights_by_abi[] = {
    0, (1u << 13) - 1, (1u << 14) - 1, (1u << 15) - 1, (1u << 15) - 1, (1u << 16) - 1};
constexpr std::uint64_t all_fs_rights_since_abi_5 = (1u << 16) - 1;
constexpr std::uint64_t tcp_bind_and_connect = (1u << 0) | (1u << 1);          // ABI 4
constexpr std::uint64_t abstract_sockets_and_signals = (1u << 0) | (1u << 1);  // ABI 6

struct owned_fd {
    int fd;
    ~owned_fd() {
        if (fd >= 0) close(fd);
    }
};

// An outer sandbox or the kernel saying no: the lookup then runs under it.
bool refused_by_outer_sandbox(int error_number) {
    return error_number == EPERM || error_number == EACCES || error_number == ENOSYS ||
           error_number == EINVAL;
}

// Each step of the layer returns the name of a call that failed for a reason
// other than a refusal (errno then holds its error), or nullptr.
const char* unless_refused(const char* call) { return refused_by_outer_sandbox(errno) ? nullptr : call; }

// No file at all, TCP to port 53 only. A kernel without Landlock (or with it
// turned off at boot), or an outer filter that refuses its calls, leaves the
// seccomp layer alone.
const char* restrict_with_landlock() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock_create_ruleset_version);
    if (abi < 1) return errno == EOPNOTSUPP ? nullptr : unless_refused("landlock_create_ruleset");
    landlock_ruleset_attributes attributes{};
    attributes.handled_access_fs = abi < static_cast<long>(std::size(fs_rights_by_abi))
                                       ? fs_rights_by_abi[abi]
                                       : all_fs_rights_since_abi_5;
    if (abi >= 4) attributes.handled_access_net = tcp_bind_and_connect;
    if (abi >= 6) attributes.scoped = abstract_sockets_and_signals;
    const owned_fd ruleset{
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0))};
    if (ruleset.fd < 0) return unless_refused("landlock_create_ruleset");
    if (abi >= 4) {
        const landlock_net_port dns{landlock_connect_tcp, 53};
        if (syscall(SYS_landlock_add_rule, ruleset.fd, landlock_rule_net_port, &dns, 0) != 0)
            return unless_refused("landlock_add_rule");
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0)
        return unless_refused("landlock_restrict_self");
    return nullptr;
}

// ---- capabilities ---------------------------------------------------------
// By the raw calls: the helper links the C library alone.

// Effective, permitted and inheritable at once; the ambient set goes with
// them (it never holds what is not both permitted and inheritable). The
// bounding set is left as it is: it only bounds what an execve could give,
// and with no new privileges no execve gives any (nor is one allowed).
// Emptying it costs a credential commit per capability, some 40 of them, as
// much as the rest of the layer. A process that holds none (any unprivileged
// one) pays for one capget.
const char* drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, sets) != 0) return unless_refused("capget");
    bool held = false;
    for (const auto& set : sets)
        held = held || set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
    if (!held) return nullptr;
    const __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capset, &header, none) != 0) return unless_refused("capset");
    return nullptr;
}

// ---- the user ----------------------------------------------------------------
// Without capabilities, uid 0 still owns root's files and may signal root's
// processes: a root helper takes the overflow ids, which own nothing, before
// its lookup. They are the kernel's defaults (/proc/sys/kernel/overflowuid
// and overflowgid): reading those files would cost a fresh process some
// 40 µs, a twenty-fifth of a whole lookup.
constexpr unsigned overflow_id = 65534;

// No supplementary groups, then the real, effective and saved gid, then the
// uids (the last, while CAP_SETGID is still held). By the raw calls: the C
// library's wrappers would also signal every thread of the process, and the
// probe child shares the helper's memory but is not one of its threads. A
// refusal (an outer filter's EPERM; EINVAL in a user namespace that maps no
// overflow id) leaves that id as it is, and the next one is still tried.
const char* leave_root() {
    if (syscall(set_groups_call, 0, nullptr) != 0 && !refused_by_outer_sandbox(errno)) return "setgroups";
    if (syscall(set_group_ids_call, overflow_id, overflow_id, overflow_id) != 0 &&
        !refused_by_outer_sandbox(errno))
        return "setresgid";
    if (syscall(set_user_ids_call, overflow_id, overflow_id, overflow_id) != 0 &&
        !refused_by_outer_sandbox(errno))
        return "setresuid";
    return nullptr;
}

// ---- the order of it all ------------------------------------------------

// The C library reads nsswitch.conf, host.conf and resolv.conf now (and
// finds a scoped name server's interface), and never looks at them again.
// False where it cannot load them (resolv.conf a directory, no memory).
bool read_lookup_configuration() {
    if (res_init() != 0) return false;
    _res.options |= RES_NORELOAD;
    return true;
}

// A standard stream the parent closed gets the read end of a pipe without
// writers: a write to it fails with EBADF, as on the closed stream, and the
// lookup's sockets, which get the lowest free numbers, land above 2. The
// pipe's own ends above 2 go with the inherited descriptors.
const char* fill_closed_standard_streams() {
    bool closed[3]{};
    bool any = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        any = any || closed[fd];
    }
    if (!any) return nullptr;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "pipe2";
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (closed[fd] && fd != ends[0] && dup2(ends[0], fd) < 0) return "dup2";
    }
    return nullptr;
}

const char* close_inherited_descriptors() {
    if (close_range(3, ~0u, 0) == 0) return nullptr;
    // Before Linux 5.9, or refused by an outer filter. Without /proc the
    // descriptors cannot be found: the lookup is not run with them open.
    const int close_range_error = errno;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        errno = close_range_error;
        return "close_range";
    }
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && fd > STDERR_FILENO && fd != own) close(static_cast<int>(fd));
    }
    closedir(folder);
    return nullptr;
}

const char* install_filter() {
#if !DAEMON_HELPER_SECCOMP_TABLE
    return nullptr;  // no table for this architecture: the other layers alone
#else
#if DAEMON_HELPER_SOCKETCALL_REMADE
    // Refused by an outer filter: no filter of its own either, whose traps
    // would then kill every socket call.
    if (!catch_socketcall_traps()) return unless_refused("sigaction");
#endif
    filter_program program;
    emit_filter(program, static_cast<std::uint32_t>(getpid()));
    if (program.overflowed) {
        errno = E2BIG;
        return "seccomp";
    }
    const sock_fprog filter{static_cast<unsigned short>(program.size), program.code};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0) return nullptr;
    // No seccomp filters in this kernel (EINVAL), or an outer sandbox refuses
    // them (valgrind answers ENOSYS, a service manager EPERM). Anything else
    // (ENOMEM: outer filters near the kernel's limit of instructions) is not
    // a refusal, and the lookup does not run without the filter.
    return unless_refused("seccomp");
#endif
}

// The layers applied after no-new-privileges, in their order. Each stands
// on its own: one that an outer filter kills is left out, and the others
// still apply. The user and the capabilities come first, before the calls
// that service managers' filters kill (seccomp, Landlock's), since those
// filters allow capget and capset (and, in @system-service, the set*id
// calls); Landlock before seccomp, whose list does not hold its calls.
enum layer : std::size_t { user_layer, capability_layer, landlock_layer, seccomp_layer, layer_count };

struct layer_probe {
    bool leaves_root;            // the helper is effective uid 0
    std::size_t first;           // the layer this child starts at
    std::size_t reached;         // the layer it was making when it ended
    bool finished;               // it made every layer from `first` on
    bool survived[layer_count];  // what the outer filter let pass
};

// Under an outer filter that may kill on calls it does not list, this
// process cannot ask: a child tries first, sharing this process's memory
// while this one waits (as vfork does, so nothing is copied). It makes each
// layer's calls in turn, for itself alone (credentials, Landlock domains
// and filters are a process's own), noting which it is at: where the outer
// filter kills it, the helper knows the layer that did.
int probe_layers(void* shared) {
    auto& probe = *static_cast<layer_probe*>(shared);
    const sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_fprog filter{1, const_cast<sock_filter*>(&allow_all)};
    for (std::size_t at = probe.first; at < layer_count; ++at) {
        probe.reached = at;
        switch (static_cast<layer>(at)) {
            case user_layer:
                if (probe.leaves_root) leave_root();
                break;
            case capability_layer:
                drop_capabilities();
                break;
            case landlock_layer:
                restrict_with_landlock();
                break;
            case seccomp_layer:
                syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
                break;
            case layer_count:
                break;
        }
        probe.survived[at] = true;
    }
    probe.finished = true;
    return 0;
}

// One probe child after another, each starting past the layer that killed
// the one before: as many children as killing layers, plus one.
//
// The children must not dump core where the outer filter kills them: no
// core file (with the request in it), no core handler started, and no kill
// of this process, which shares their memory (kernels before 5.16 end
// every process of a dumping memory). Dumpable is a property of the
// memory, so it is turned off around the children and then set back.
const char* probe_the_outer_filter(layer_probe& probe) {
    const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (dumpable != 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return unless_refused("prctl");
    alignas(16) char stack[16 * 1024];
    int clone_error = 0;
    for (probe.first = 0; probe.first < layer_count;) {
        probe.finished = false;
        const pid_t child =
            clone(probe_layers, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &probe);
        if (child < 0) {
            clone_error = errno;
            break;
        }
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (probe.finished) break;
        probe.first = probe.reached + 1;
    }
    // Dumpable 2 (after a set-user-ID exec) cannot be set again: it stays 0.
    if (dumpable == 1) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    errno = clone_error;
    // A refused clone is the outer sandbox saying no, and the lookup runs
    // under it; no process left (RLIMIT_NPROC, a cgroup's pids.max) or no
    // memory is not, and the lookup does not run unconfined for it.
    return clone_error == 0 ? nullptr : unless_refused("clone");
}

}  // namespace

int confine_lookup() {
    const auto failed = [](const char* call) { return report_failed_call(call, status_lookup_failed); };
    if (const char* call = fill_closed_standard_streams()) return failed(call);
    if (const char* call = close_inherited_descriptors()) return failed(call);
    // A configuration the C library cannot load ends the lookup before any
    // query is sent, with the error of the load that the lookup tries again:
    // nothing comes from the network, and a layer would only change that
    // error (the second load would be refused).
    if (!read_lookup_configuration()) return status_ok;
    layer_probe probe{};
    probe.leaves_root = geteuid() == 0;
    // Refused, it leaves Landlock and seccomp to be refused in turn (neither
    // installs without it once CAP_SYS_ADMIN is gone); the rest still apply.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 && !refused_by_outer_sandbox(errno))
        return failed("prctl");
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2) {
        if (const char* call = probe_the_outer_filter(probe)) return failed(call);
    } else {
        for (bool& layer_passes : probe.survived) layer_passes = true;
    }
    if (probe.survived[user_layer] && probe.leaves_root) {
        if (const char* call = leave_root()) return failed(call);
    }
    if (probe.survived[capability_layer]) {
        if (const char* call = drop_capabilities()) return failed(call);
    }
    if (probe.survived[landlock_layer]) {
        if (const char* call = restrict_with_landlock()) return failed(call);
    }
    if (probe.survived[seccomp_layer]) {
        if (const char* call = install_filter()) return failed(call);
    }
    return status_ok;
}
