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
#include <cstdio>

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
// static build, by call number (the filter searches it in halves). Why each:
constexpr allowed_call allowed_calls[] = {
    {SYS_read, argument_check::none},                       // configuration files; answers over TCP
    {SYS_write, argument_check::standard_output_or_error},  // the answer, the diagnostic
    {SYS_close, argument_check::none},                      // files and sockets of the lookup
    {SYS_poll, argument_check::none},                       // waiting for an answer
    {SYS_mmap, argument_check::not_executable},             // the allocator
    {SYS_munmap, argument_check::none},                     // the allocator
    {SYS_brk, argument_check::none},                        // the allocator
    {SYS_rt_sigprocmask, argument_check::none},             // abort() blocks signals around its kill
    {SYS_ioctl, argument_check::bytes_readable},            // the size of a UDP answer
    {SYS_writev, argument_check::none},                     // a TCP query; the C library's fatal messages
    {SYS_getpid, argument_check::none},                     // abort() names its process
    {SYS_socket, argument_check::internet_socket},          // the query's socket
    {SYS_connect, argument_check::none},                    // to the name server
    {SYS_sendto, argument_check::none},                     // a UDP query
    {SYS_recvfrom, argument_check::none},                   // a UDP answer
    {SYS_setsockopt, argument_check::none},                 // IP_RECVERR on the UDP socket
    {SYS_uname, argument_check::none},                      // the local domain from the host name
    {SYS_gettid, argument_check::none},                     // abort() names its thread
    {SYS_futex, argument_check::none},                      // the C library's once-only initialisations
    {SYS_restart_syscall, argument_check::none},            // a poll resumed after a stop and continue
    {SYS_clock_gettime, argument_check::none},              // timeouts, where the vDSO is not used
    {SYS_exit_group, argument_check::none},                 // the end
    {SYS_tgkill, argument_check::abort_of_self},            // abort()
    {SYS_openat, argument_check::read_only_open},           // nsswitch.conf, host.conf, resolv.conf
    {SYS_newfstatat, argument_check::none},                 // stdio, and the configuration's change check
    {SYS_sendmmsg, argument_check::none},                   // UDP queries sent together
    {SYS_getrandom, argument_check::none},                  // query identifiers
};

constexpr bool sorted_by_number() {
    for (std::size_t i = 1; i < std::size(allowed_calls); ++i) {
        if (allowed_calls[i - 1].number >= allowed_calls[i].number) return false;
    }
    return true;
}
static_assert(sorted_by_number(), "the filter searches the table in halves");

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

// A cBPF program under construction: forward jumps only, patched once
// their target is known.
struct filter_program {
    static constexpr std::size_t capacity = 256;
    sock_filter code[capacity];
    std::size_t size = 0;
    bool overflowed = false;

    std::size_t emit(std::uint16_t op, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
        if (size == capacity) {
            overflowed = true;
            return size - 1;
        }
        code[size] = sock_filter{op, jt, jf, k};
        return size++;
    }
    std::size_t load(std::uint32_t offset) { return emit(BPF_LD | BPF_W | BPF_ABS, offset); }
    std::size_t allow() { return emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }
    std::size_t kill() { return emit(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS); }
    // A conditional jump whose "true" goes to the next instruction and whose
    // "false" is patched to `fail` later.
    std::size_t jump_unless(std::uint16_t test, std::uint32_t k) { return emit(BPF_JMP | test | BPF_K, k); }
    void false_to(std::size_t jump, std::size_t target) {
        code[jump].jf = static_cast<std::uint8_t>(target - jump - 1);
        overflowed = overflowed || target - jump - 1 > 255;
    }
    void true_to(std::size_t jump, std::size_t target) {
        code[jump].jt = static_cast<std::uint8_t>(target - jump - 1);
        overflowed = overflowed || target - jump - 1 > 255;
    }
};

