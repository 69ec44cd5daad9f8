// SPDX-License-Identifier: MIT
// The confinement of "resolve-address": the helper runs its lookup with no
// new privileges and a seccomp filter; a process confined exactly as the
// helper is dies of SIGSYS on every call outside the list and cannot read
// or connect where Landlock does not let it; and a resolv.conf reached
// through links still names the server that the lookup asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "daemon_helper.h"
#include "support/harness.h"
#include "support/test_dns_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::dns_behaviour;
using test_support::test_dns_server;

constexpr bool helper_confines_itself = DAEMON_HELPER_CONFINED;

// The exit status, or 128 + the signal, of a child that confines itself as
// the helper does and then runs `attempt`; 100 if the confinement failed.
int confined_child(int (*attempt)()) {
    const pid_t child = fork();
    if (child == 0) {
        if (confine_lookup() != status_ok) _exit(100);
        _exit(attempt());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

char* const no_arguments[] = {const_cast<char*>("/bin/true"), nullptr};
char* const no_environment[] = {nullptr};

struct forbidden_call {
    const char* name;
    int (*attempt)();
};

void PrintTo(const forbidden_call& c, std::ostream* os) { *os << c.name; }

class confined_process : public ::testing::TestWithParam<forbidden_call> {};

TEST_P(confined_process, dies_of_sigsys) { EXPECT_EQ(confined_child(GetParam().attempt), 128 + SIGSYS); }

int open_with(int flags) { return static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/tmp", flags, 0600)); }
int socket_of(int domain, int type) { return static_cast<int>(syscall(SYS_socket, domain, type, 0)); }

INSTANTIATE_TEST_SUITE_P(
    filter, confined_process,
    ::testing::Values(
        forbidden_call{
            "execve",
            [] { return static_cast<int>(syscall(SYS_execve, "/bin/true", no_arguments, no_environment)); }},
        forbidden_call{"execveat",
                       [] {
                           return static_cast<int>(
                               syscall(SYS_execveat, AT_FDCWD, "/bin/true", no_arguments, no_environment, 0));
                       }},
        forbidden_call{"openat_for_writing", [] { return open_with(O_WRONLY); }},
        forbidden_call{"openat_for_reading_and_writing", [] { return open_with(O_RDWR); }},
        forbidden_call{"openat_creating", [] { return open_with(O_RDONLY | O_CREAT); }},
        forbidden_call{"openat_truncating", [] { return open_with(O_RDONLY | O_TRUNC); }},
        forbidden_call{"openat_tmpfile", [] { return open_with(O_TMPFILE & ~O_DIRECTORY); }},
        forbidden_call{"socket_unix", [] { return socket_of(AF_UNIX, SOCK_STREAM); }},
        forbidden_call{"socket_netlink", [] { return socket_of(AF_NETLINK, SOCK_RAW); }},
        forbidden_call{"socket_packet", [] { return socket_of(AF_PACKET, SOCK_DGRAM); }},
        forbidden_call{"socket_raw_inet", [] { return socket_of(AF_INET, SOCK_RAW); }},
        forbidden_call{"mprotect",
                       [] {
                           static char page[4096] __attribute__((aligned(4096)));
                           return static_cast<int>(syscall(SYS_mprotect, page, sizeof page, PROT_READ));
                       }},
        forbidden_call{"mmap_executable",
                       [] {
                           return static_cast<int>(syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC,
                                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != 0);
                       }},
        forbidden_call{"ptrace",
                       [] { return static_cast<int>(syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0)); }},
        forbidden_call{"kill_of_another_process",
                       [] { return static_cast<int>(syscall(SYS_kill, getppid(), 0)); }},
        forbidden_call{"tgkill_with_another_signal",
                       [] { return static_cast<int>(syscall(SYS_tgkill, getpid(), gettid(), SIGUSR1)); }},
        forbidden_call{"fork", [] { return static_cast<int>(syscall(SYS_fork)); }},
        forbidden_call{"clone3",
                       [] {
                           clone_args args{};
                           args.exit_signal = SIGCHLD;
                           return static_cast<int>(syscall(SYS_clone3, &args, sizeof args));
                       }},
        forbidden_call{"x32_call", [] { return static_cast<int>(syscall(0x40000000 | SYS_getpid)); }},
        forbidden_call{"write_to_another_descriptor",
                       [] { return static_cast<int>(syscall(SYS_write, 0, "x", 1)); }},
        forbidden_call{"ioctl_other_than_fionread",
                       [] {
                           int value = 0;
                           return static_cast<int>(syscall(SYS_ioctl, 0, FIONBIO, &value));
                       }}),
    [](const auto& row) { return std::string(row.param.name); });

// A sanitizer's runtime makes calls of its own, which the filter kills.
#define SKIP_WHEN_SANITIZED()                                                                 \
    do {                                                                                      \
        if (test_support::helper_is_sanitized()) GTEST_SKIP() << "the sanitizer's own calls"; \
    } while (false)

TEST(confined_process, still_writes_its_answer_and_can_abort) {
    SKIP_WHEN_SANITIZED();
    EXPECT_EQ(confined_child([] { return write(STDOUT_FILENO, "", 0) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(confined_child([]() -> int { abort(); }), 128 + SIGABRT);
    EXPECT_EQ(confined_child([] {
                  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                  int bytes = 0;
                  return fd >= 0 && ioctl(fd, FIONREAD, &bytes) == 0 ? 0 : 1;
              }),
              0);
}

long landlock_abi() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u); }

bool connect_to_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused_by_landlock =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EACCES;
    close(fd);
    return !refused_by_landlock;
}

TEST(confined_process, reads_only_the_lookups_files_and_connects_only_to_port_53) {
    REQUIRE_SANDBOX();  // the connections go to the sandbox's own loopback
    SKIP_WHEN_SANITIZED();
    if (landlock_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    EXPECT_EQ(confined_child([] {
                  const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0)
        << "/etc/passwd was readable";
    EXPECT_EQ(confined_child([] {
                  for (const char* path : {"/etc/nsswitch.conf", "/etc/host.conf", "/etc/resolv.conf"}) {
                      struct stat exists {};
                      if (stat(path, &exists) != 0) continue;
                      const int fd = open(path, O_RDONLY | O_CLOEXEC);
                      if (fd < 0) return 1;
                      close(fd);
                  }
                  return 0;
              }),
              0)
        << "a file of the lookup was not readable";
    if (landlock_abi() < 4) GTEST_SKIP() << "no Landlock network rules in this kernel (before 6.7)";
    EXPECT_EQ(confined_child([] { return connect_to_loopback(54) ? 1 : 0; }), 0) << "TCP to port 54 allowed";
    EXPECT_EQ(confined_child([] { return connect_to_loopback(53) ? 0 : 1; }), 0) << "TCP to port 53 refused";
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
