// SPDX-License-Identifier: MIT
// The confined helper against the same helper built unconfined, setup by
// setup: resolver configurations as real machines and containers write
// them, the configuration files in every form they take, outer seccomp
// filters as a service manager installs them, root and an unprivileged
// user, files replaced by rename while lookups run, and answers from two
// real DNS servers and the tests' own. In every row both builds must give
// the same standard output, standard error and status, and that result is
// the one the row expects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "support/test_dns_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// How one configuration file stands in /etc.
enum class file_form {
    regular,     // a file with the row's contents
    linked,      // a link to a link to such a file in the sandbox's folder
    dev_null,    // /dev/null mounted over it, as containers do
    directory,   // an empty directory
    missing,     // not there
    unreadable,  // the row's contents, readable by root alone
};

enum class outer_filter { none, kill, eperm };

// How the helper is held up while it waits for a slow answer, and let go.
enum class pause_kind {
    none,
    stop_signal,    // SIGSTOP, then SIGCONT
    cgroup_freeze,  // a cgroup of its own frozen, then thawed
};

struct config_file {
    const char* contents = nullptr;  // nullptr: the sandbox's own
    file_form form = file_form::regular;
};

struct setup_row {
    const char* name;
    config_file resolv_conf{};
    config_file host_conf{};
    config_file nsswitch_conf{};
    const char* address = "192.0.2.1";
    outer_filter filter = outer_filter::none;
    bool unprivileged = false;
    bool without_proc = false;    // every /proc mount gone for the helper
    bool one_process = false;     // RLIMIT_NPROC 1: no process can be started
    bool core_unlimited = false;  // RLIMIT_CORE unlimited; no core file may be left
    // Standard output as tests/tools/redirect.cpp leaves it (a mode of it).
    const char* stdout_mode = nullptr;
    // The file (by name) renamed over, again and again, while lookups run.
    const char* renamed = nullptr;
    // A call left out of the outer filter's list.
    const char* filter_leaves_out = nullptr;
    // What the unconfined build gives, and so the confined one too.
    const char* output = "alpha.example";
    int status = 0;
    // Held up in its poll for the slow server's answer, then let go.
    pause_kind pause = pause_kind::none;
    const char* diagnostics = "";
    // Where the confinement cannot be set up: the confined build's line,
    // with status 3 and no output, in place of the unconfined result.
    const char* confined_diagnostics = nullptr;
};

void PrintTo(const setup_row& row, std::ostream* os) { *os << row.name; }

constexpr const char* no_name = "getnameinfo() failed: -2 (Name or service not known)\n";
constexpr const char* no_answer = "getnameinfo() failed: -3 (Temporary failure in name resolution)\n";

// Servers of every row: dnsmasq with the test zone on 127.0.0.1, ::1 and
// fe80::53%lo; knot on 127.0.0.2 with a zone of larger answers and an
// RFC 2317 delegation; the tests' own server on 127.0.0.3, which truncates
// every UDP answer, and on 127.0.0.4, which answers after a while.
#define DNSMASQ "nameserver 127.0.0.1\n"
#define KNOT "nameserver 127.0.0.2\n"
#define TRUNCATING "nameserver 127.0.0.3\n"
#define SLOW "nameserver 127.0.0.4\n"
#define TIMEOUT_1 "options timeout:1 attempts:1\n"

const char* const knot_large_name = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx01.large.example";

