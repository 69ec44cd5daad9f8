// SPDX-License-Identifier: MIT
// Confinement of a reverse lookup: before the C library's resolver parses
// answers that come from the network, the process gives up every right the
// lookup does not need. Two layers:
//
// - Landlock (best effort, the highest ABI the kernel has): reading only
//   the three files the lookup reads, writing nowhere, TCP connections only
//   to port 53, no abstract sockets or signals outside the process.
// - seccomp: an allowlist of system calls, with argument checks where they
//   matter; any other call kills the process with SIGSYS.
//
// Landlock comes first because its own calls are not on the list.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "daemon_helper.h"

namespace {

// ---- seccomp ----------------------------------------------------------

enum class argument_check {
    none,
    standard_output_or_error,  // write: descriptor 1 or 2
    read_only_open,            // openat: no writing, creating, truncating or O_TMPFILE
    internet_socket,           // socket: AF_INET or AF_INET6, datagram or stream
    bytes_readable,            // ioctl: FIONREAD
    not_executable,            // mmap: no PROT_EXEC
    abort_of_self,             // tgkill: this process, SIGABRT
};

struct allowed_call {
    int number;
    argument_check check;
};

// What a reverse lookup needs after its input has been read, dynamic or
// static build, the calls it makes most often first (the filter tries them in
// this order). Why each:
constexpr allowed_call allowed_calls[] = {
    {SYS_newfstatat, argument_check::none},                 // stdio, and the configuration's change check
    {SYS_read, argument_check::none},                       // configuration files; answers over TCP
    {SYS_close, argument_check::none},                      // files and sockets of the lookup
    {SYS_openat, argument_check::read_only_open},           // nsswitch.conf, host.conf, resolv.conf
    {SYS_poll, argument_check::none},                       // waiting for an answer
    {SYS_socket, argument_check::internet_socket},          // the query's socket
    {SYS_connect, argument_check::none},                    // to the name server
    {SYS_setsockopt, argument_check::none},                 // IP_RECVERR on the UDP socket
    {SYS_sendto, argument_check::none},                     // a UDP query
    {SYS_recvfrom, argument_check::none},                   // a UDP answer
    {SYS_ioctl, argument_check::bytes_readable},            // the size of a UDP answer
    {SYS_uname, argument_check::none},                      // the local domain from the host name
    {SYS_futex, argument_check::none},                      // the C library's once-only initialisations
    {SYS_write, argument_check::standard_output_or_error},  // the answer, the diagnostic
    {SYS_exit_group, argument_check::none},                 // the end
    {SYS_writev, argument_check::none},                     // a TCP query; the C library's fatal messages
    {SYS_sendmmsg, argument_check::none},                   // UDP queries sent together
    {SYS_mmap, argument_check::not_executable},             // the allocator
    {SYS_munmap, argument_check::none},                     // the allocator
    {SYS_brk, argument_check::none},                        // the allocator
    {SYS_getrandom, argument_check::none},                  // query identifiers
    {SYS_clock_gettime, argument_check::none},              // timeouts, where the vDSO is not used
    {SYS_restart_syscall, argument_check::none},            // a poll resumed after a stop and continue
    {SYS_rt_sigprocmask, argument_check::none},             // abort() blocks signals around its kill
    {SYS_getpid, argument_check::none},                     // abort() names its process
    {SYS_gettid, argument_check::none},                     // abort() names its thread
    {SYS_tgkill, argument_check::abort_of_self},            // abort()
};

constexpr std::uint32_t x32_call_bit = 0x40000000;
constexpr std::uint32_t tmpfile_without_directory = O_TMPFILE & ~O_DIRECTORY;
constexpr std::uint32_t opens_for_change = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | tmpfile_without_directory;

// Offsets into seccomp_data, low 32 bits of an argument (all checked
// arguments are ints or flags, which the kernel truncates to 32 bits).
constexpr std::uint32_t number_at = offsetof(seccomp_data, nr);
constexpr std::uint32_t arch_at = offsetof(seccomp_data, arch);
constexpr std::uint32_t instruction_pointer_at = offsetof(seccomp_data, instruction_pointer);
constexpr std::uint32_t argument_at(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(index));
}

