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
#include <grp.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_helper.h"
#include "id_calls.h"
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
    // What the row needs of this process: the helper drops only the
    // capabilities it holds (with none it calls no capset), and leaves uid 0
    // only where it has it (else it calls no setgroups or setresuid).
    enum { anything, a_capability, root } needs = anything;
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

#ifdef __x86_64__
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
#else
bool i386_entry_works() { return false; }  // no row of another build asks
#endif

TEST_P(confined_process, cannot_make_the_call) {
    // The sanitizer's runtime makes calls of its own at exit, which the
    // filter refuses.
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "the sanitizer's own calls";
    if (GetParam().by_the_i386_entry && !i386_entry_works())
        GTEST_SKIP() << "this kernel has no i386 entry (ia32 emulation)";
    if (GetParam().needs == forbidden_call::a_capability && !holds_a_capability())
        GTEST_SKIP() << "this process holds no capability for the helper to drop";
    if (GetParam().needs == forbidden_call::root && geteuid() != 0)
        GTEST_SKIP() << "the helper leaves uid 0 only where it has it, and this process has not";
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

#ifdef __x86_64__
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
#endif

long exec_true() { return syscall(SYS_execve, "/bin/true", no_arguments, no_environment); }

// By this architecture's numbers: 32-bit ones stat with fstatat64, and map
// with mmap2 (the C library's mmap).
long stat_of_a_file() {
    struct stat metadata {};
#ifdef SYS_newfstatat
    return syscall(SYS_newfstatat, AT_FDCWD, "/etc/shadow", &metadata, 0);
#else
    return syscall(SYS_fstatat64, AT_FDCWD, "/etc/shadow", &metadata, 0);
#endif
}
long map(int protection, int flags, int fd) {
    return mmap(nullptr, 4096, protection, flags, fd, 0) == MAP_FAILED ? -1L : 0L;
}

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
        forbidden_call{"stat_of_a_file", stat_of_a_file, refused},
        forbidden_call{"openat_for_writing", [] { return open_with(O_WRONLY); }, refused},
        forbidden_call{"openat_tmpfile", [] { return open_with(O_TMPFILE & ~O_DIRECTORY); }, refused},
        forbidden_call{"socket_unix", [] { return socket_of(AF_UNIX, SOCK_STREAM); }, refused},
        // By the C library, which makes them by socketcall on i386.
        forbidden_call{"socket_unix_by_the_c_library",
                       [] { return static_cast<long>(socket(AF_UNIX, SOCK_STREAM, 0)); }, refused},
        forbidden_call{"socket_netlink_by_the_c_library",
                       [] { return static_cast<long>(socket(AF_NETLINK, SOCK_RAW, 0)); }, refused},
        forbidden_call{"sendto_standard_input_by_the_c_library",
                       [] { return static_cast<long>(sendto(STDIN_FILENO, "x", 1, 0, nullptr, 0)); },
                       refused},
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
                       [] { return map(PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1); }, refused},
        forbidden_call{"ptrace", [] { return syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0); }, refused},
        forbidden_call{"kill_of_another_process", [] { return syscall(SYS_kill, bystander, SIGKILL); },
                       refused},
        forbidden_call{"tgkill_with_another_signal",
                       [] { return syscall(SYS_tgkill, getpid(), gettid(), SIGUSR1); }, refused},
        forbidden_call{"tgkill_of_another_process",
                       [] { return syscall(SYS_tgkill, bystander, bystander, SIGABRT); }, refused},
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
                       [] { return map(PROT_READ | PROT_WRITE, MAP_SHARED, inherited_file); },
                       refused},  // no shared mapping at all; and the descriptor is closed
        // Every type of mapping but MAP_PRIVATE, of memory alone too.
        forbidden_call{"mmap_shared_anonymous",
                       [] { return map(PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1); }, refused},
        forbidden_call{"mmap_shared_validate_anonymous",
                       [] { return map(PROT_READ | PROT_WRITE, MAP_SHARED_VALIDATE | MAP_ANONYMOUS, -1); },
                       refused},
        forbidden_call{"connect_of_an_inherited_unix_socket",
                       [] {
                           sockaddr_un journal{};
                           journal.sun_family = AF_UNIX;
                           constexpr char path[] = "/run/systemd/journal/socket";
                           std::memcpy(journal.sun_path, path, sizeof path);
                           return syscall(SYS_connect, inherited_unix_socket, &journal, sizeof journal);
                       },
                       descriptor_closed},
        // Outer sandboxes: a refusal of the filter, whatever its errno,
        // leaves Landlock's layer alone; a filter that kills on the layer's
        // calls leaves the lookup to run under the outer sandbox alone (here:
        // free to exec).
        forbidden_call{"exec_where_seccomp_answers_einval", exec_true, refused_by_landlock,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | EINVAL); }},
        forbidden_call{"exec_where_seccomp_answers_eperm", exec_true, refused_by_landlock,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_ERRNO | EPERM); }},
        // Root kept (setresuid refused), so that only Landlock's scope stands
        // between the child and the bystander.
        forbidden_call{"kill_of_another_process_where_seccomp_answers_eperm",
                       [] { return syscall(SYS_kill, bystander, SIGTERM); }, refused_by_signal_scope,
                       [] {
                           install_outer_filter({SYS_seccomp, set_user_ids_call}, SECCOMP_RET_ERRNO | EPERM);
                       }},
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
        forbidden_call{"exec_where_seccomp_kills", exec_true, refused_by_landlock,
                       [] { install_outer_filter({SYS_seccomp}, SECCOMP_RET_KILL_PROCESS); }},
        // No new privileges refused (the outer sandbox has set them): the
        // rest still applies.
        forbidden_call{"kill_of_another_process_where_prctl_answers_eperm",
                       [] { return syscall(SYS_kill, bystander, SIGKILL); }, refused,
                       [] { install_outer_filter({SYS_prctl}, SECCOMP_RET_ERRNO | EPERM); }},
        // Leaving root: refused, the other layers still apply; failed for
        // another reason, the lookup does not run.
        forbidden_call{"exec_where_setresuid_answers_eperm", exec_true, refused,
                       [] { install_outer_filter({set_user_ids_call}, SECCOMP_RET_ERRNO | EPERM); }},
        forbidden_call{
            "exec_where_setgroups_and_setresgid_kill", exec_true, refused,
            [] {
                install_outer_filter({set_groups_call, set_group_ids_call}, SECCOMP_RET_KILL_PROCESS);
            }},
        forbidden_call{"nothing_where_setgroups_answers_enomem", exec_true, failed_closed,
                       [] { install_outer_filter({set_groups_call}, SECCOMP_RET_ERRNO | ENOMEM); }, false,
                       forbidden_call::root},
        forbidden_call{"nothing_where_setresuid_answers_eagain", exec_true, failed_closed,
                       [] { install_outer_filter({set_user_ids_call}, SECCOMP_RET_ERRNO | EAGAIN); }, false,
                       forbidden_call::root},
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
        // Root kept, so that capabilities are still held when capset comes.
        forbidden_call{"nothing_where_capset_answers_enomem", exec_true, failed_closed,
                       [] {
                           install_outer_filter({set_user_ids_call}, SECCOMP_RET_ERRNO | EPERM);
                           install_outer_filter({SYS_capset}, SECCOMP_RET_ERRNO | ENOMEM);
                       },
                       false, forbidden_call::a_capability},
        forbidden_call{"nothing_where_pipe2_answers_emfile", exec_true, failed_closed,
                       [] {
                           close(STDERR_FILENO);
                           install_outer_filter({SYS_pipe2}, SECCOMP_RET_ERRNO | EMFILE);
                       }}),
    [](const auto& row) { return std::string(row.param.name); });