const setup_row setup_rows[] = {
    // resolv.conf: every directive and option the C library parses.
    {.name = "nameserver_ipv4", .resolv_conf = {DNSMASQ TIMEOUT_1}},
    {.name = "nameserver_ipv6", .resolv_conf = {"nameserver ::1\n" TIMEOUT_1}},
    {.name = "nameserver_ipv6_scoped_by_name", .resolv_conf = {"nameserver fe80::53%lo\n" TIMEOUT_1}},
    {.name = "nameserver_ipv6_scoped_by_number", .resolv_conf = {"nameserver fe80::53%1\n" TIMEOUT_1}},
    {.name = "nameserver_ipv6_link_local_unscoped",
     .resolv_conf = {"nameserver fe80::53\n" TIMEOUT_1},
     .output = "",
     .status = 3,
     .diagnostics = no_answer},
    {.name = "nameserver_ipv4_mapped", .resolv_conf = {"nameserver ::ffff:127.0.0.1\n" TIMEOUT_1}},
    {.name = "nameserver_ipv4_mapped_in_hex", .resolv_conf = {"nameserver ::ffff:7f00:1\n" TIMEOUT_1}},
    {.name = "nameserver_with_trailing_words",
     .resolv_conf = {"nameserver 127.0.0.1 # the local cache\n" TIMEOUT_1}},
    {.name = "nameserver_not_an_address_then_one",
     .resolv_conf = {"nameserver dns.example\nnameserver\t127.0.0.2\n" TIMEOUT_1},
     .address = "198.51.100.10",
     .output = "knot.example"},
    {.name = "nameservers_four_first_refusing",
     .resolv_conf = {"nameserver 127.0.0.9\n" DNSMASQ KNOT "nameserver ::1\n" TIMEOUT_1}},
    {.name = "nameserver_none", .resolv_conf = {TIMEOUT_1}},
    {.name = "domain", .resolv_conf = {"domain example\n" DNSMASQ TIMEOUT_1}},
    {.name = "search", .resolv_conf = {"search example test.example\n" DNSMASQ TIMEOUT_1}},
    {.name = "sortlist",
     .resolv_conf = {"sortlist 130.155.160.0/255.255.240.0 130.155.0.0\n" DNSMASQ TIMEOUT_1}},
    {.name = "comments", .resolv_conf = {"# a comment\n; another\n" DNSMASQ "   \n" TIMEOUT_1}},
    {.name = "option_ndots", .resolv_conf = {DNSMASQ "options ndots:15 timeout:1 attempts:1\n"}},
    {.name = "option_timeout_attempts", .resolv_conf = {DNSMASQ "options timeout:30 attempts:5\n"}},
    {.name = "option_rotate",
     .resolv_conf = {DNSMASQ "nameserver ::1\noptions rotate timeout:1 attempts:1\n"}},
    {.name = "option_debug", .resolv_conf = {DNSMASQ "options debug timeout:1 attempts:1\n"}},
    {.name = "option_no_check_names",
     .resolv_conf = {DNSMASQ "options no-check-names timeout:1 attempts:1\n"}},
    {.name = "option_inet6", .resolv_conf = {DNSMASQ "options inet6 timeout:1 attempts:1\n"}},
    {.name = "option_edns0", .resolv_conf = {DNSMASQ "options edns0 timeout:1 attempts:1\n"}},
    {.name = "option_single_request",
     .resolv_conf = {DNSMASQ "options single-request timeout:1 attempts:1\n"}},
    {.name = "option_single_request_reopen",
     .resolv_conf = {DNSMASQ "options single-request-reopen timeout:1 attempts:1\n"}},
    {.name = "option_no_tld_query", .resolv_conf = {DNSMASQ "options no-tld-query timeout:1 attempts:1\n"}},
    {.name = "option_use_vc", .resolv_conf = {DNSMASQ "options use-vc timeout:1 attempts:1\n"}},
    {.name = "option_no_reload", .resolv_conf = {DNSMASQ "options no-reload timeout:1 attempts:1\n"}},
    {.name = "option_trust_ad", .resolv_conf = {DNSMASQ "options trust-ad timeout:1 attempts:1\n"}},
    {.name = "options_removed_and_unknown",
     .resolv_conf = {DNSMASQ
                     "options ip6-bytestring ip6-dotint no-ip6-dotint rotate:9 frobnicate\n" TIMEOUT_1}},
    {.name = "address_ipv6",
     .resolv_conf = {DNSMASQ TIMEOUT_1},
     .address = "2001:db8::1",
     .output = "charlie.example"},
    {.name = "address_without_name",
     .resolv_conf = {DNSMASQ TIMEOUT_1},
     .address = "192.0.2.200",
     .output = "",
     .status = 3,
     .diagnostics = no_name},

    // resolv.conf in the forms machines and containers give it.
    {.name = "resolv_conf_linked",
     .resolv_conf = {KNOT TIMEOUT_1, file_form::linked},
     .address = "198.51.100.10",
     .output = "knot.example"},
    {.name = "resolv_conf_dev_null", .resolv_conf = {"", file_form::dev_null}},
    {.name = "resolv_conf_directory",
     .resolv_conf = {"", file_form::directory},
     .output = "",
     .status = 3,
     .diagnostics = "getnameinfo() failed: -11 (System error), system error: 21 (Is a directory)\n"},
    {.name = "resolv_conf_missing", .resolv_conf = {"", file_form::missing}},
    {.name = "resolv_conf_unreadable_to_root",
     .resolv_conf = {KNOT TIMEOUT_1, file_form::unreadable},
     .address = "198.51.100.10",
     .output = "knot.example"},
    {.name = "resolv_conf_unreadable_to_a_user",
     .resolv_conf = {KNOT TIMEOUT_1, file_form::unreadable},
     .unprivileged = true},

    // host.conf and nsswitch.conf.
    {.name = "host_conf_multi", .host_conf = {"multi on\n"}},
    {.name = "host_conf_reorder", .host_conf = {"multi on\nreorder on\n"}},
    {.name = "host_conf_order_trim_spoof",
     .host_conf = {"order hosts,bind\ntrim example:test.example\nspoof warn\nnospoof on\n"},
     .diagnostics = "/etc/host.conf: line 3: bad command `spoof warn'\n"
                    "/etc/host.conf: line 4: bad command `nospoof on'\n"},
    {.name = "host_conf_linked", .host_conf = {"reorder on\n", file_form::linked}},
    {.name = "host_conf_dev_null", .host_conf = {"", file_form::dev_null}},
    {.name = "host_conf_directory", .host_conf = {"", file_form::directory}},
    {.name = "host_conf_missing", .host_conf = {"", file_form::missing}},
    {.name = "host_conf_unreadable_to_a_user",
     .host_conf = {"reorder on\n", file_form::unreadable},
     .unprivileged = true},
    {.name = "nsswitch_files_only", .nsswitch_conf = {"hosts: files\n"}},
    {.name = "nsswitch_with_actions", .nsswitch_conf = {"hosts: files [NOTFOUND=return] dns myhostname\n"}},
    {.name = "nsswitch_missing_module", .nsswitch_conf = {"hosts: mdns4_minimal [NOTFOUND=return] dns\n"}},
    {.name = "nsswitch_linked", .nsswitch_conf = {"hosts: dns\n", file_form::linked}},
    {.name = "nsswitch_dev_null", .nsswitch_conf = {"", file_form::dev_null}},
    {.name = "nsswitch_directory", .nsswitch_conf = {"", file_form::directory}},
    {.name = "nsswitch_missing", .nsswitch_conf = {"", file_form::missing}},
    {.name = "nsswitch_unreadable_to_a_user",
     .nsswitch_conf = {"hosts: files\n", file_form::unreadable},
     .unprivileged = true},

    // Outer filters: systemd's @system-service, killing or refusing what it
    // does not list; as root and as a user.
    {.name = "outer_filter_kill", .filter = outer_filter::kill},
    {.name = "outer_filter_eperm", .filter = outer_filter::eperm},
    {.name = "outer_filter_kill_unprivileged", .filter = outer_filter::kill, .unprivileged = true},
    {.name = "outer_filter_eperm_unprivileged", .filter = outer_filter::eperm, .unprivileged = true},
    {.name = "outer_filter_kill_reorder_over_tcp",
     .resolv_conf = {DNSMASQ "options use-vc timeout:1 attempts:1\n"},
     .host_conf = {"reorder on\n"},
     .filter = outer_filter::kill},
    // Where the layer cannot be set up as it should, the confined build
    // fails closed rather than run the lookup with less than it says.
    {.name = "outer_filter_kill_one_process_unprivileged",
     .filter = outer_filter::kill,
     .unprivileged = true,
     .one_process = true,
     .confined_diagnostics = "clone() failed: 11 (Resource temporarily unavailable)\n"},
    {.name = "outer_filter_eperm_close_range_without_proc",
     .filter = outer_filter::eperm,
     .without_proc = true,
     .filter_leaves_out = "close_range",
     .confined_diagnostics = "close_range() failed: 1 (Operation not permitted)\n"},
    {.name = "outer_filter_eperm_close_range",
     .filter = outer_filter::eperm,
     .filter_leaves_out = "close_range"},
    // The probe child, killed by the outer filter, dumps no core.
    {.name = "outer_filter_kill_core_unlimited", .filter = outer_filter::kill, .core_unlimited = true},
    {.name = "unprivileged", .unprivileged = true},
    {.name = "unprivileged_scoped_reorder_tcp",
     .resolv_conf = {"nameserver fe80::53%lo\noptions use-vc timeout:1 attempts:1\n"},
     .host_conf = {"reorder on\n"},
     .unprivileged = true},

    // Standard output closed (the lookup's socket then gets descriptor 1)
    // or full.
    {.name = "stdout_closed",
     .stdout_mode = "stdout-closed",
     .output = "",
     .status = 4,
     .diagnostics = "fflush() failed: 9 (Bad file descriptor)\n"},
    {.name = "stdout_closed_over_tcp",
     .resolv_conf = {DNSMASQ "options use-vc timeout:1 attempts:1\n"},
     .stdout_mode = "stdout-closed",
     .output = "",
     .status = 4,
     .diagnostics = "fflush() failed: 9 (Bad file descriptor)\n"},
    {.name = "stdout_full",
     .stdout_mode = "stdout-full",
     .output = "",
     .status = 4,
     .diagnostics = "fflush() failed: 28 (No space left on device)\n"},

    // Each file replaced by rename, again and again, while lookups run.
    {.name = "renamed_resolv_conf",
     .resolv_conf = {KNOT TIMEOUT_1, file_form::linked},
     .address = "198.51.100.10",
     .renamed = "resolv.conf",
     .output = "knot.example"},
    {.name = "renamed_host_conf", .host_conf = {"multi on\n", file_form::linked}, .renamed = "host.conf"},
    {.name = "renamed_nsswitch_conf",
     .nsswitch_conf = {"hosts: files dns\n", file_form::linked},
     .renamed = "nsswitch.conf"},

    // Answers: knot's (larger than 512 bytes: truncated over UDP, then TCP;
    // whole over UDP with EDNS; a CNAME to the PTR of a classless
    // delegation), and the tests' own server, which truncates every UDP
    // answer.
    {.name = "knot_answer",
     .resolv_conf = {KNOT TIMEOUT_1},
     .address = "198.51.100.10",
     .output = "knot.example"},
    {.name = "knot_large_answer_over_tcp",
     .resolv_conf = {KNOT TIMEOUT_1},
     .address = "198.51.100.20",
     .output = knot_large_name},
    {.name = "knot_large_answer_with_edns0",
     .resolv_conf = {KNOT "options edns0 timeout:1 attempts:1\n"},
     .address = "198.51.100.20",
     .output = knot_large_name},
    {.name = "knot_cname_to_classless_delegation",
     .resolv_conf = {KNOT TIMEOUT_1},
     .address = "198.51.100.30",
     .output = "delegated.example"},
    {.name = "knot_large_answer_over_tcp_outer_filter_kill",
     .resolv_conf = {KNOT TIMEOUT_1},
     .address = "198.51.100.20",
     .filter = outer_filter::kill,
     .output = knot_large_name},
    {.name = "truncated_udp_then_tcp", .resolv_conf = {TRUNCATING TIMEOUT_1}, .output = "truncated.example"},
    {.name = "truncated_udp_then_tcp_unprivileged",
     .resolv_conf = {TRUNCATING TIMEOUT_1},
     .unprivileged = true,
     .output = "truncated.example"},

    // Stopped, or frozen with its cgroup, while its poll waits for a slow
    // answer, then let go: the poll goes on by restart_syscall.
    {.name = "stopped_and_continued_while_waiting",
     .resolv_conf = {SLOW "options timeout:5 attempts:1\n"},
     .output = "slow.example",
     .pause = pause_kind::stop_signal},
    {.name = "frozen_and_thawed_while_waiting",
     .resolv_conf = {SLOW "options timeout:5 attempts:1\n"},
     .output = "slow.example",
     .pause = pause_kind::cgroup_freeze},
};

