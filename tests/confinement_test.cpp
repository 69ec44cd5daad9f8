// SPDX-License-Identifier: MIT
// The confinement of "resolve-address": the helper runs its lookup with no
// new privileges and a seccomp filter; a process confined exactly as the
// helper is cannot make a call outside the list (it fails with ENOSYS, or
// kills the process where it comes by another architecture's entry), keeps
// no descriptor its parent left open, opens no file and connects only where
// Landlock lets it; under outer filters that refuse or kill the layer's
// calls it goes on; and a resolv.conf reached through links still names the
// server that the lookup asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_helper.h"
#include "support/harness.h"
#include "support/test_dns_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::dns_behaviour;
using test_support::test_dns_server;

constexpr bool helper_confines_itself = DAEMON_HELPER_CONFINED;

// Descriptors a parent may leave open to the helper, which the confinement
// closes: a pipe's write end, a read-write file (on 3 as well, the number a
// parent's leftover most often has), a Unix socket.
constexpr int inherited_pipe = 7, inherited_file = 8, inherited_unix_socket = 9, lowest_inherited = 3;

// A process of the test's own that a confined child may try to signal.
pid_t bystander = -1;

void leave_descriptors_open() {
    const int file = open("/tmp", O_RDWR | O_TMPFILE, 0600);
    if (file >= 0 && ftruncate(file, 4096) == 0) {
        dup2(file, lowest_inherited);
        dup2(file, inherited_file);
    }
    int pipe_ends[2], sockets[2];
    if (pipe(pipe_ends) == 0) dup2(pipe_ends[1], inherited_pipe);
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sockets) == 0) dup2(sockets[0], inherited_unix_socket);
    // Standard input open, as a parent leaves it.
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) open("/dev/null", O_RDONLY);
}

// A seccomp filter of the kind an outer sandbox installs: `verdict` for
// the calls listed, every other call allowed.
void install_outer_filter(std::initializer_list<int> calls, std::uint32_t verdict) {
    std::vector<sock_filter> code{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const int call : calls) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, verdict));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        _exit(101);
}

// The outcome of `attempt` in a child that confines itself as the helper
// does (after `before`, if given): 0 if the call went through, its errno if
// it failed, 128 + the signal if it killed the child; 100 if the
// confinement failed.
int confined_child(long (*attempt)(), void (*before)() = nullptr) {
    const pid_t child = fork();
    if (child == 0) {
        leave_descriptors_open();
        if (before != nullptr) before();
        if (confine_lookup() != status_ok) _exit(100);
        errno = 0;
        const long result = attempt();
        _exit(result == -1 ? errno : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

char* const no_arguments[] = {const_cast<char*>("/bin/true"), nullptr};
char* const no_environment[] = {nullptr};

constexpr int went_through = 0;
constexpr int refused = ENOSYS;  // what the filter answers a call it does not allow
constexpr int killed = 128 + SIGSYS;
constexpr int descriptor_closed = EBADF;
constexpr int refused_by_landlock = -1;      // EACCES where the kernel has Landlock, else went_through
constexpr int refused_by_signal_scope = -2;  // EPERM where Landlock scopes signals (ABI 6), else skipped
constexpr int failed_closed = 100;           // the confinement failed: the lookup does not run

long landlock_abi() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u); }

struct forbidden_call {
    const char* name;
    long (*attempt)();
    int outcome;
    void (*before)() = nullptr;  // in the child, before it confines itself
    bool by_the_i386_entry = false;
    bool needs_a_capability = false;  // the helper drops what it holds: a process with none calls no capset
};

void PrintTo(const forbidden_call& c, std::ostream* os) { *os << c.name; }

class confined_process : public ::testing::TestWithParam<forbidden_call> {};

bool holds_a_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, sets) != 0) return false;
    return std::ranges::any_of(sets, [](const auto& set) {
        return set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
    });
}

