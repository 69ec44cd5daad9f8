// SPDX-License-Identifier: MIT
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace test_support {
namespace {

// A start with ids or limits execs the set-identity step: this tree's,
// unless one is named already. Set before any test runs, inherited by the
// daemons the tests start.
const bool set_identity_named = [] {
    // The final 0 keeps a value that is already set. setenv returns 0 in that case too, so the
    // flag says only that the call did not fail.
    return ::setenv("DAEMON_HELPER_SET_IDENTITY", DAEMON_HELPER_BUILT_SET_IDENTITY, 0) == 0;
}();

// A variable set to nothing counts as unset, so an empty DAEMON_HELPER_WRAPPER means no wrapper.
// The result is a copy and outlives later changes to the environment.
std::string environment_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Splits at white space only. Quotes have no meaning, so a word cannot contain a space; blank text
// gives no words.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// The client runs a program by its path alone; a wrapper may be named bare.
std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::istringstream folders(environment_or("PATH", "/usr/bin:/bin"));
    for (std::string folder; std::getline(folders, folder, ':');) {
        folder += "/";
        folder += name;
        if (::access(folder.c_str(), X_OK) == 0) return folder;
    }
    // Not found in any folder: the name goes back unchanged and no error is raised here.
    return name;
}

// A TCP connection succeeds only when something listens, which makes it a usable test of
// readiness; a UDP send would not tell.
bool accepts_tcp_on_dns_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// A name no other run shares, though every sandbox numbers its processes anew.
std::string unique_run_name() {
    static std::atomic<unsigned> runs{0};
    // Two 32-bit draws joined into one 64-bit number: the first times 2^32 plus the second, so 1
    // and 5 give 4294967301. It is drawn once per process, and the atomic counter keeps calls from
    // several threads apart.
    static const unsigned long long process = std::random_device{}() * 4294967296ull + std::random_device{}();
    return std::to_string(process) + "-" + std::to_string(runs++);
}

// Builds the command line in the order prefix, wrapper, helper. With prefix "redirect stdout-full"
// and wrapper "valgrind -q", redirect is the program and the rest, ending in the helper's path,
// are its arguments.
daemon_helper::helper_command helper_command(const std::vector<std::string>& prefix) {
    daemon_helper::helper_command command;
    std::vector<std::string> words = prefix;
    const std::vector<std::string> wrapper = split_words(environment_or("DAEMON_HELPER_WRAPPER", ""));
    if (!wrapper.empty()) {
        // "%u" in the wrapper stands for a name unique to this run (a log's).
        const std::string run = unique_run_name();
        for (std::string word : wrapper) {
            // The loop ends because the replacement holds only digits and '-', never another "%u".
            // All words of one command get the same name: "log.%u" might become "log.123-0".
            for (size_t at; (at = word.find("%u")) != std::string::npos;) word.replace(at, 2, run);
            words.push_back(word);
        }
        // The index prefix.size() is the wrapper's first word, its program; its other words are
        // arguments and stay as written.
        words[prefix.size()] = find_in_path(words[prefix.size()]);
        // The helper reads no environment; a wrapper may want a folder of its own.
        const std::string folder = sandbox_folder();
        command.environment = {"TMPDIR=" + (folder.empty() ? std::string("/tmp") : folder)};
    }
    words.push_back(environment_or("DAEMON_HELPER_BINARY", DAEMON_HELPER_BUILT_BINARY));
    // The helper's path was just added, so there is at least one word and front() is valid.
    command.program = words.front();
    command.arguments.assign(words.begin() + 1, words.end());
    return command;
}

bool helper_is_sanitized() { return DAEMON_HELPER_SANITIZED; }

// Valgrind loads its own libraries into a program through LD_PRELOAD. This asks about the test
// process, while helper_is_wrapped() asks about the helper.
bool caller_under_valgrind() {
    return environment_or("LD_PRELOAD", "").find("/vgpreload_") != std::string::npos;
}

bool helper_is_wrapped() { return !environment_or("DAEMON_HELPER_WRAPPER", "").empty(); }

// Can only lengthen timeouts: text that is no number reads as 0, and anything up to 1 gives 1.
int time_scale() {
    const long scale = std::strtol(environment_or("DAEMON_HELPER_TIME_SCALE", "1").c_str(), nullptr, 10);
    return scale > 1 ? static_cast<int>(scale) : 1;
}

// With a scale of 3 this is 30 s for the plain helper and 180 s for a wrapped one.
std::chrono::milliseconds request_timeout() { return (helper_is_wrapped() ? 60s : 10s) * time_scale(); }

// Sends the bytes exactly as given, so a test can break the framing on purpose; run_tokens()
// leaves the framing to the client.
daemon_helper::helper_result run_raw(std::string_view input, const daemon_helper::helper_command& command) {
    daemon_helper::request_options options;
    options.timeout = request_timeout();
    daemon_helper::helper_request request(command, input, options);
    return daemon_helper::run_to_end(request);
}

daemon_helper::helper_result run_tokens(const std::vector<std::string>& tokens,
                                        const daemon_helper::helper_command& command) {
    return daemon_helper::run_request(command, tokens, request_timeout());
}

std::string sandbox_folder() { return environment_or("DAEMON_HELPER_SANDBOX", ""); }

std::string sandbox_missing() {
    return environment_or("DAEMON_HELPER_SANDBOX_UNAVAILABLE", "the test was not started by scripts/sandbox");
}

// Outside the sandbox the folder is empty and "resolv.conf" would become "/resolv.conf" on the
// real system, so neither constructor nor destructor touches a file then.
sandbox_file::sandbox_file(const char* name, std::string_view contents)
    : path_(sandbox_folder() + "/" + name) {
    if (sandbox_folder().empty()) return;
    // Must come before the write, which truncates the file.
    saved_ = read_file(path_);
    write_file(path_, contents);
}

// Puts the saved text back. A file that did not exist was saved as empty text, so it is left
// empty, not removed.
sandbox_file::~sandbox_file() {
    if (!sandbox_folder().empty()) write_file(path_, saved_);
}

int open_descriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        // No descriptor left to list them with (the table is at its limit):
        // ask each number below the limit instead, where they all are but
        // for any opened before the limit was lowered.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        int count = 0;
        // fcntl fails for a number that is not open, so each open descriptor adds one. Listing
        // opened nothing here, so nothing is subtracted.
        for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) count += ::fcntl(static_cast<int>(fd), F_GETFD) >= 0;
        return count;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count - 1;  // the folder's own descriptor
}

