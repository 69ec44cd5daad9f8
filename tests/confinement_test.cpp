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

long landlock_abi() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u); }

struct forbidden_call {
    const char* name;
    long (*attempt)();
    int outcome;
    void (*before)() = nullptr;  // in the child, before it confines itself
    bool by_the_i386_entry = false;
};

void PrintTo(const forbidden_call& c, std::ostream* os) { *os << c.name; }

class confined_process : public ::testing::TestWithParam<forbidden_call> {};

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
                       descriptor_closed},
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
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_KILL_PROCESS); }}),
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
TEST(confinement, a_waiting_lookup_has_no_new_privileges_and_a_filter) {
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

}  // namespace