// getpid by the i386 entry point (20 there), in a child: a kernel without
// ia32 emulation faults on it.
bool i386_entry_works() {
    const pid_t child = fork();
    if (child == 0) {
        long result = 20;
        asm volatile("int $0x80" : "+a"(result) : : "memory");
        _exit(result == getpid() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_P(confined_process, cannot_make_the_call) {
    // The sanitizer's runtime makes calls of its own at exit, which the
    // filter refuses.
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "the sanitizer's own calls";
    if (GetParam().by_the_i386_entry && !i386_entry_works())
        GTEST_SKIP() << "this kernel has no i386 entry (ia32 emulation)";
    if (GetParam().needs_a_capability && !holds_a_capability())
        GTEST_SKIP() << "this process holds no capability for the helper to drop";
    bystander = fork();
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    if (GetParam().outcome == refused_by_signal_scope && landlock_abi() < 6)
        GTEST_SKIP() << "no Landlock signal scope in this kernel (before 6.12)";
    const int outcome = GetParam().outcome == refused_by_signal_scope ? EPERM
                        : GetParam().outcome != refused_by_landlock   ? GetParam().outcome
                        : landlock_abi() >= 1                         ? EACCES
                                                                      : went_through;
    EXPECT_EQ(confined_child(GetParam().attempt, GetParam().before), outcome);
    kill(bystander, SIGKILL);
    int status = 0;
    waitpid(bystander, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the bystander was signalled";
}

long open_with(int flags) { return syscall(SYS_openat, AT_FDCWD, "/tmp", flags, 0600); }
long socket_of(int domain, int type, int protocol = 0) { return syscall(SYS_socket, domain, type, protocol); }

// execve("/bin/true") by the i386 entry point, whose call numbers are not
// x86_64's: 11 is execve there, and munmap (allowed) here.
long i386_execve() {
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return -1;
    char* path = static_cast<char*>(low);
    std::memcpy(path, "/bin/true", sizeof "/bin/true");
    auto* vectors = reinterpret_cast<std::uint32_t*>(path + 16);  // argv {path, NULL}, envp {NULL}
    vectors[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(path));
    vectors[1] = 0;
    long result = 11;
    asm volatile("int $0x80"
                 : "+a"(result)
                 : "b"(reinterpret_cast<std::uintptr_t>(path)),
                   "c"(reinterpret_cast<std::uintptr_t>(vectors)),
                   "d"(reinterpret_cast<std::uintptr_t>(vectors + 1))
                 : "memory");
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

long exec_true() { return syscall(SYS_execve, "/bin/true", no_arguments, no_environment); }

INSTANTIATE_TEST_SUITE_P(
    filter, confined_process,
    ::testing::Values(
        forbidden_call{"execve", exec_true, refused},
        forbidden_call{
            "execveat",
            [] { return syscall(SYS_execveat, AT_FDCWD, "/bin/true", no_arguments, no_environment, 0); },
            refused},
        forbidden_call{"openat_for_reading",
                       [] { return syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY); }, refused},
        forbidden_call{"open_for_reading", [] { return syscall(SYS_open, "/etc/resolv.conf", O_RDONLY); },
                       refused},
        forbidden_call{"stat_of_a_file",
                       [] {
                           struct stat metadata {};
                           return syscall(SYS_newfstatat, AT_FDCWD, "/etc/shadow", &metadata, 0);
                       },
                       refused},
        forbidden_call{"openat_for_writing", [] { return open_with(O_WRONLY); }, refused},
        forbidden_call{"openat_tmpfile", [] { return open_with(O_TMPFILE & ~O_DIRECTORY); }, refused},
        forbidden_call{"socket_unix", [] { return socket_of(AF_UNIX, SOCK_STREAM); }, refused},
        forbidden_call{"socket_netlink", [] { return socket_of(AF_NETLINK, SOCK_RAW); }, refused},
        forbidden_call{"socket_packet", [] { return socket_of(AF_PACKET, SOCK_DGRAM); }, refused},
        forbidden_call{"socket_raw_inet", [] { return socket_of(AF_INET, SOCK_RAW); }, refused},
        forbidden_call{"socket_mptcp", [] { return socket_of(AF_INET, SOCK_STREAM, IPPROTO_MPTCP); },
                       refused},
        forbidden_call{"socket_udp_of_another_protocol",
                       [] { return socket_of(AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE); }, refused},
        forbidden_call{"mprotect",
                       [] {
                           static char page[4096] __attribute__((aligned(4096)));
                           return syscall(SYS_mprotect, page, sizeof page, PROT_READ);
                       },
                       refused},
        forbidden_call{"mmap_executable",
                       [] {
                           return syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == -1
                                      ? -1L
                                      : 0L;
                       },
                       refused},
        forbidden_call{"ptrace", [] { return syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0); }, refused},
        forbidden_call{"kill_of_another_process", [] { return syscall(SYS_kill, bystander, SIGKILL); },
                       refused},
        forbidden_call{"tgkill_with_another_signal",
                       [] { return syscall(SYS_tgkill, getpid(), gettid(), SIGUSR1); }, refused},
        forbidden_call{"tgkill_of_another_process",
                       [] { return syscall(SYS_tgkill, bystander, bystander, SIGABRT); }, refused},
        forbidden_call{"fork", [] { return syscall(SYS_fork); }, refused},
        forbidden_call{"clone3",
                       [] {
                           clone_args args{};
                           args.exit_signal = SIGCHLD;
                           return syscall(SYS_clone3, &args, sizeof args);
                       },
                       refused},
        forbidden_call{"write_to_another_descriptor", [] { return syscall(SYS_write, 0, "x", 1); }, refused},
        forbidden_call{"writev_to_standard_input",
                       [] {
                           iovec byte{const_cast<char*>("x"), 1};
                           return syscall(SYS_writev, STDIN_FILENO, &byte, 1);
                       },
                       refused},
        forbidden_call{"ioctl_other_than_the_lookups",
                       [] {
                           int value = 0;
                           return syscall(SYS_ioctl, 0, FIONBIO, &value);
                       },
                       refused},
        forbidden_call{"writev_to_inherited_descriptor_3",
                       [] {
                           iovec byte{const_cast<char*>("x"), 1};
                           return syscall(SYS_writev, lowest_inherited, &byte, 1);
                       },
                       descriptor_closed},
        forbidden_call{"writev_to_an_inherited_pipe",
                       [] {
                           iovec byte{const_cast<char*>("x"), 1};
                           return syscall(SYS_writev, inherited_pipe, &byte, 1);
                       },
                       descriptor_closed},
        forbidden_call{"mmap_shared_of_an_inherited_file",
                       [] {
                           return syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
                                          inherited_file, 0) == -1
                                      ? -1L
                                      : 0L;
                       },
                       refused},  // no shared mapping at all; and the descriptor is closed
        forbidden_call{"connect_of_an_inherited_unix_socket",
                       [] {
                           sockaddr_un journal{};
                           journal.sun_family = AF_UNIX;
                           constexpr char path[] = "/run/systemd/journal/socket";
                           std::memcpy(journal.sun_path, path, sizeof path);
                           return syscall(SYS_connect, inherited_unix_socket, &journal, sizeof journal);
                       },
                       descriptor_closed},
        forbidden_call{"x32_call", [] { return syscall(0x40000000 | SYS_getpid); }, killed},
        forbidden_call{"i386_call", i386_execve, killed, nullptr, true},
        // Outer sandboxes: a refusal of the filter, whatever its errno,
        // leaves Landlock's layer alone; a filter that kills on the layer's
        // calls leaves the lookup to run under the outer sandbox alone (here:
        // free to exec).
        forbidden_call{"exec_where_seccomp_answers_einval", exec_true, refused_by_landlock,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | EINVAL); }},
        forbidden_call{"exec_where_seccomp_answers_eperm", exec_true, refused_by_landlock,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | EPERM); }},
        forbidden_call{"kill_of_another_process_where_seccomp_answers_eperm",
                       [] { return syscall(SYS_kill, bystander, SIGTERM); }, refused_by_signal_scope,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | EPERM); }},
        forbidden_call{"exec_where_the_layers_calls_kill", exec_true, went_through,
                       [] {
                           install_outer_filter({SYS_seccomp, SYS_landlock_create_ruleset,
                                                 SYS_landlock_add_rule, SYS_landlock_restrict_self},
                                                SECCOMP_RET_KILL_PROCESS);
                       }},
        forbidden_call{"exec_where_only_landlock_kills", exec_true, refused,
                       [] {
                           install_outer_filter({SYS_landlock_create_ruleset, SYS_landlock_add_rule,
                                                 SYS_landlock_restrict_self},
                                                SECCOMP_RET_KILL_PROCESS);
                       }},
        forbidden_call{"exec_where_seccomp_kills", exec_true, went_through,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_KILL_PROCESS); }},
        // A refused clone leaves the probe to the outer sandbox too; but any
        // failure that is not a refusal ends the request: it never runs with
        // less than the layer it says it has.
        forbidden_call{"exec_where_clone_answers_eperm", exec_true, went_through,
                       [] { install_outer_filter({SYS_clone}, SECCOMP_RET_ERRNO | EPERM); }},
        forbidden_call{"nothing_where_clone_answers_eagain", exec_true, failed_closed,
                       [] { install_outer_filter({SYS_clone}, SECCOMP_RET_ERRNO | EAGAIN); }},
        forbidden_call{"nothing_where_seccomp_answers_enomem", exec_true, failed_closed,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | ENOMEM); }},
        forbidden_call{
            "nothing_where_landlock_answers_enomem", exec_true, failed_closed,
            [] { install_outer_filter({SYS_landlock_create_ruleset}, SECCOMP_RET_ERRNO | ENOMEM); }},
        forbidden_call{"nothing_where_capset_answers_enomem", exec_true, failed_closed,
                       [] { install_outer_filter({SYS_capset}, SECCOMP_RET_ERRNO | ENOMEM); }, false, true},
        forbidden_call{"nothing_where_pipe2_answers_emfile", exec_true, failed_closed,
                       [] {
                           close(STDERR_FILENO);
                           install_outer_filter({SYS_pipe2}, SECCOMP_RET_ERRNO | EMFILE);
                       }}),
    [](const auto& row) { return std::string(row.param.name); });