// Counts ended children of this process that nobody has waited for; zombies of other parents are
// left out.
int zombie_children() {
    int zombies = 0;
    DIR* processes = ::opendir("/proc");
    while (const dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        // /proc/PID/stat: "PID (COMMAND) STATE PPID ..."; COMMAND may hold spaces.
        const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        // The last ')' is taken because the command may contain one: "12 (a) b) Z 7" leaves " Z
        // 7".
        const size_t after_command = stat.rfind(')');
        // A process may vanish between the listing and this read; its file then reads as empty and
        // is skipped.
        if (after_command == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_command + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent) zombies += state == 'Z' && parent == ::getpid();
    }
    ::closedir(processes);
    return zombies;
}

// A file that cannot be opened reads as empty text. Reading to the end, not by size, matters for
// files in /proc, which report a size of 0.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

void write_file(const std::string& path, std::string_view contents) {
    // Rewritten in place: the file may be the source of a bind mount.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

daemon_helper::helper_command helper_with_stream(const char* mode) {
    return helper_command({std::string(DAEMON_HELPER_TEST_TOOLS) + "/redirect", mode});
}

// A closed descriptor's number is free, and the next open takes the lowest free one, so a
// wrapper's own file can land on it. The full and broken-pipe modes keep the number occupied.
bool wrapper_fills_closed_stream(std::string_view mode) {
    return helper_is_wrapped() && mode.ends_with("-closed");
}

std::string mode_test_name(std::string_view mode) {
    std::string name(mode);
    for (char& ch : name) ch = ch == '-' ? '_' : ch;
    return name;
}

// Returns the child's pid, which the caller must wait for, or -1. The words are taken by value
// because argv points into them and needs writable characters.
pid_t spawn_quietly(std::vector<std::string> words, const std::string& output_path) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Looks a bare name up in PATH. The error is the return value, not errno, and pid is
    // meaningful only when it is 0.
    const int error = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return error == 0 ? pid : -1;
}

// The output goes through a temporary file, so the child can write any amount with nobody reading.
// The exit status is ignored, and a failed start gives empty text.
std::string output_of(std::vector<std::string> words) {
    char path[] = "/tmp/daemon-helper-output-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return "";
    ::close(file);
    const pid_t pid = spawn_quietly(std::move(words), path);
    if (pid >= 0) {
        // Waits for the exit before the file is read, so the output is complete; a signal only
        // restarts the wait.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::string output = pid >= 0 ? read_file(path) : "";
    ::unlink(path);
    return output;
}

namespace {

// A group's calls into `calls`: `systemd-analyze syscall-filter` lists the
// group's name, then its description and members, one a line.
void add_group(const std::string& group, std::set<std::string>& calls, std::set<std::string>& groups_seen) {
    // A group already seen is not expanded again, which also stops the recursion if groups name
    // each other.
    if (!groups_seen.insert(group).second) return;
    std::istringstream lines(output_of({"systemd-analyze", "syscall-filter", group}));
    std::string line;
    std::getline(lines, line);  // the group's own name
    while (std::getline(lines, line)) {
        std::string word;
        std::istringstream(line) >> word;
        if (word.empty() || word[0] == '#') continue;
        if (word[0] == '@') {
            add_group(word, calls, groups_seen);
        } else {
            calls.insert(word);
        }
    }
}

}  // namespace

// The set is empty when systemd-analyze cannot be run.
std::set<std::string> system_service_calls() {
    std::set<std::string> calls, groups;
    add_group("@system-service", calls, groups);
    return calls;
}

dns_server::dns_server() {
    const std::string folder = sandbox_folder();
    if (folder.empty() || accepts_tcp_on_dns_port()) return;  // outside, or one is there already
    log_path_ = folder + "/dnsmasq-" + std::to_string(::getpid()) + ".log";
    // With --no-daemon the server stays in the foreground, so pid_ is the server itself and can be
    // waited for and signalled.
    pid_ = spawn_quietly({"dnsmasq", "--no-daemon", std::string("--conf-file=") + DAEMON_HELPER_TEST_ZONE,
                          "--log-facility=" + log_path_, "--pid-file="});
    if (pid_ < 0) return;
    // Up to 500 tries 10 ms apart, about 5 s, until the port accepts connections.
    for (int attempt = 0; attempt < 500 && !accepts_tcp_on_dns_port(); ++attempt) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it gave up
            // The child is reaped by now and its number may be reused, so it must not be signalled
            // later.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

dns_server::~dns_server() {
    // The guard matters: kill() with -1 or 0 would signal many processes, not one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Reaping the server keeps it from being counted by zombie_children().
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The log is written by another process and can lag behind the answer, so it is read again for
// about 3 s. The spaces around the name make it match whole: "1.2.0.192.in-addr.arpa" is not found
// inside "51.2.0.192.in-addr.arpa".
bool dns_server::wait_for_query(std::string_view reverse_name) const {
    const std::string wanted = "query[PTR] " + std::string(reverse_name) + " ";
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (query_log().find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace test_support