// A cBPF program under construction. Its jumps go forward only: to the next
// instruction, over a few, to a call's argument checks, or to the shared
// verdicts at the end; finish() resolves the last two.
struct filter_program {
    static constexpr std::size_t capacity = 128;
    static constexpr int next = 0;        // a jump target: the next instruction
    static constexpr int to_allow = -1;   // ... the shared "allow"
    static constexpr int to_kill = -2;    // ... the shared "kill"
    static constexpr int to_checks = -3;  // ... the argument checks of the call given
    struct fixup {
        std::size_t at;
        bool if_true;
        int target;
        std::size_t call;
    };

    sock_filter code[capacity]{};
    std::size_t size = 0;
    fixup fixups[capacity]{};
    std::size_t fixup_count = 0;
    std::size_t checks_at[std::size(allowed_calls)]{};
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
    void jump(std::uint16_t test, std::uint32_t k, int if_true, int if_false, std::size_t call = 0) {
        emit(BPF_JMP | test | BPF_K, k);
        for (const auto& [if_true_branch, target] : {std::pair{true, if_true}, std::pair{false, if_false}}) {
            if (target >= 0) {
                (if_true_branch ? code[size - 1].jt : code[size - 1].jf) = static_cast<std::uint8_t>(target);
            } else if (fixup_count < capacity) {
                fixups[fixup_count++] = fixup{size - 1, if_true_branch, target, call};
            } else {
                overflowed = true;
            }
        }
    }
    void finish() {
        const std::size_t allow = size;
        emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        const std::size_t kill = size;
        emit(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
        for (std::size_t i = 0; i < fixup_count; ++i) {
            const fixup& f = fixups[i];
            const std::size_t target = f.target == to_allow  ? allow
                                       : f.target == to_kill ? kill
                                                             : checks_at[f.call];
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
            p.jump(BPF_JEQ, STDERR_FILENO, f::to_allow, f::to_kill);
            return;
        case argument_check::read_only_open:
            p.load(argument_at(2));
            p.emit(BPF_ALU | BPF_AND | BPF_K, opens_for_change);
            p.jump(BPF_JEQ, 0, f::to_allow, f::to_kill);
            return;
        case argument_check::internet_socket:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, AF_INET, 1, f::next);
            p.jump(BPF_JEQ, AF_INET6, f::next, f::to_kill);
            p.load(argument_at(1));
            p.emit(BPF_ALU | BPF_AND | BPF_K, ~static_cast<std::uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
            p.jump(BPF_JEQ, SOCK_DGRAM, f::to_allow, f::next);
            p.jump(BPF_JEQ, SOCK_STREAM, f::to_allow, f::to_kill);
            return;
        case argument_check::bytes_readable:
            p.load(argument_at(1));
            p.jump(BPF_JEQ, FIONREAD, f::to_allow, f::to_kill);
            return;
        case argument_check::not_executable:
            p.load(argument_at(2));
            p.jump(BPF_JSET, PROT_EXEC, f::to_kill, f::to_allow);
            return;
        case argument_check::abort_of_self:
            p.load(argument_at(0));
            p.jump(BPF_JEQ, own_pid, f::next, f::to_kill);
            p.load(argument_at(2));
            p.jump(BPF_JEQ, SIGABRT, f::to_allow, f::to_kill);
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
    p.load(arch_at);
    p.jump(BPF_JEQ, AUDIT_ARCH_X86_64, f::next, f::to_kill);
    p.load(number_at);
    p.jump(BPF_JGE, x32_call_bit, f::to_kill, f::next);
    for (std::size_t i = 0; i < std::size(allowed_calls); ++i) {
        const bool checked = allowed_calls[i].check != argument_check::none;
        const bool last = i + 1 == std::size(allowed_calls);
        p.jump(BPF_JEQ, static_cast<std::uint32_t>(allowed_calls[i].number),
               checked ? f::to_checks : f::to_allow, last ? f::to_kill : f::next, i);
    }
    for (std::size_t i = 0; i < std::size(allowed_calls); ++i) {
        p.checks_at[i] = p.size;
        emit_argument_check(p, allowed_calls[i].check, own_pid);
    }
    p.finish();
}

// ---- Landlock -----------------------------------------------------------
// The kernel's interface, written out here because the distribution's
// headers may be older than the kernel.

struct landlock_ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4
    std::uint64_t scoped;              // ABI 6
};
struct __attribute__((packed)) landlock_path_beneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};
struct landlock_net_port {
    std::uint64_t allowed_access;
    std::uint64_t port;
};
constexpr unsigned landlock_create_ruleset_version = 1u << 0;
constexpr int landlock_rule_path_beneath = 1;
constexpr int landlock_rule_net_port = 2;
constexpr std::uint64_t landlock_read_file = 1u << 2;
constexpr std::uint64_t landlock_connect_tcp = 1u << 1;

// Every file system right the kernel knows at each ABI, all handled: what no
// rule allows is denied.
constexpr std::uint64_t fs_rights_by_abi[] = {
    0, (1u << 13) - 1, (1u << 14) - 1, (1u << 15) - 1, (1u << 15) - 1, (1u << 16) - 1};
constexpr std::uint64_t all_fs_rights_since_abi_5 = (1u << 16) - 1;
constexpr std::uint64_t tcp_bind_and_connect = (1u << 0) | (1u << 1);          // ABI 4
constexpr std::uint64_t abstract_sockets_and_signals = (1u << 0) | (1u << 1);  // ABI 6

// What the lookup reads; /etc/resolv.conf is often a link to /run.
constexpr const char* files_read_by_the_lookup[] = {"/etc/nsswitch.conf", "/etc/host.conf",
                                                    "/etc/resolv.conf"};

struct owned_fd {
    int fd;
    ~owned_fd() {
        if (fd >= 0) close(fd);
    }
};

// Reading the lookup's files only, TCP to port 53 only. If a rule cannot be
// made as meant, no layer at all: a resolv.conf the lookup could not read
// would silently send its queries to 127.0.0.1 instead. A file that does not
// exist needs no rule: the lookup finds it missing either way.
void restrict_with_landlock() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock_create_ruleset_version);
    if (abi < 1) return;  // not built in, or turned off
    landlock_ruleset_attributes attributes{};
    attributes.handled_access_fs = abi < static_cast<long>(std::size(fs_rights_by_abi))
                                       ? fs_rights_by_abi[abi]
                                       : all_fs_rights_since_abi_5;
    if (abi >= 4) attributes.handled_access_net = tcp_bind_and_connect;
    if (abi >= 6) attributes.scoped = abstract_sockets_and_signals;
    const owned_fd ruleset{
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0))};
    if (ruleset.fd < 0) return;

    for (const char* path : files_read_by_the_lookup) {
        const owned_fd file{open(path, O_PATH | O_CLOEXEC)};  // follows links to the real file
        if (file.fd < 0 && errno == ENOENT) continue;
        if (file.fd < 0) return;
        const landlock_path_beneath rule{landlock_read_file, file.fd};
        if (syscall(SYS_landlock_add_rule, ruleset.fd, landlock_rule_path_beneath, &rule, 0) != 0) return;
    }
    if (abi >= 4) {
        const landlock_net_port dns{landlock_connect_tcp, 53};
        if (syscall(SYS_landlock_add_rule, ruleset.fd, landlock_rule_net_port, &dns, 0) != 0) return;
    }
    syscall(SYS_landlock_restrict_self, ruleset.fd, 0);
}

}  // namespace

int confine_lookup() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return report_failed_call("prctl", status_lookup_failed);
    restrict_with_landlock();

    filter_program program;
    emit_filter(program, static_cast<std::uint32_t>(getpid()));
    if (program.overflowed) {
        errno = E2BIG;
        return report_failed_call("seccomp", status_lookup_failed);
    }
    const sock_fprog filter{static_cast<unsigned short>(program.size), program.code};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0) return status_ok;
    // No seccomp filters in this kernel, or an outer sandbox (valgrind, for
    // one) refuses them: there is nothing better to do than go on.
    if (errno == EINVAL || errno == ENOSYS) return status_ok;
    return report_failed_call("seccomp", status_lookup_failed);
}