// A sanitizer's runtime makes calls of its own, which the filter refuses.
#define SKIP_WHEN_SANITIZED()                                                                 \
    do {                                                                                      \
        if (test_support::helper_is_sanitized()) GTEST_SKIP() << "the sanitizer's own calls"; \
    } while (false)

TEST(confined_process, still_writes_its_answer_and_can_abort) {
    SKIP_WHEN_SANITIZED();
    EXPECT_EQ(confined_child([] { return write(STDOUT_FILENO, "", 0) == 0 ? 0L : -1L; }), 0);
    EXPECT_EQ(confined_child([]() -> long { abort(); }), 128 + SIGABRT);
    EXPECT_EQ(confined_child([] {
                  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                  int bytes = 0;
                  return fd >= 0 && ioctl(fd, FIONREAD, &bytes) == 0 ? 0L : -1L;
              }),
              0);
}

long connect_to_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Landlock alone, as where an outer sandbox refuses seccomp filters: no file
// opens, TCP connects to port 53 alone.
void refuse_seccomp_filters() { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | EPERM); }

TEST(confined_process, under_landlock_alone_opens_no_file_and_connects_only_to_port_53) {
    REQUIRE_SANDBOX();  // the connections go to the sandbox's own loopback
    SKIP_WHEN_SANITIZED();
    if (landlock_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    for (const auto attempt :
         {+[] { return static_cast<long>(open("/etc/passwd", O_RDONLY | O_CLOEXEC)); },
          +[] { return static_cast<long>(open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC)); },
          +[] { return static_cast<long>(open("/tmp", O_RDONLY | O_DIRECTORY)); }}) {
        EXPECT_EQ(confined_child(attempt, refuse_seccomp_filters), EACCES);
    }
    if (landlock_abi() < 4) GTEST_SKIP() << "no Landlock network rules in this kernel (before 6.7)";
    test_dns_server server(dns_behaviour::answer, {"any", "example"});
    EXPECT_EQ(confined_child([] { return connect_to_loopback(54); }, refuse_seccomp_filters), EACCES);
    EXPECT_EQ(confined_child([] { return connect_to_loopback(53); }, refuse_seccomp_filters), went_through);
}