// Calls that only some architectures have.
#ifdef __x86_64__
INSTANTIATE_TEST_SUITE_P(
    x86_64_entries, confined_process,
    ::testing::Values(forbidden_call{"x32_call", [] { return syscall(0x40000000 | SYS_getpid); }, killed},
                      forbidden_call{"i386_call", i386_execve, killed, nullptr, true}),
    [](const auto& row) { return std::string(row.param.name); });
#endif
#if defined(SYS_open) && defined(SYS_fork)
INSTANTIATE_TEST_SUITE_P(
    older_calls, confined_process,
    ::testing::Values(forbidden_call{"open_for_reading",
                                     [] { return syscall(SYS_open, "/etc/resolv.conf", O_RDONLY); }, refused},
                      forbidden_call{"fork", [] { return syscall(SYS_fork); }, refused}),
    [](const auto& row) { return std::string(row.param.name); });
#endif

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
    udp_socket,       // a UDP socket connected to the daemon's over loopback, as a datagram socket
    tcp_socket,       // a TCP connection from the daemon's over loopback, as a stream socket
};

// Standard error, as the parent made it.
enum class error_output { file, udp_socket, tcp_socket };

// An outer filter of the kind a service manager installs.
enum class outer_layer {
    none,
    seccomp_refused,               // seccomp() answered EPERM: the other layers alone
    seccomp_and_landlock_refused,  // seccomp() and landlock_*() answered EPERM
    seccomp_killed,                // seccomp() kills
    landlock_killed,               // landlock_*() kill
    seccomp_and_landlock_killed,   // both kill
    system_service_killed,         // systemd's @system-service, killing what it does not list
};