// ---- servers ----------------------------------------------------------

bool accepts_tcp(const char* address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return connected;
}

// A server program, started here and stopped when the object goes (and,
// whatever happens, with the sandbox's PID namespace).
class spawned_server {
public:
    spawned_server(std::vector<std::string> words, const char* address)
        : pid_(test_support::spawn_quietly(std::move(words))) {
        for (int attempt = 0; pid_ > 0 && attempt < 500 && !accepts_tcp(address); ++attempt) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            std::this_thread::sleep_for(10ms);
        }
        if (pid_ > 0 && !accepts_tcp(address)) stop();
    }
    ~spawned_server() { stop(); }
    spawned_server(const spawned_server&) = delete;
    spawned_server& operator=(const spawned_server&) = delete;
    [[nodiscard]] bool running() const { return pid_ > 0; }

private:
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

std::vector<std::string> dnsmasq_command() {
    return {"dnsmasq",     "--no-daemon",          std::string("--conf-file=") + DAEMON_HELPER_TEST_ZONE,
            "--pid-file=", "--listen-address=::1", "--listen-address=fe80::53"};
}

// knot, authoritative for 100.51.198.in-addr.arpa: one plain name, twelve
// long ones (an answer of about 900 bytes), and a CNAME into a classless
// delegation (RFC 2317) whose PTR the same server holds.
std::vector<std::string> knot_command(const std::string& folder) {
    mkdir(folder.c_str(), 0755);
    std::string zone =
        "$ORIGIN 100.51.198.in-addr.arpa.\n$TTL 60\n@ SOA ns.example. admin.example. 1 60 60 60 60\n"
        "@ NS ns.example.\n10 PTR knot.example.\n30 CNAME 30.0/26\n30.0/26 PTR delegated.example.\n";
    for (int i = 1; i <= 12; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "20 PTR %s%02d.large.example.\n", std::string(50, 'x').c_str(), i);
        zone += line;
    }
    write_file(folder + "/zone", zone);
    write_file(folder + "/knot.conf",
               "server:\n  listen: 127.0.0.2@53\n  rundir: " + folder + "\ndatabase:\n  storage: " + folder +
                   "\nzone:\n  - domain: 100.51.198.in-addr.arpa\n    file: " + folder +
                   "/zone\n    storage: " + folder + "\n");
    return {"knotd", "-c", folder + "/knot.conf"};
}