// While its lookup waits for a slow server, the helper shows its confinement.
TEST(confinement, a_waiting_lookup_has_no_new_privileges_no_capabilities_and_a_filter) {
    REQUIRE_SANDBOX();
    if (!helper_confines_itself) GTEST_SKIP() << "this build's helper is not confined";
    if (test_support::helper_is_wrapped()) GTEST_SKIP() << "a wrapper refuses seccomp filters";
    test_dns_server server(dns_behaviour::answer, {"slow", "example"}, 500ms);
    ASSERT_TRUE(server.running());
    daemon_helper::helper_request request(test_support::helper_command(),
                                          daemon_helper::request_input({"resolve-address", "192.0.2.1"}));
    for (int attempt = 0; attempt < 5000 && server.udp_queries() == 0; ++attempt)
        std::this_thread::sleep_for(1ms);
    const std::string status = test_support::read_file("/proc/" + std::to_string(request.pid()) + "/status");
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    // Not a capability left, whoever started it (root, here).
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_NE(status.find(std::string("\n") + set + ":\t0000000000000000\n"), std::string::npos)
            << status;
    const auto result = daemon_helper::run_to_end(request);
    EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
    EXPECT_EQ(result.output, "slow.example");
}

// /etc/resolv.conf as many systems have it: a link to a link to the file,
// which names a server other than 127.0.0.1. A Landlock rule made for the
// link instead of the file would leave the file unreadable, and the C
// library would then ask 127.0.0.1, where nothing listens.
TEST(confinement, resolv_conf_behind_two_links_still_names_the_server) {
    REQUIRE_SANDBOX();
    const std::string folder = test_support::sandbox_folder() + "/linked";
    const std::string real = folder + "/real", etc = folder + "/etc", run = folder + "/run";
    for (const std::string& path : {folder, real, etc, run}) ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(mount("/etc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
    DIR* entries = opendir(real.c_str());
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "resolv.conf") continue;
        const std::string target = real + "/" += name, link = etc + "/" += name;
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << name;
    }
    closedir(entries);
    test_support::write_file(run + "/resolv.conf", "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n");
    ASSERT_EQ(symlink((run + "/resolv.conf").c_str(), (run + "/resolv.link").c_str()), 0);
    ASSERT_EQ(symlink((run + "/resolv.link").c_str(), (etc + "/resolv.conf").c_str()), 0);
    ASSERT_EQ(mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    test_dns_server server(dns_behaviour::answer, {"linked", "example"}, 0ms, 0x7f000002);
    ASSERT_TRUE(server.running());
    const auto result = test_support::run_tokens({"resolve-address", "192.0.2.1"});
    umount2("/etc", MNT_DETACH);
    umount2(real.c_str(), MNT_DETACH);
    EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
    EXPECT_EQ(result.output, "linked.example");
    EXPECT_EQ(server.udp_queries(), 1);
}

// ---- attempts from inside the helper's own lookup --------------------------
// The helper's test build (tests/tools/lookup_attempt.cpp) makes one attempt
// in place of its lookup, after it has confined itself, and answers its
// outcome: "0" where the call went through, else the errno. Each row runs
// the confined build and the same built unconfined, as the test's process
// is (real root in the sandbox), with standard input as a parent may make
// it. The packet-filter rows change only the sandbox's own network namespace.

enum class request_input {
    writable_file,    // an in-memory file opened read-write, not sealed
    stream_socket,    // one end of a socketpair, the request written and shut down
    datagram_socket,  // one end of a datagram socketpair: the request, then an empty datagram
};

enum class outer_layer {
    none,
    seccomp_refused,  // an outer filter answers seccomp() with EPERM: the other layers alone
};

struct lookup_attempt {
    const char* name;
    const char* attempt;
    const char* confined;
    const char* unconfined;
    request_input input = request_input::writable_file;
    outer_layer outer = outer_layer::none;
    bool as_root = false;  // the unconfined outcome is root's
    bool sigabrt_ignored = false;
};

void PrintTo(const lookup_attempt& row, std::ostream* os) { *os << row.name; }

constexpr const char* went_through_text = "0";
constexpr const char* no_capabilities = "effective 0 permitted 0 inheritable 0 ambient 0";
constexpr const char* own_capabilities = "own";  // the sets of this test's process
constexpr const char* killed_by_sigabrt = "killed by signal 6";

// This process's capability sets, as the attempt prints them.
std::string capabilities_of_this_process() {
    const std::string status = test_support::read_file("/proc/self/status");
    const auto field = [&status](const char* name) {
        const std::size_t at = status.find(std::string("\n") + name + ":\t");
        return at == std::string::npos ? 0ULL
                                       : std::stoull(status.substr(at + std::strlen(name) + 3), nullptr, 16);
    };
    char text[160];
    std::snprintf(text, sizeof text, "effective %llx permitted %llx inheritable %llx ambient %d",
                  field("CapEff"), field("CapPrm"), field("CapInh"), __builtin_popcountll(field("CapAmb")));
    return text;
}

// A row's outcome as the attempt answers it: "refused" is the filter's
// ENOSYS, "eperm" the kernel's refusal to a process without the capability,
// "einval" its EINVAL.
std::string expected(const char* outcome) {
    std::string word = outcome;
    if (word == "refused") return std::to_string(ENOSYS);
    if (word == "eperm") return std::to_string(EPERM);
    if (word == "einval") return std::to_string(EINVAL);
    if (word == own_capabilities) return capabilities_of_this_process();
    return word;
}

// The outcome of the row's attempt in `binary`.
std::string run_attempt(const char* binary, const lookup_attempt& row, const std::string& socket_path) {
    static constexpr char request[] =
        "resolve-address\0"
        "192.0.2.1";
    const std::string_view bytes(request, sizeof request);
    int input = -1, daemon_end = -1;
    if (row.input == request_input::writable_file) {
        input = memfd_create("request", MFD_CLOEXEC);
        if (input < 0 || pwrite(input, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return "no request file";
    } else {
        int ends[2];
        const int type = row.input == request_input::stream_socket ? SOCK_STREAM : SOCK_DGRAM;
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return "no socketpair";
        input = ends[0];
        daemon_end = ends[1];
        if (send(daemon_end, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return "request not sent";
        // A datagram socket has no end of input: an empty datagram reads as one.
        if (type == SOCK_STREAM ? shutdown(daemon_end, SHUT_WR) != 0 : send(daemon_end, "", 0, 0) != 0)
            return "request not ended";
    }
    const int output = memfd_create("output", MFD_CLOEXEC),
              diagnostics = memfd_create("diagnostics", MFD_CLOEXEC);
    std::string attempt = std::string("DAEMON_HELPER_ATTEMPT=") + row.attempt;
    std::string path = "DAEMON_HELPER_ATTEMPT_PATH=" + socket_path;
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
            dup2(diagnostics, STDERR_FILENO) < 0)
            _exit(102);
        if (row.sigabrt_ignored) signal(SIGABRT, SIG_IGN);
        if (row.outer == outer_layer::seccomp_refused) refuse_seccomp_filters();
        char* const arguments[] = {const_cast<char*>(binary), nullptr};
        char* const environment[] = {attempt.data(), path.data(), nullptr};
        execve(binary, arguments, environment);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const auto contents = [](int fd) {
        std::string all(4096, '\0');
        const ssize_t got = pread(fd, all.data(), all.size(), 0);
        all.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return all;
    };
    std::string outcome = WIFSIGNALED(status)        ? "killed by signal " + std::to_string(WTERMSIG(status))
                          : WEXITSTATUS(status) == 0 ? contents(output)
                                                     : "status " + std::to_string(WEXITSTATUS(status)) +
                                                           ": " + contents(diagnostics);
    for (const int fd : {input, daemon_end, output, diagnostics})
        if (fd >= 0) close(fd);
    return outcome;
}

class confined_lookup : public ::testing::TestWithParam<lookup_attempt> {};

TEST_P(confined_lookup, cannot_do_what_an_unconfined_one_can) {
    REQUIRE_SANDBOX();  // the sandbox's own network namespace
    SKIP_WHEN_SANITIZED();
    if (!helper_confines_itself) GTEST_SKIP() << "this build's helper is not confined";
    const lookup_attempt& row = GetParam();
    if (row.as_root && geteuid() != 0) GTEST_SKIP() << "not root";
    // A bound datagram socket, which the attempts on a datagram standard input aim at.
    const std::string socket_path = test_support::sandbox_folder() + "/listener";
    unlink(socket_path.c_str());
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    EXPECT_EQ(run_attempt(DAEMON_HELPER_ATTEMPT_UNCONFINED_BINARY, row, socket_path),
              expected(row.unconfined))
        << "unconfined";
    EXPECT_EQ(run_attempt(DAEMON_HELPER_ATTEMPT_BINARY, row, socket_path), expected(row.confined))
        << "confined";
    close(listener);
}

const lookup_attempt attempt_rows[] = {
    // Root's capabilities: refused by the filter, and gone where an outer
    // sandbox refuses the filter ("einval": the table reached, and found
    // empty).
    {.name = "replace_a_packet_filter_table",
     .attempt = "setsockopt_ipt_replace",
     .confined = "refused",
     .unconfined = "einval",
     .as_root = true},
    {.name = "replace_a_packet_filter_table_without_the_filter",
     .attempt = "setsockopt_ipt_replace",
     .confined = "eperm",
     .unconfined = "einval",
     .outer = outer_layer::seccomp_refused,
     .as_root = true},
    {.name = "mark_a_socket",
     .attempt = "setsockopt_so_mark",
     .confined = "refused",
     .unconfined = went_through_text,
     .as_root = true},
    {.name = "mark_a_socket_without_the_filter",
     .attempt = "setsockopt_so_mark",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::seccomp_refused,
     .as_root = true},
    {.name = "bind_a_socket_to_a_device",
     .attempt = "setsockopt_bindtodevice",
     .confined = "refused",
     .unconfined = went_through_text,
     .as_root = true},
    {.name = "bind_a_socket_to_a_device_without_the_filter",
     .attempt = "setsockopt_bindtodevice",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::seccomp_refused,
     .as_root = true},
    {.name = "capabilities_without_the_filter",
     .attempt = "capabilities",
     .confined = no_capabilities,
     .unconfined = own_capabilities,
     .outer = outer_layer::seccomp_refused,
     .as_root = true},
    // The probe, run under any outer filter, leaves the helper dumpable
    // again (gdb, core files of the lookup itself).
    {.name = "dumpable_after_the_probe",
     .attempt = "dumpable",
     .confined = "dumpable 1",
     .unconfined = "dumpable 1",
     .outer = outer_layer::seccomp_refused},
    // The lookup's own option still passes.
    {.name = "ip_recverr_on_its_own_socket",
     .attempt = "setsockopt_ip_recverr",
     .confined = went_through_text,
     .unconfined = went_through_text},
    // Standard input as the parent made it.
    {.name = "sendto_a_stream_socket_on_stdin",
     .attempt = "sendto_stdin",
     .confined = "refused",
     .unconfined = went_through_text,
     .input = request_input::stream_socket},
    {.name = "sendmsg_a_stream_socket_on_stdin",
     .attempt = "sendmsg_stdin",
     .confined = "refused",
     .unconfined = went_through_text,
     .input = request_input::stream_socket},
    {.name = "sendmmsg_a_stream_socket_on_stdin",
     .attempt = "sendmmsg_stdin",
     .confined = "refused",
     .unconfined = went_through_text,
     .input = request_input::stream_socket},
    {.name = "connect_a_datagram_socket_on_stdin",
     .attempt = "connect_stdin",
     .confined = "refused",
     .unconfined = went_through_text,
     .input = request_input::datagram_socket},
    {.name = "sendto_a_path_from_a_datagram_socket_on_stdin",
     .attempt = "sendto_stdin_path",
     .confined = "refused",
     .unconfined = went_through_text,
     .input = request_input::datagram_socket},
    {.name = "map_a_writable_file_on_stdin_shared",
     .attempt = "mmap_shared_stdin",
     .confined = "refused",
     .unconfined = went_through_text},
    {.name = "pwrite_a_writable_file_on_stdin",
     .attempt = "pwrite_stdin",
     .confined = "refused",
     .unconfined = went_through_text},
    {.name = "ftruncate_a_writable_file_on_stdin",
     .attempt = "ftruncate_stdin",
     .confined = "refused",
     .unconfined = went_through_text},
    {.name = "fallocate_a_writable_file_on_stdin",
     .attempt = "fallocate_stdin",
     .confined = "refused",
     .unconfined = went_through_text},
    // Standard output (here a read-write file) is written, never read.
    {.name = "read_standard_output",
     .attempt = "read_stdout",
     .confined = "refused",
     .unconfined = went_through_text},
    // abort() as unconfined, with SIGABRT ignored by the parent.
    {.name = "abort_with_sigabrt_ignored",
     .attempt = "abort",
     .confined = killed_by_sigabrt,
     .unconfined = killed_by_sigabrt,
     .sigabrt_ignored = true},
};

INSTANTIATE_TEST_SUITE_P(attempts, confined_lookup, ::testing::ValuesIn(attempt_rows),
                         [](const auto& row) { return std::string(row.param.name); });

// The client hands its request over as a sealed in-memory file: even a
// helper without any confinement cannot change what the daemon wrote.
TEST(client_request_file, cannot_be_changed_by_the_helper) {
    SKIP_WHEN_SANITIZED();
    for (const char* attempt : {"mmap_shared_stdin", "pwrite_stdin", "ftruncate_stdin", "fallocate_stdin"}) {
        const daemon_helper::helper_command command{
            DAEMON_HELPER_ATTEMPT_UNCONFINED_BINARY, {}, {std::string("DAEMON_HELPER_ATTEMPT=") + attempt}};
        const auto result = test_support::run_tokens({"resolve-address", "192.0.2.1"}, command);
        EXPECT_EQ(result.exit_status, 0) << attempt << ": " << result.diagnostics;
        EXPECT_EQ(result.output, std::to_string(EPERM)) << attempt;
    }
}

}  // namespace