// Whom the helper is started as.
enum class started_as {
    this_process,          // the test's own ids and capabilities (root in the sandbox)
    root_with_groups,      // the same, with the supplementary groups 0 and 4
    user,                  // uid and gid 65534, no capability
    user_with_capability,  // the same, holding only the capability numbered capability_above_31
};

// A capability numbered above 31, held in the second word of each set.
constexpr int capability_above_31 = CAP_BPF;

struct lookup_attempt {
    const char* name;
    const char* attempt;
    const char* confined;
    const char* unconfined;
    request_input input = request_input::writable_file;
    outer_layer outer = outer_layer::none;
    started_as start = started_as::this_process;
    error_output error = error_output::file;
    int stream = STDIN_FILENO;  // the standard stream that the attempts on a socket aim at
    bool as_root = false;       // the unconfined outcome is root's
    bool sigabrt_ignored = false;
};

void PrintTo(const lookup_attempt& row, std::ostream* os) { *os << row.name; }

constexpr const char* went_through_text = "0";
constexpr const char* no_capabilities = "effective 0 permitted 0 inheritable 0 ambient 0";
constexpr const char* own_capabilities = "own";           // the sets of this test's process
constexpr const char* capability_above_31_held = "held";  // capability_above_31 alone, in every set
// The "status" attempt's outcome: the ended helper's capability sets and
// ids, as /proc showed them before it was reaped.
constexpr const char* left_root = "left root";                // none, and the overflow ids
constexpr const char* root_with_groups_credentials = "root";  // root's, with groups 0 and 4
constexpr const char* overflow_ids = "65534\t65534\t65534\t65534";
constexpr const char* killed_by_sigabrt = "killed by signal 6";

// The capability sets in a /proc/PID/status, as the attempt prints them;
// with the real, effective, saved and file system uids and gids and the
// supplementary groups too.
std::string credentials_in(const std::string& status, bool with_ids) {
    const auto line = [&status](const char* name) {
        const std::size_t at = status.find(std::string("\n") + name + ":\t");
        return at == std::string::npos
                   ? std::string()
                   : status.substr(at + std::strlen(name) + 3,
                                   status.find('\n', at + 1) - at - std::strlen(name) - 3);
    };
    const auto set = [&line](const char* name) {
        const std::string text = line(name);
        return text.empty() ? 0ULL : std::stoull(text, nullptr, 16);
    };
    char text[160];
    std::snprintf(text, sizeof text, "effective %llx permitted %llx inheritable %llx ambient %d",
                  set("CapEff"), set("CapPrm"), set("CapInh"), __builtin_popcountll(set("CapAmb")));
    std::string all = text;
    if (!with_ids) return all;
    std::string groups = line("Groups");
    groups.erase(groups.find_last_not_of(' ') + 1);
    all += " uid " + line("Uid") + " gid " + line("Gid") + " groups " + groups;
    return all;
}

// A row's outcome as the attempt answers it: "refused" is the filter's
// ENOSYS, "eperm" the kernel's refusal to a process without the capability
// or the uid, "eacces" its refusal of a file's permissions, "einval" and
// "eisconn" its EINVAL and EISCONN.
std::string expected(const char* outcome) {
    std::string word = outcome;
    if (word == "refused") return std::to_string(ENOSYS);
    if (word == "eperm") return std::to_string(EPERM);
    if (word == "eacces") return std::to_string(EACCES);
    if (word == "einval") return std::to_string(EINVAL);
    if (word == "ebadf") return std::to_string(EBADF);
    if (word == "eisconn") return std::to_string(EISCONN);
    const std::string own_status = test_support::read_file("/proc/self/status");
    if (word == own_capabilities) return credentials_in(own_status, false);
    if (word == left_root)
        return std::string(no_capabilities) + " uid " + overflow_ids + " gid " + overflow_ids + " groups ";
    if (word == root_with_groups_credentials)
        return credentials_in(own_status, false) + " uid 0\t0\t0\t0 gid 0\t0\t0\t0 groups 0 4";
    if (word == capability_above_31_held) {
        char text[160];
        const unsigned long long bit = 1ULL << capability_above_31;
        std::snprintf(text, sizeof text, "effective %llx permitted %llx inheritable %llx ambient 1", bit, bit,
                      bit);
        return text;
    }
    return word;
}