// The checks on the arguments of one call, ending in allow or kill.
void emit_argument_check(filter_program& p, argument_check check, std::uint32_t own_pid) {
    std::size_t fail[2];
    std::size_t fails = 0;
    switch (check) {
        case argument_check::none:
            p.allow();
            return;
        case argument_check::standard_output_or_error: {
            p.load(argument_at(0));
            const std::size_t is_stdout = p.emit(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO);
            fail[fails++] = p.jump_unless(BPF_JEQ, STDERR_FILENO);
            p.true_to(is_stdout, p.allow());
            break;
        }
        case argument_check::read_only_open:
            p.load(argument_at(2));
            p.emit(BPF_ALU | BPF_AND | BPF_K, opens_for_change);
            fail[fails++] = p.jump_unless(BPF_JEQ, 0);
            p.allow();
            break;
        case argument_check::internet_socket: {
            p.load(argument_at(0));
            const std::size_t is_inet = p.emit(BPF_JMP | BPF_JEQ | BPF_K, AF_INET);
            fail[fails++] = p.jump_unless(BPF_JEQ, AF_INET6);
            p.true_to(is_inet, p.load(argument_at(1)));
            p.emit(BPF_ALU | BPF_AND | BPF_K, ~static_cast<std::uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
            const std::size_t is_datagram = p.emit(BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM);
            fail[fails++] = p.jump_unless(BPF_JEQ, SOCK_STREAM);
            p.true_to(is_datagram, p.allow());
            break;
        }
        case argument_check::bytes_readable:
            p.load(argument_at(1));
            fail[fails++] = p.jump_unless(BPF_JEQ, FIONREAD);
            p.allow();
            break;
        case argument_check::not_executable:
            p.load(argument_at(2));
            fail[fails++] = p.jump_unless(BPF_JSET, PROT_EXEC);
            p.kill();  // JSET's "true": PROT_EXEC is set
            break;
        case argument_check::abort_of_self:
            p.load(argument_at(0));
            fail[fails++] = p.jump_unless(BPF_JEQ, own_pid);
            p.load(argument_at(2));
            fail[fails++] = p.jump_unless(BPF_JEQ, SIGABRT);
            p.allow();
            break;
    }
    const std::size_t verdict = check == argument_check::not_executable ? p.allow() : p.kill();
    for (std::size_t i = 0; i < fails; ++i) p.false_to(fail[i], verdict);
}

// Finds the call number in allowed_calls[first, last) by halves. Each leaf
// either allows at once (the kernel can then cache the verdict for that
// number) or checks the arguments.
void emit_search(filter_program& p, std::size_t first, std::size_t last, std::uint32_t own_pid) {
    if (last - first == 1) {
        const std::size_t jump =
            p.jump_unless(BPF_JEQ, static_cast<std::uint32_t>(allowed_calls[first].number));
        emit_argument_check(p, allowed_calls[first].check, own_pid);
        p.false_to(jump, p.kill());
        return;
    }
    const std::size_t middle = first + (last - first) / 2;
    const std::size_t jump = p.jump_unless(BPF_JGE, static_cast<std::uint32_t>(allowed_calls[middle].number));
    emit_search(p, middle, last, own_pid);
    p.false_to(jump, p.size);
    emit_search(p, first, middle, own_pid);
}

void emit_filter(filter_program& p, std::uint32_t own_pid) {
    // On install the kernel runs the filter once for every call number to
    // find those it may allow without running it, which here would cost
    // more than all the lookup's calls running it do: a first load of the
    // instruction pointer (ignored) ends that search at once.
    p.load(instruction_pointer_at);
    p.load(arch_at);
    const std::size_t native = p.jump_unless(BPF_JEQ, AUDIT_ARCH_X86_64);
    p.load(number_at);
    const std::size_t x32 = p.emit(BPF_JMP | BPF_JGE | BPF_K, x32_call_bit);
    emit_search(p, 0, std::size(allowed_calls), own_pid);
    const std::size_t kill = p.kill();
    p.false_to(native, kill);
    p.true_to(x32, kill);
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

int report_failure(const char* call) {
    const int error_number = errno;
    char error_text[1024];
    std::fprintf(stderr, "%s() failed: %d (%s)\n", call, error_number,
                 system_error_text(error_number, error_text, sizeof error_text));
    return status_lookup_failed;
}

}  // namespace

int confine_lookup() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return report_failure("prctl");
    restrict_with_landlock();

    filter_program program;
    emit_filter(program, static_cast<std::uint32_t>(getpid()));
    if (program.overflowed) {
        errno = E2BIG;
        return report_failure("seccomp");
    }
    const sock_fprog filter{static_cast<unsigned short>(program.size), program.code};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0) return status_ok;
    // No seccomp filters in this kernel, or an outer sandbox (valgrind, for
    // one) refuses them: there is nothing better to do than go on.
    if (errno == EINVAL || errno == ENOSYS) return status_ok;
    return report_failure("seccomp");
}