// ---- /etc as the row has it -------------------------------------------

constexpr const char* config_names[] = {"resolv.conf", "host.conf", "nsswitch.conf"};

// A folder of links to the real /etc's entries, with the three
// configuration files as the row has them, mounted over /etc in this
// sandbox's own mount namespace. Nothing under the real /etc is touched.
class etc_view {
public:
    etc_view(const std::string& folder, const setup_row& row)
        : real_(folder + "/real"), etc_(folder + "/etc"), files_(folder + "/files") {
        for (const std::string& path : {folder, real_, etc_, files_}) mkdir(path.c_str(), 0755);
        mounted_real_ = mount("/etc", real_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        if (!mounted_real_) return;
        DIR* entries = opendir(real_.c_str());
        while (const dirent* entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || is_config_name(name)) continue;
            symlink((real_ + "/" += name).c_str(), (etc_ + "/" += name).c_str());
        }
        closedir(entries);
        const config_file files[] = {row.resolv_conf, row.host_conf, row.nsswitch_conf};
        for (std::size_t i = 0; i < std::size(files); ++i) place(config_names[i], files[i]);
        mounted_etc_ = mount(etc_.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    ~etc_view() {
        if (mounted_etc_) umount2("/etc", MNT_DETACH);
        if (mounted_real_) umount2(real_.c_str(), MNT_DETACH);
    }
    etc_view(const etc_view&) = delete;
    etc_view& operator=(const etc_view&) = delete;
    [[nodiscard]] bool ready() const { return mounted_etc_; }
    // Where a linked file's contents are: renaming over it replaces the file.
    [[nodiscard]] std::string linked_file(const char* name) const { return files_ + "/" + name; }

private:
    static bool is_config_name(const std::string& name) {
        return std::ranges::any_of(config_names, [&](const char* config) { return name == config; });
    }
    void place(const char* name, const config_file& file) {
        const std::string path = etc_ + "/" + name;
        // The sandbox's own file, as read through the real /etc.
        const std::string contents = file.contents != nullptr ? file.contents : read_file(real_ + "/" + name);
        switch (file.form) {
            case file_form::regular:
                write_file(path, contents);
                return;
            case file_form::unreadable:
                write_file(path, contents);
                chmod(path.c_str(), 0600);
                return;
            case file_form::linked: {
                const std::string target = linked_file(name), link = target + ".link";
                write_file(target, contents);
                symlink(target.c_str(), link.c_str());
                symlink(link.c_str(), path.c_str());
                return;
            }
            case file_form::dev_null:
                write_file(path, "");
                mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr);
                return;
            case file_form::directory:
                mkdir(path.c_str(), 0755);
                return;
            case file_form::missing:
                return;
        }
    }
    std::string real_, etc_, files_;
    bool mounted_real_ = false, mounted_etc_ = false;
};

// ---- outer filters --------------------------------------------------

std::string system_service_names_file(const char* left_out) {
    std::set<std::string> calls = test_support::system_service_calls();
    if (left_out != nullptr) calls.erase(left_out);
    std::string names;
    for (const std::string& call : calls) names += call + "\n";
    const std::string path = test_support::sandbox_folder() + "/system-service.names";
    write_file(path, names);
    return calls.size() > 100 ? path : std::string();
}

bool unprivileged_user_available() {
    // As root of a user namespace that maps only the caller, no other user exists.
    std::istringstream map(read_file("/proc/self/uid_map"));
    unsigned long inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && count > 65534;
}

daemon_helper::helper_command command_for(const setup_row& row, const char* helper,
                                          const std::string& names) {
    std::vector<std::string> words;
    if (row.unprivileged)
        words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    if (row.one_process) words.insert(words.end(), {"/usr/bin/prlimit", "--nproc=1:1"});
    if (row.core_unlimited) words.insert(words.end(), {"/usr/bin/prlimit", "--core=unlimited"});
    if (row.without_proc)
        words.insert(
            words.end(),
            {"/usr/bin/unshare", "--mount", "--propagation=private", "/bin/sh", "-c",
             "while umount -l /proc 2>/dev/null; do :; done; [ ! -e /proc/self ] && exec \"$@\"", "sh"});
    if (row.filter != outer_filter::none)
        words.insert(words.end(), {DAEMON_HELPER_OUTER_FILTER,
                                   row.filter == outer_filter::kill ? "kill" : "eperm", names});
    if (row.stdout_mode != nullptr)
        words.insert(words.end(), {DAEMON_HELPER_TEST_TOOLS "/redirect", row.stdout_mode});
    words.emplace_back(helper);
    return {words.front(), {words.begin() + 1, words.end()}, {}};
}

struct result_summary {
    int status;
    std::string output, diagnostics;
    bool operator==(const result_summary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const result_summary& r) {
    return os << "status " << r.status << ", output \"" << r.output << "\", diagnostics \"" << r.diagnostics
              << "\"";
}

// ---- holding a helper up ----------------------------------------------

// Waits until `done`, for 5 s at most; true if it came.
template <typename condition>
bool wait_for(condition done) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The helper that `pid` runs: `pid` itself, or under strace the child that
// has left strace's program (strace makes children of its own to test the
// kernel's ptrace first).
pid_t helper_process(pid_t pid, bool traced) {
    if (!traced) return pid;
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    pid_t helper = -1;
    wait_for([&] {
        std::istringstream children(read_file(path));
        for (pid_t child = 0; children >> child;) {
            const std::string command = read_file("/proc/" + std::to_string(child) + "/cmdline");
            if (command.empty() ||
                command.starts_with(read_file("/proc/" + std::to_string(pid) + "/cmdline")))
                continue;
            helper = child;
            return true;
        }
        return false;
    });
    return helper;
}

// The cgroup v2 hierarchy's mount point and this process's cgroup in it, or
// an empty string.
std::string own_cgroup() {
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    std::string mount_point;
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        for (int field = 0; field < 5 && words >> word; ++field) mount_point = word;
        break;
    }
    const std::string membership = read_file("/proc/self/cgroup");
    const std::size_t at = membership.find("0::");
    if (mount_point.empty() || at == std::string::npos) return "";
    std::string path = membership.substr(at + 3, membership.find('\n', at) - at - 3);
    return mount_point + (path == "/" ? "" : path);
}

// A cgroup of the helper's own under this process's, which it is moved
// into to be frozen and thawed; removed once the helper has ended.
class freezer_cgroup {
public:
    freezer_cgroup() {
        const std::string parent = own_cgroup();
        if (parent.empty()) return;
        path_ = parent + "/daemon-helper-freeze-" + std::to_string(getpid());
        if (mkdir(path_.c_str(), 0755) != 0) path_.clear();
    }
    ~freezer_cgroup() {
        if (path_.empty()) return;
        write_file(path_ + "/cgroup.freeze", "0");
        wait_for([this] { return rmdir(path_.c_str()) == 0; });
    }
    freezer_cgroup(const freezer_cgroup&) = delete;
    freezer_cgroup& operator=(const freezer_cgroup&) = delete;
    [[nodiscard]] bool ready() const { return !path_.empty(); }
    bool freeze(pid_t pid) {
        write_file(path_ + "/cgroup.procs", std::to_string(pid));
        write_file(path_ + "/cgroup.freeze", "1");
        return wait_for(
            [this] { return read_file(path_ + "/cgroup.events").find("frozen 1") != std::string::npos; });
    }
    void thaw() { write_file(path_ + "/cgroup.freeze", "0"); }

private:
    std::string path_;
};

// The call the C library waits for an answer in.
#ifdef SYS_poll
constexpr long poll_call = SYS_poll;
#else
constexpr long poll_call = SYS_ppoll;  // arm64, riscv64: no poll
#endif

// Holds the helper up once its query has reached `server` and its poll
// waits for the answer, for a while, then lets it go.
void hold_up(pid_t helper, pause_kind pause, const test_support::test_dns_server& server,
             int queries_before) {
    EXPECT_TRUE(wait_for([&] { return server.udp_queries() > queries_before; })) << "no query came";
    const std::string proc = "/proc/" + std::to_string(helper);
    const auto polling = [&] {
        return read_file(proc + "/syscall").starts_with(std::to_string(poll_call) + " ");
    };
    EXPECT_TRUE(wait_for(polling)) << "the helper never waited in poll";
    if (pause == pause_kind::stop_signal) {
        kill(helper, SIGSTOP);
        EXPECT_TRUE(wait_for([&] {
            const std::string stat = read_file(proc + "/stat");
            const char state = stat.size() > stat.rfind(')') + 2 ? stat[stat.rfind(')') + 2] : '?';
            return state == 'T' || state == 't';
        })) << "the helper did not stop";
        std::this_thread::sleep_for(100ms);
        kill(helper, SIGCONT);
        return;
    }
    freezer_cgroup cgroup;
    ASSERT_TRUE(cgroup.ready()) << "no cgroup v2 hierarchy to freeze the helper in";
    EXPECT_TRUE(cgroup.freeze(helper)) << "the helper's cgroup did not freeze";
    std::this_thread::sleep_for(100ms);
    cgroup.thaw();
}

result_summary look_up(const daemon_helper::helper_command& command, const char* address,
                       pause_kind pause = pause_kind::none,
                       const test_support::test_dns_server* slow = nullptr, bool traced = false) {
    daemon_helper::request_options options;
    options.timeout = test_support::request_timeout();
    const int queries_before = slow != nullptr ? slow->udp_queries() : 0;
    daemon_helper::helper_request request(command, daemon_helper::request_input({"resolve-address", address}),
                                          options);
    if (pause != pause_kind::none)
        hold_up(helper_process(request.pid(), traced), pause, *slow, queries_before);
    const auto result = daemon_helper::run_to_end(request);
    const int status = result.ending == daemon_helper::helper_ending::exited             ? result.exit_status
                       : result.ending == daemon_helper::helper_ending::killed_by_signal ? 128 + result.signal
                                                                                         : -1;
    return {status, result.output, result.diagnostics};
}

// What the confined helper did, by strace, once its own filter was in:
// each call it made that opened a file or that the filter refused, and its
// death by SIGSYS. The helper is the process that exec'd `helper`; the
// probe child it may fork before (under an outer filter) is another. Where
// the filter traps socketcall (i386) to make the call again directly, the
// trap is no finding: the direct call's line that follows is checked.
std::string refused_or_opening_calls(const std::string& log, const std::string& helper) {
    std::istringstream lines(log);
    std::string helper_pid, found;
    bool filtered = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (line.find("execve(\"" + helper + "\"") != std::string::npos) {
            helper_pid = pid;
            filtered = false;
            continue;
        }
        if (pid != helper_pid) continue;
        if (!filtered) {
            filtered = line.find("seccomp(SECCOMP_SET_MODE_FILTER") != std::string::npos &&
                       line.find("{len=1,") == std::string::npos && line.ends_with("= 0");
            continue;
        }
        const bool socketcall_remade = line.find("--- SIGSYS {") != std::string::npos &&
                                       line.find("si_syscall=__NR_socketcall,") != std::string::npos;
        if (line.find("open") != std::string::npos || line.find("ENOSYS") != std::string::npos ||
            (line.find("SIGSYS") != std::string::npos && !socketcall_remade))
            found += line + "\n";
    }
    return helper_pid.empty() ? "strace saw no exec of " + helper : found;
}