// A connected pair of `type` over loopback: the helper's end, then the
// daemon's.
bool loopback_pair(int type, int ends[2]) {
    const auto bound = [](int socket_type) {
        const int fd = socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        return -1;
    };
    const auto name_of = [](int fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        return address;
    };
    const auto connect_to = [](int fd, sockaddr_in address) {
        return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    };
    if (type == SOCK_DGRAM) {
        ends[0] = bound(SOCK_DGRAM);
        ends[1] = bound(SOCK_DGRAM);
        return connect_to(ends[0], name_of(ends[1])) && connect_to(ends[1], name_of(ends[0]));
    }
    const int listener = bound(SOCK_STREAM);
    ends[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = listen(listener, 1) == 0 && connect_to(ends[1], name_of(listener));
    ends[0] = connected ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    return ends[0] >= 0;
}

// The start of the helper as `how` says, in the child before its exec.
bool start_as(started_as how) {
    if (how == started_as::this_process) return true;
    if (how == started_as::root_with_groups) {
        const gid_t groups[] = {0, 4};
        return setgroups(std::size(groups), groups) == 0;
    }
    const bool keep = how == started_as::user_with_capability;
    if ((keep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) || setgroups(0, nullptr) != 0 ||
        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return false;
    if (!keep) return true;
    // Permitted, effective and inheritable, then ambient, which the exec
    // of a program without file capabilities carries over.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    const unsigned bit = 1u << (capability_above_31 - 32);
    sets[1] = {bit, bit, bit};  // effective, permitted, inheritable
    return syscall(SYS_capset, &header, sets) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability_above_31, 0, 0) == 0;
}

// The row's outer filter, in the child before its exec (systemd's own is
// the launcher's, which the exec goes through).
void install_outer_layer(outer_layer outer) {
    constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM, kill = SECCOMP_RET_KILL_PROCESS;
    switch (outer) {
        case outer_layer::none:
        case outer_layer::system_service_killed:
            return;
        case outer_layer::seccomp_refused:
            return refuse_seccomp_filters();
        case outer_layer::seccomp_and_landlock_refused:
            return install_outer_filter(
                {SYS_seccomp, SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self},
                refuse);
        case outer_layer::seccomp_killed:
            return install_outer_filter({SYS_seccomp}, kill);
        case outer_layer::landlock_killed:
            return install_outer_filter(
                {SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self}, kill);
        case outer_layer::seccomp_and_landlock_killed:
            return install_outer_filter(
                {SYS_seccomp, SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self},
                kill);
    }
}

// systemd's @system-service, one name a line, for the outer-filter launcher;
// empty where systemd-analyze lists nothing.
std::string system_service_names() {
    const std::set<std::string> calls = test_support::system_service_calls();
    std::string names;
    for (const std::string& call : calls) names += call + "\n";
    const std::string path = test_support::sandbox_folder() + "/system-service.names";
    test_support::write_file(path, names);
    return calls.size() > 100 ? path : std::string();
}

// What the attempts aim at besides the streams: a file of root's, mode 0600
// ("write_file"), and a process of root's ("kill_process"), made anew for
// each run and gone after it.
struct attempt_targets {
    std::string file;
    pid_t bystander = -1;
    explicit attempt_targets(const char* attempt) {
        if (std::strcmp(attempt, "write_file") == 0) {
            file = test_support::sandbox_folder() + "/root-file";
            unlink(file.c_str());
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
        }
        if (std::strcmp(attempt, "kill_process") == 0) {
            bystander = fork();
            if (bystander == 0) {
                pause();
                _exit(0);
            }
        }
    }
    ~attempt_targets() {
        if (!file.empty()) unlink(file.c_str());
        if (bystander > 0) {
            kill(bystander, SIGKILL);
            waitpid(bystander, nullptr, 0);
        }
    }
    attempt_targets(const attempt_targets&) = delete;
    attempt_targets& operator=(const attempt_targets&) = delete;
};

// The outcome of the row's attempt in `binary`.
std::string run_attempt(const char* binary, const lookup_attempt& row, const std::string& socket_path,
                        const std::string& service_names) {
    static constexpr char request[] =
        "resolve-address\0"
        "192.0.2.1";
    const std::string_view bytes(request, sizeof request);
    int input = -1, daemon_end = -1, error_end = -1, error_daemon_end = -1;
    if (row.input == request_input::writable_file) {
        input = memfd_create("request", MFD_CLOEXEC);
        if (input < 0 || pwrite(input, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return "no request file";
    } else {
        int ends[2];
        const bool stream =
            row.input == request_input::stream_socket || row.input == request_input::tcp_socket;
        const int type = stream ? SOCK_STREAM : SOCK_DGRAM;
        const bool made = row.input == request_input::udp_socket || row.input == request_input::tcp_socket
                              ? loopback_pair(type, ends)
                              : socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == 0;
        if (!made) return "no socket pair";
        input = ends[0];
        daemon_end = ends[1];
        if (send(daemon_end, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return "request not sent";
        // A datagram socket has no end of input: an empty datagram reads as one.
        if (stream ? shutdown(daemon_end, SHUT_WR) != 0 : send(daemon_end, "", 0, 0) != 0)
            return "request not ended";
    }
    if (row.error != error_output::file) {
        int ends[2];
        if (!loopback_pair(row.error == error_output::tcp_socket ? SOCK_STREAM : SOCK_DGRAM, ends))
            return "no socket pair for standard error";
        error_end = ends[0];
        error_daemon_end = ends[1];
    }
    const int output = memfd_create("output", MFD_CLOEXEC),
              diagnostics = memfd_create("diagnostics", MFD_CLOEXEC);
    const attempt_targets targets(row.attempt);
    std::string attempt = std::string("DAEMON_HELPER_ATTEMPT=") + row.attempt;
    std::string path = "DAEMON_HELPER_ATTEMPT_PATH=" + (targets.file.empty() ? socket_path : targets.file);
    std::string stream = "DAEMON_HELPER_ATTEMPT_FD=" + std::to_string(row.stream);
    std::string process = "DAEMON_HELPER_ATTEMPT_PID=" + std::to_string(targets.bystander);
    std::vector<std::string> words{binary};
    if (row.outer == outer_layer::system_service_killed)
        words.insert(words.begin(), {DAEMON_HELPER_OUTER_FILTER, "kill", service_names});
    std::string parent = "DAEMON_HELPER_ATTEMPT_PARENT=" + std::to_string(getpid());
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        // Descriptor 7 left open, as a careless parent leaves one.
        if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
            dup2(error_end >= 0 ? error_end : diagnostics, STDERR_FILENO) < 0 || dup2(pipe_ends[1], 7) < 0)
            _exit(102);
        if (row.sigabrt_ignored) signal(SIGABRT, SIG_IGN);
        if (!start_as(row.start)) _exit(103);
        install_outer_layer(row.outer);
        std::vector<char*> arguments;
        arguments.reserve(words.size() + 1);
        for (std::string& word : words) arguments.push_back(word.data());
        arguments.push_back(nullptr);
        char* const environment[] = {attempt.data(), path.data(),   stream.data(),
                                     process.data(), parent.data(), nullptr};
        execve(arguments[0], arguments.data(), environment);
        _exit(127);
    }
    // The "status" attempt's outcome is the ended helper's credentials,
    // read before it is reaped.
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
    const std::string credentials =
        credentials_in(test_support::read_file("/proc/" + std::to_string(child) + "/status"), true);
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
    if (std::strcmp(row.attempt, "status") == 0 && outcome == went_through_text) outcome = credentials;
    for (const int fd :
         {input, daemon_end, error_end, error_daemon_end, output, diagnostics, pipe_ends[0], pipe_ends[1]})
        if (fd >= 0) close(fd);
    return outcome;
}

// Whether this sandbox has a user 65534 to start the helper as.
bool user_65534_available() {
    std::istringstream map(test_support::read_file("/proc/self/uid_map"));
    unsigned long inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && count > 65534;
}

class confined_lookup : public ::testing::TestWithParam<lookup_attempt> {};

TEST_P(confined_lookup, cannot_do_what_an_unconfined_one_can) {
    REQUIRE_SANDBOX();  // the sandbox's own network namespace
    SKIP_WHEN_SANITIZED();
    if (!helper_confines_itself) GTEST_SKIP() << "this build's helper is not confined";
    const lookup_attempt& row = GetParam();
    if (row.as_root && geteuid() != 0) GTEST_SKIP() << "not root";
    if (row.start != started_as::this_process && !user_65534_available())
        GTEST_SKIP() << "no user 65534 in this sandbox";
    if (row.start == started_as::user_with_capability && prctl(PR_CAPBSET_READ, capability_above_31) != 1)
        GTEST_SKIP() << "capability " << capability_above_31 << " is not in this process's bounding set";
    const std::string service_names =
        row.outer == outer_layer::system_service_killed ? system_service_names() : std::string();
    if (row.outer == outer_layer::system_service_killed) {
        ASSERT_FALSE(service_names.empty()) << "systemd-analyze listed no calls";
    }
    // A bound datagram socket, which the attempts on a datagram standard input aim at.
    const std::string socket_path = test_support::sandbox_folder() + "/listener";
    unlink(socket_path.c_str());
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    const std::string unconfined =
        run_attempt(DAEMON_HELPER_ATTEMPT_UNCONFINED_BINARY, row, socket_path, service_names);
    // Where ip_tables is a module that nothing has loaded (Debian's kernels
    // with nftables alone), the kernel knows no table option at all: even
    // root's unconfined attempt reaches nothing that the confinement could
    // be shown to refuse.
    if (std::strcmp(row.attempt, "setsockopt_ipt_replace") == 0 &&
        unconfined == std::to_string(ENOPROTOOPT)) {
        close(listener);
        GTEST_SKIP() << "ip_tables is not loaded (ENOPROTOOPT): no packet filter table to replace";
    }
    EXPECT_EQ(unconfined, expected(row.unconfined)) << "unconfined";
    EXPECT_EQ(run_attempt(DAEMON_HELPER_ATTEMPT_BINARY, row, socket_path, service_names),
              expected(row.confined))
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
    // Each layer on its own: whichever the outer filter kills, a root
    // helper's lookup runs without a capability and as the overflow user,
    // and a control message cannot do what the socket option may not.
    {.name = "credentials",
     .attempt = "status",
     .confined = left_root,
     .unconfined = root_with_groups_credentials,
     .start = started_as::root_with_groups,
     .as_root = true},
    {.name = "credentials_where_seccomp_kills",
     .attempt = "status",
     .confined = left_root,
     .unconfined = root_with_groups_credentials,
     .outer = outer_layer::seccomp_killed,
     .start = started_as::root_with_groups,
     .as_root = true},
    {.name = "credentials_where_landlock_kills",
     .attempt = "status",
     .confined = left_root,
     .unconfined = root_with_groups_credentials,
     .outer = outer_layer::landlock_killed,
     .start = started_as::root_with_groups,
     .as_root = true},
    {.name = "credentials_where_seccomp_and_landlock_kill",
     .attempt = "status",
     .confined = left_root,
     .unconfined = root_with_groups_credentials,
     .outer = outer_layer::seccomp_and_landlock_killed,
     .start = started_as::root_with_groups,
     .as_root = true},
    {.name = "credentials_under_system_service_killing",
     .attempt = "status",
     .confined = left_root,
     .unconfined = root_with_groups_credentials,
     .outer = outer_layer::system_service_killed,
     .start = started_as::root_with_groups,
     .as_root = true},
    // A capability numbered above 31, held alone by a user's helper.
    {.name = "capability_above_31_without_the_filter",
     .attempt = "capabilities",
     .confined = no_capabilities,
     .unconfined = capability_above_31_held,
     .outer = outer_layer::seccomp_refused,
     .start = started_as::user_with_capability},
    {.name = "mark_a_datagram_by_control_message",
     .attempt = "sendmmsg_so_mark",
     .confined = "eperm",
     .unconfined = went_through_text,
     .as_root = true},
    {.name = "mark_a_datagram_by_control_message_where_seccomp_kills",
     .attempt = "sendmmsg_so_mark",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::seccomp_killed,
     .as_root = true},
    {.name = "mark_a_datagram_by_control_message_where_landlock_kills",
     .attempt = "sendmmsg_so_mark",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::landlock_killed,
     .as_root = true},
    {.name = "mark_a_datagram_by_control_message_where_seccomp_and_landlock_kill",
     .attempt = "sendmmsg_so_mark",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::seccomp_and_landlock_killed,
     .as_root = true},
    {.name = "mark_a_datagram_by_control_message_under_system_service_killing",
     .attempt = "sendmmsg_so_mark",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::system_service_killed,
     .as_root = true},
    // Root without capabilities is still root: the helper leaves uid 0, so
    // that with seccomp and Landlock refused its lookup can neither write a
    // file of root's nor signal a process of root's.
    {.name = "write_a_file_of_roots_where_seccomp_and_landlock_answer_eperm",
     .attempt = "write_file",
     .confined = "eacces",
     .unconfined = went_through_text,
     .outer = outer_layer::seccomp_and_landlock_refused,
     .as_root = true},
    {.name = "kill_a_process_of_roots_where_seccomp_and_landlock_answer_eperm",
     .attempt = "kill_process",
     .confined = "eperm",
     .unconfined = went_through_text,
     .outer = outer_layer::seccomp_and_landlock_refused,
     .as_root = true},
    // The probe, run under any outer filter, leaves the helper dumpable
    // again (gdb, core files of the lookup itself); a root helper's change
    // of ids leaves it not dumpable, as the kernel sets it, so that no
    // process of the overflow user may trace it.
    {.name = "dumpable_after_the_probe",
     .attempt = "dumpable",
     .confined = "dumpable 1",
     .unconfined = "dumpable 1",
     .outer = outer_layer::seccomp_refused,
     .start = started_as::user},
    {.name = "not_dumpable_after_leaving_root",
     .attempt = "dumpable",
     .confined = "dumpable 0",
     .unconfined = "dumpable 1",
     .outer = outer_layer::seccomp_refused,
     .as_root = true},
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
    {.name = "map_a_writable_file_on_stdin_shared_validate",
     .attempt = "mmap_shared_validate_stdin",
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
    // Standard output (here a read-write file) is written, never read, by
    // a call or through a mapping.
    {.name = "read_standard_output",
     .attempt = "read_stdout",
     .confined = "refused",
     .unconfined = went_through_text},
    // What the lookup keeps of its parent's rights: no descriptor the parent
    // left open, no file (root's alone, here), no signal to the parent.
    {.name = "write_to_an_inherited_descriptor",
     .attempt = "write_inherited",
     .confined = "ebadf",
     .unconfined = went_through_text},
    {.name = "open_a_file_only_root_may_read",
     .attempt = "open_file",
     .confined = "refused",
     .unconfined = went_through_text,
     .as_root = true},
    {.name = "signal_the_parent",
     .attempt = "signal_parent",
     .confined = "refused",
     .unconfined = went_through_text},
    {.name = "map_standard_output_private",
     .attempt = "mmap_private_stdout",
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

// Standard input or error as a UDP or TCP socket of the daemon's: none of
// the calls that the lookup makes on its own sockets reaches it.
std::vector<lookup_attempt> socket_stream_rows() {
    struct call {
        const char* attempt;
        const char* udp_outcome;
        const char* tcp_outcome;
    };
    static constexpr call calls[] = {
        {"setsockopt_ip_recverr_stream", went_through_text, went_through_text},
        {"connect_stream", went_through_text, "eisconn"},  // a TCP socket is connected already
        {"sendto_stream", went_through_text, went_through_text},
        {"sendmmsg_stream", went_through_text, went_through_text},
    };
    static std::vector<std::string> names;  // the rows' names, kept as long as the rows
    std::vector<lookup_attempt> rows;
    names.reserve(std::size(calls) * 4);
    for (const int stream : {STDIN_FILENO, STDERR_FILENO}) {
        for (const bool tcp : {false, true}) {
            for (const call& c : calls) {
                names.push_back(std::string(c.attempt) + (tcp ? "_tcp" : "_udp") +
                                (stream == STDIN_FILENO ? "_on_stdin" : "_on_stderr"));
                lookup_attempt row{.name = names.back().c_str(),
                                   .attempt = c.attempt,
                                   .confined = "refused",
                                   .unconfined = tcp ? c.tcp_outcome : c.udp_outcome,
                                   .stream = stream};
                if (stream == STDIN_FILENO) {
                    row.input = tcp ? request_input::tcp_socket : request_input::udp_socket;
                } else {
                    row.error = tcp ? error_output::tcp_socket : error_output::udp_socket;
                }
                rows.push_back(row);
            }
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(socket_streams, confined_lookup, ::testing::ValuesIn(socket_stream_rows()),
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