// The names in a folder, one a line.
std::string folder_entries(const std::string& path) {
    std::string names;
    DIR* entries = opendir(path.c_str());
    if (entries == nullptr) return "cannot list " + path;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names += name + "\n";
    }
    closedir(entries);
    return names;
}

class setup : public ::testing::TestWithParam<setup_row> {};

TEST_P(setup, gives_the_unconfined_result) {
    REQUIRE_SANDBOX();
    // A sanitizer build's helper is unconfined either way, and its leak
    // checker needs ptrace at exit, which outer filters and users lack.
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "both builds unconfined under the sanitizers";
    const setup_row& row = GetParam();
    if (row.unprivileged && !unprivileged_user_available())
        GTEST_SKIP() << "no unprivileged user in this sandbox (it was not started as root)";
    if (row.pause == pause_kind::cgroup_freeze && !freezer_cgroup().ready())
        GTEST_SKIP() << "no cgroup v2 hierarchy here to freeze the helper in (a build chroot has no /sys)";
    const std::string folder = test_support::sandbox_folder();
    test_support::output_of({"ip", "-6", "addr", "add", "fe80::53/64", "dev", "lo", "nodad"});

    spawned_server dnsmasq(dnsmasq_command(), "127.0.0.1");
    ASSERT_TRUE(dnsmasq.running()) << "dnsmasq did not start";
    spawned_server knot(knot_command(folder + "/knot"), "127.0.0.2");
    ASSERT_TRUE(knot.running()) << "knotd did not start";
    test_support::test_dns_server truncating(test_support::dns_behaviour::truncate_udp,
                                             {"truncated", "example"}, 0ms, 0x7f000003);
    ASSERT_TRUE(truncating.running());
    test_support::test_dns_server slow(test_support::dns_behaviour::answer, {"slow", "example"}, 400ms,
                                       0x7f000004);
    ASSERT_TRUE(slow.running());

    const std::string names =
        row.filter != outer_filter::none ? system_service_names_file(row.filter_leaves_out) : "";
    if (row.filter != outer_filter::none) {
        ASSERT_FALSE(names.empty()) << "systemd-analyze listed no calls";
    }

    const etc_view view(folder + "/view", row);
    ASSERT_TRUE(view.ready()) << std::strerror(errno);

    const result_summary expected{row.status, row.output, row.diagnostics};
    // $DAEMON_HELPER_BINARY, as for every test, may name another confined helper.
    const char* const confined = std::getenv("DAEMON_HELPER_BINARY");
    const char* const builds[] = {DAEMON_HELPER_UNCONFINED_BINARY, confined != nullptr && *confined != '\0'
                                                                       ? confined
                                                                       : DAEMON_HELPER_BUILT_BINARY};
    // Where a core file would land (core_pattern a plain name): the helpers'
    // working directory is this process's, a folder in the sandbox's own.
    const std::string cores = folder + "/cores";
    if (row.core_unlimited) {
        const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
        if (pattern.starts_with("|") || pattern.find('/') != std::string::npos)
            GTEST_SKIP() << "core files do not go to the working directory here: " << pattern;
        ASSERT_EQ(mkdir(cores.c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(chdir(cores.c_str()), 0) << std::strerror(errno);
    }
    if (row.confined_diagnostics != nullptr) {
        if (!DAEMON_HELPER_CONFINED) GTEST_SKIP() << "the helper is not confined on this architecture";
        EXPECT_EQ(look_up(command_for(row, builds[0], names), row.address), expected) << builds[0];
        EXPECT_EQ(look_up(command_for(row, builds[1], names), row.address),
                  (result_summary{3, "", row.confined_diagnostics}))
            << builds[1];
        return;
    }
    if (row.renamed == nullptr) {
        for (const char* build : builds) {
            EXPECT_EQ(look_up(command_for(row, build, names), row.address, row.pause, &slow), expected)
                << build;
        }
        if (row.core_unlimited) {
            EXPECT_EQ(folder_entries(cores), "") << "a core file was left";
        }
        // Once more under strace: the confined lookup opens no file and
        // makes no call that its filter refuses.
        const std::string log = folder + "/strace.log";
        daemon_helper::helper_command traced = command_for(row, builds[1], names);
        traced.arguments.insert(traced.arguments.begin(), traced.program);
        traced.arguments.insert(traced.arguments.begin(), {"-f", "-qq", "-o", log});
        traced.program = "/usr/bin/strace";
        EXPECT_EQ(look_up(traced, row.address, row.pause, &slow, true), expected) << "under strace";
        EXPECT_EQ(refused_or_opening_calls(read_file(log), builds[1]), "");
        return;
    }

    // The file is written anew beside itself and renamed over itself as fast
    // as that goes, as network managers replace resolv.conf.
    const std::string target = view.linked_file(row.renamed), fresh = target + ".new";
    const std::string contents = read_file(target);
    std::atomic<bool> stop{false};
    std::atomic<int> renames{0};
    std::thread renamer([&] {
        while (!stop) {
            write_file(fresh, contents);
            if (rename(fresh.c_str(), target.c_str()) == 0) ++renames;
        }
    });
    constexpr int lookups = 100;
    for (const char* build : builds) {
        int wrong = 0;
        result_summary last_wrong{};
        for (int i = 0; i < lookups; ++i) {
            const result_summary result = look_up(command_for(row, build, names), row.address);
            if (result == expected) continue;
            ++wrong;
            last_wrong = result;
        }
        EXPECT_EQ(wrong, 0) << build << ", " << wrong << " of " << lookups
                            << " wrong, the last: " << last_wrong;
    }
    stop = true;
    renamer.join();
    EXPECT_GT(renames, 2 * lookups) << "the file was not replaced while lookups ran";
}

INSTANTIATE_TEST_SUITE_P(rows, setup, ::testing::ValuesIn(setup_rows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
