// SPDX-License-Identifier: MIT
// Per-request cost of daemon-helper, as a parent daemon pays it: spawn, write
// the request, close, read to the end, reap. Every program is measured in the
// same run, interleaved round by round, and given as a ratio to a floor, so
// that the figures hold on a noisy, shared machine. It asserts no timing: it
// fails only when an answer or a status is wrong.
//
//   bench --helper PATH [--static-helper PATH] [--unconfined-helper PATH]
//         --empty PATH --empty-static PATH --rss-probe PATH
//         [--client-library PATH] [--rounds N] [--requests N] [--concurrency K]
//         [--only in-flight|ids|rights] [--service-calls PATH]
//
// --only in-flight measures the 64 requests in flight alone; --only ids the
// event loop with helpers started as another user against without ids;
// --only rights the event loop under each rights regime beside the
// machine's ceiling.
// --service-calls names the calls of systemd's @system-service, one a line,
// for the regimes under that filter.
//
// "resolve-address" cases need the DNS sandbox with the test zone
// (scripts/sandbox --dns); outside it they are left out.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon_helper/client.h"
#if defined(BENCH_WITH_LIBSECCOMP)
#include "names_filter.h"
#endif

namespace {

using daemon_helper::clock;
using daemon_helper::helper_command;
using daemon_helper::helper_result;

struct program;
using runner = helper_result (*)(const program&);

helper_result through_the_client(const program& p);

struct program {
    std::string label;
    helper_command command;
    std::vector<std::string> tokens;
    std::function<bool(const helper_result&)> correct;
    runner run = through_the_client;
};

helper_result through_the_client(const program& p) {
    return daemon_helper::run_request(p.command, p.tokens, std::chrono::seconds(30));
}

// The floor of what any parent pays: posix_spawn with one pipe each way,
// write, close, read to the end, waitpid. No deadline, no output limit, no
// care for signals or descriptors.
helper_result bare_posix_spawn(const program& p) {
    helper_result result;
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return result;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return result;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, output[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(p.command.program.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    const int error = posix_spawn(&pid, argv[0], &files, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&files);
    close(input[0]);
    close(output[1]);
    if (error == 0) {
        const std::string request = daemon_helper::request_input(p.tokens);
        if (write(input[1], request.data(), request.size()) < 0) result.error = errno;
    }
    close(input[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) {
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    if (error == 0 && wait4(pid, &status, 0, &result.usage) == pid && WIFEXITED(status)) {
        result.ending = daemon_helper::helper_ending::exited;
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

// The client through its shared library (--client-library, opened here)
// against the same client linked into this program from the static archive,
// in the same run: the same C calls, through the dynamic linker or not.
struct c_client {
    decltype(&daemon_helper_run) run = nullptr;
    decltype(&daemon_helper_result_free) result_free = nullptr;
};
c_client shared_client;  // filled from the shared library by open_shared_client()

bool open_shared_client(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    shared_client.run = reinterpret_cast<decltype(&daemon_helper_run)>(dlsym(library, "daemon_helper_run"));
    shared_client.result_free =
        reinterpret_cast<decltype(&daemon_helper_result_free)>(dlsym(library, "daemon_helper_result_free"));
    Dl_info where{};
    return shared_client.run != nullptr && shared_client.result_free != nullptr &&
           dladdr(reinterpret_cast<void*>(shared_client.run), &where) != 0 &&
           std::strstr(where.dli_fname, ".so") != nullptr && shared_client.run != &daemon_helper_run;
}

helper_result through_c(const program& p, const c_client& client) {
    std::vector<const char*> arguments, environment, tokens;
    for (const std::string& a : p.command.arguments) arguments.push_back(a.c_str());
    for (const std::string& e : p.command.environment) environment.push_back(e.c_str());
    for (const std::string& t : p.tokens) tokens.push_back(t.c_str());
    for (auto* list : {&arguments, &environment, &tokens}) list->push_back(nullptr);
    const daemon_helper_command command{p.command.program.c_str(), arguments.data(), environment.data()};
    daemon_helper_options options;
    daemon_helper_options_init(&options, sizeof options);
    options.timeout_ms = 30000;
    daemon_helper_result* c_result = nullptr;
    helper_result result;
    if (client.run(&command, tokens.data(), &options, &c_result) != 0) return result;
    result.ending = static_cast<daemon_helper::helper_ending>(c_result->ending);
    result.exit_status = c_result->exit_status;
    result.output.assign(c_result->output, c_result->output_length);
    result.usage = c_result->usage;
    client.result_free(c_result);
    return result;
}

helper_result through_the_static_library(const program& p) {
    return through_c(p, c_client{&daemon_helper_run, &daemon_helper_result_free});
}
helper_result through_the_shared_library(const program& p) { return through_c(p, shared_client); }

struct bench_case {
    std::string title;
    std::string floor_label;  // ratios are to this program
    std::vector<program> programs;
    // Printed beside the table: the first program's wall time over the second's.
    std::vector<std::pair<std::string, std::string>> compared;
};

struct samples {
    std::vector<double> round_wall_us;  // mean wall time per request, one per round
    std::vector<double> cpu_us;         // per request
    std::vector<double> peak_rss_kib;   // per request started through the probe
    long failures = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double microseconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

// Runs `requests` requests of one program on each of `concurrency` threads.
void run_round(const program& p, int requests, int concurrency, samples& into) {
    std::vector<samples> per_thread(static_cast<size_t>(concurrency));
    std::vector<double> thread_wall(static_cast<size_t>(concurrency));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(concurrency));
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&, t] {
            samples& mine = per_thread[static_cast<size_t>(t)];
            const auto started = clock::now();
            for (int i = 0; i < requests; ++i) {
                const helper_result result = p.run(p);
                if (!p.correct(result)) mine.failures++;
                mine.cpu_us.push_back(microseconds(result.usage.ru_utime) +
                                      microseconds(result.usage.ru_stime));
            }
            thread_wall[static_cast<size_t>(t)] =
                std::chrono::duration<double, std::micro>(clock::now() - started).count() / requests;
        });
    }
    for (std::thread& thread : threads) thread.join();
    double wall_sum = 0;
    for (size_t t = 0; t < per_thread.size(); ++t) {
        into.failures += per_thread[t].failures;
        into.cpu_us.insert(into.cpu_us.end(), per_thread[t].cpu_us.begin(), per_thread[t].cpu_us.end());
        wall_sum += thread_wall[t];
    }
    into.round_wall_us.push_back(wall_sum / concurrency);  // mean latency of one request
}

// Peak memory, from a few requests started through the probe (see
// rss_probe.cpp), which reports it as the last line of standard error.
void measure_peak_memory(const program& p, const std::string& probe, samples& into) {
    helper_command probed{probe, {p.command.program}, p.command.environment};
    probed.arguments.insert(probed.arguments.end(), p.command.arguments.begin(), p.command.arguments.end());
    for (int i = 0; i < 5; ++i) {
        helper_result result = daemon_helper::run_request(probed, p.tokens, std::chrono::seconds(30));
        const size_t line = result.diagnostics.rfind("peak-rss-kib ");
        if (line == std::string::npos) {
            into.failures++;
            continue;
        }
        into.peak_rss_kib.push_back(std::strtod(result.diagnostics.c_str() + line + 13, nullptr));
        result.diagnostics.erase(line);
        if (!p.correct(result)) into.failures++;
    }
}

long measure(const bench_case& c, int rounds, int requests, int concurrency, const std::string& probe) {
    std::map<std::string, samples> results;
    for (int round = 0; round < rounds; ++round) {
        for (const program& p : c.programs) run_round(p, requests, concurrency, results[p.label]);
    }
    if (concurrency == 1) {
        for (const program& p : c.programs) measure_peak_memory(p, probe, results[p.label]);
    }

    const double floor_wall = median(results[c.floor_label].round_wall_us);
    const double floor_rss = median(results[c.floor_label].peak_rss_kib);
    std::printf("\n%s, %d at a time (%d rounds of %d requests each)\n", c.title.c_str(), concurrency, rounds,
                requests * concurrency);
    std::printf("  %-24s %10s %19s %9s %9s %9s %8s %8s\n", "program", "wall µs", "min–max", "× floor",
                "CPU µs", "peak KiB", "× peak", "failures");
    long failures = 0;
    for (const program& p : c.programs) {
        const samples& s = results[p.label];
        const auto [low, high] = std::minmax_element(s.round_wall_us.begin(), s.round_wall_us.end());
        const double wall = median(s.round_wall_us);
        const double rss = median(s.peak_rss_kib);
        char range[32];
        std::snprintf(range, sizeof range, "%.0f–%.0f", *low, *high);
        if (concurrency == 1) {
            std::printf("  %-24s %10.0f %19s %9.3f %9.0f %9.0f %8.2f %8ld\n", p.label.c_str(), wall, range,
                        wall / floor_wall, median(s.cpu_us), rss, rss / floor_rss, s.failures);
        } else {
            std::printf("  %-24s %10.0f %19s %9.3f %9.0f %9s %8s %8ld\n", p.label.c_str(), wall, range,
                        wall / floor_wall, median(s.cpu_us), "", "", s.failures);
        }
        failures += s.failures;
    }
    for (const auto& [first, second] : c.compared) {
        std::printf("  %s / %s: %.3f\n", first.c_str(), second.c_str(),
                    median(results[first].round_wall_us) / median(results[second].round_wall_us));
    }
    return failures;
}

// CPU time the whole machine has spent busy, in seconds of one core, from
// /proc/stat: what a driver leaves idle shows whether it or the machine
// bounds its rate.
double machine_busy_seconds() {
    FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) return 0;
    char line[256] = "";
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read || std::strncmp(line, "cpu ", 4) != 0) return 0;
    // user nice system idle iowait irq softirq: all but idle and iowait
    unsigned long long busy = 0;
    char* at = line + 4;
    for (int field = 0; field < 7; ++field) {
        const unsigned long long ticks = std::strtoull(at, &at, 10);
        if (field != 3 && field != 4) busy += ticks;
    }
    return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The calling thread's time on a CPU and its time runnable but waiting for
// one, in seconds, from the scheduler's own account of it.
struct thread_time {
    double running = 0, waiting = 0;
    thread_time operator-(const thread_time& earlier) const {
        return {running - earlier.running, waiting - earlier.waiting};
    }
};

thread_time this_thread_time() {
    FILE* stats = std::fopen("/proc/thread-self/schedstat", "r");
    if (stats == nullptr) return {};
    char line[128] = "";
    const bool read = std::fgets(line, sizeof line, stats) != nullptr;
    std::fclose(stats);
    if (!read) return {};
    char* at = line;
    const unsigned long long running_ns = std::strtoull(at, &at, 10);
    const unsigned long long waiting_ns = std::strtoull(at, &at, 10);
    return {static_cast<double>(running_ns) / 1e9, static_cast<double>(waiting_ns) / 1e9};
}

// `total` requests of one program, `in_flight` at a time, from this one
// thread: helper_request objects in an epoll set. Returns the failures, and
// adds how long each start held the thread (the constructor) to `stalls_us`.
long event_loop_round(const program& p, int total, int in_flight, double& seconds, thread_time& own_time,
                      std::vector<double>& stalls_us, bool as_nobody = false) {
    const std::string input = daemon_helper::request_input(p.tokens);
    daemon_helper::request_options options;
    options.timeout = std::chrono::seconds(30);
    if (as_nobody) options.user = options.group = 65534;
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<daemon_helper::helper_request>> slots(static_cast<size_t>(in_flight));
    long failures = 0;
    int started = 0, finished = 0;
    const auto start_in = [&](size_t slot) {
        const auto before = clock::now();
        slots[slot] = std::make_unique<daemon_helper::helper_request>(p.command, input, options);
        stalls_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - before).count());
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = slot;
        if (epoll_ctl(loop, EPOLL_CTL_ADD, slots[slot]->descriptor(), &event) != 0) failures++;
        started++;
    };
    const auto began = clock::now();
    const thread_time time_before = this_thread_time();
    for (size_t slot = 0; slot < slots.size() && started < total; ++slot) start_in(slot);
    std::vector<epoll_event> ready(slots.size());
    while (finished < total && failures == 0) {
        const int count = epoll_wait(loop, ready.data(), static_cast<int>(ready.size()), 30000);
        if (count <= 0) {
            failures += total - finished;  // nothing moved for 30 s
            break;
        }
        for (int i = 0; i < count; ++i) {
            const auto slot = static_cast<size_t>(ready[static_cast<size_t>(i)].data.u64);
            daemon_helper::helper_request& request = *slots[slot];
            request.advance();
            if (!request.finished()) continue;
            epoll_ctl(loop, EPOLL_CTL_DEL, request.descriptor(), nullptr);
            if (!p.correct(request.take_result())) failures++;
            finished++;
            slots[slot].reset();
            if (started < total) start_in(slot);
        }
    }
    seconds = std::chrono::duration<double>(clock::now() - began).count();
    own_time = this_thread_time() - time_before;
    close(loop);
    return failures;
}

// The same requests from `threads` threads, each calling run_request (or
// `run`: the machine's ceiling is a posix_spawn loop on each core).
long threads_round(const program& p, int total, int threads, double& seconds,
                   runner run = through_the_client) {
    std::atomic<int> next{0};
    std::atomic<long> failures{0};
    const auto began = clock::now();
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (next++ < total) {
                if (!p.correct(run(p))) failures++;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    seconds = std::chrono::duration<double>(clock::now() - began).count();
    return failures;
}

// The descriptors this process has open.
int open_descriptors() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1;  // the listing's own
}

// Holds inheritable descriptors (of /dev/null) until `wanted` are open in
// all, as a daemon holding its clients' connections does.
class held_descriptors {
public:
    explicit held_descriptors(int wanted) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const auto needed = static_cast<rlim_t>(wanted) + 1024;
        if (limit.rlim_cur < needed) {
            limit.rlim_cur = needed;
            limit.rlim_max = std::max(limit.rlim_max, needed);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Each opened on its own, as connections are: dups would share one
        // open file, whose count every child's copy and close would fight over.
        for (int open_now = open_descriptors(); open_now < wanted; ++open_now) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~held_descriptors() {
        for (int fd : held_) close(fd);
    }
    held_descriptors(const held_descriptors&) = delete;
    held_descriptors& operator=(const held_descriptors&) = delete;

private:
    std::vector<int> held_;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// One thread with `in_flight` requests against as many threads blocking in
// run_request, interleaved round by round, with few and with many
// descriptors open: requests per second of both, how long each start held
// the event-loop thread, how much of the time that thread ran and how much
// it was ready to run but waited for a CPU, how many of the machine's cores
// were busy meanwhile, and what CPU time of all processes each request
// cost. From that cost follows the most one thread could reach with every
// core busy: where requests are bound by the machine, no driver can outrun
// another by more than their costs differ.
long measure_in_flight(const program& p, int rounds, int total, int in_flight) {
    const int descriptor_counts[] = {10, 1000, 10000};
    std::printf("\n%s, %d in flight (%d rounds of %d requests each)\n", p.label.c_str(), in_flight, rounds,
                total);
    std::printf("  %-12s %-40s %12s %19s %9s %26s %15s %11s %13s\n", "descriptors", "driver", "requests/s",
                "min–max", "× threads", "start stall µs p50/p99/max", "loop run + wait", "busy cores",
                "CPU µs/req");
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    long failures = 0;
    double loop_with_few = 0;
    for (const int descriptors : descriptor_counts) {
        const held_descriptors held(descriptors);
        const int open_now = open_descriptors();
        std::vector<double> loop_rate, thread_rate, loop_busy, loop_waiting, loop_cores, thread_cores,
            stalls_us;
        for (int round = 0; round < rounds; ++round) {
            double seconds = 0;
            thread_time own_time;
            double busy_before = machine_busy_seconds();
            failures += event_loop_round(p, total, in_flight, seconds, own_time, stalls_us);
            loop_rate.push_back(total / seconds);
            loop_busy.push_back(own_time.running / seconds);
            loop_waiting.push_back(own_time.waiting / seconds);
            loop_cores.push_back((machine_busy_seconds() - busy_before) / seconds);
            busy_before = machine_busy_seconds();
            failures += threads_round(p, total, in_flight, seconds);
            thread_rate.push_back(total / seconds);
            thread_cores.push_back((machine_busy_seconds() - busy_before) / seconds);
        }
        const auto cpu_per_request = [](const std::vector<double>& rates, const std::vector<double>& busy) {
            std::vector<double> per_request;
            for (std::size_t i = 0; i < rates.size(); ++i) per_request.push_back(busy[i] / rates[i]);
            return median(per_request);
        };
        const double loop_cpu = cpu_per_request(loop_rate, loop_cores);
        const double thread_cpu = cpu_per_request(thread_rate, thread_cores);
        const double threads_median = median(thread_rate);
        for (const auto& [label, rates, busy_cores, cpu] :
             {std::tuple{"one thread, epoll over helper_request", &loop_rate, &loop_cores, loop_cpu},
              std::tuple{"threads, each calling run_request", &thread_rate, &thread_cores, thread_cpu}}) {
            const auto [low, high] = std::minmax_element(rates->begin(), rates->end());
            char range[32], stall[48] = "", busy[24] = "";
            std::snprintf(range, sizeof range, "%.0f–%.0f", *low, *high);
            if (rates == &loop_rate) {
                std::snprintf(stall, sizeof stall, "%.0f / %.0f / %.0f", percentile(stalls_us, 0.5),
                              percentile(stalls_us, 0.99), percentile(stalls_us, 1.0));
                std::snprintf(busy, sizeof busy, "%.0f + %.0f %%", 100 * median(loop_busy),
                              100 * median(loop_waiting));
            }
            std::printf("  %-12d %-40s %12.0f %19s %9.3f %26s %15s %11.1f %13.0f\n", open_now, label,
                        median(*rates), range, median(*rates) / threads_median, stall, busy,
                        median(*busy_cores), cpu * 1e6);
        }
        std::printf("  one thread with all %ld cores busy at its CPU per request: at most %.3f × threads\n",
                    cores, static_cast<double>(cores) / loop_cpu / threads_median);
        if (descriptors == descriptor_counts[0])
            loop_with_few = median(loop_rate);
        else
            std::printf("  one thread at %d descriptors / at %d: %.3f\n", open_now, descriptor_counts[0],
                        median(loop_rate) / loop_with_few);
    }
    std::printf("  failures: %ld\n", failures);
    return failures;
}

// The rights a daemon may run with, each of which decides how a start
// takes its streams with many descriptors open. Set in a process of its
// own, after its descriptor limit was raised; false if it could not be.
// `service_calls` is a file of the calls of systemd's @system-service.
struct rights_regime {
    const char* name;
    bool (*enter)(const std::string& service_calls);
};

// As a unit with SystemCallFilter=@system-service and the helper's own four
// calls has it: what it leaves out killed or refused with EPERM.
bool enter_service_filter([[maybe_unused]] const std::string& service_calls, [[maybe_unused]] bool kill) {
#if defined(BENCH_WITH_LIBSECCOMP)
    return !service_calls.empty() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           test_support::load_names_filter(kill, service_calls);
#else
    return false;
#endif
}

bool drop_ptrace_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    if (syscall(SYS_capget, &header, capabilities) != 0) return false;
    capabilities[CAP_SYS_PTRACE / 32].effective &= ~(1U << (CAP_SYS_PTRACE % 32));
    capabilities[CAP_SYS_PTRACE / 32].permitted &= ~(1U << (CAP_SYS_PTRACE % 32));
    return syscall(SYS_capset, &header, capabilities) == 0;
}

const rights_regime rights_regimes[] = {
    {"plain", [](const std::string&) { return true; }},
    {"under an allow-all seccomp filter",
     [](const std::string&) {
         sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
         sock_fprog filter{1, allow};
         return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
     }},
    {"under a filter that kills at pidfd_getfd",
     [](const std::string&) {
         // As a service manager's @system-service, which has no pidfd_getfd.
         sock_filter program[] = {
             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
             BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
             BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
         };
         sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
         return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
     }},
    {"under systemd's @system-service, killing",
     [](const std::string& service_calls) { return enter_service_filter(service_calls, true); }},
    {"under systemd's @system-service, with EPERM",
     [](const std::string& service_calls) { return enter_service_filter(service_calls, false); }},
    {"after setuid to 65534 (not dumpable)",
     [](const std::string&) {
         return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                setresuid(65534, 65534, 65534) == 0;
     }},
    {"real and effective ids differing",
     [](const std::string&) {
         return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                setresuid(65534, 65533, 65533) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
     }},
    {"ptrace refused (not dumpable, no CAP_SYS_PTRACE)",
     [](const std::string&) { return drop_ptrace_capability() && prctl(PR_SET_DUMPABLE, 0) == 0; }},
};

// One round of one regime, in a process of its own: the loop at 10
// descriptors, then at 10,000. Its rate and its thread's CPU time per
// request at each, and its failures; failures -1 if the regime could not
// be entered.
struct regime_round {
    double rate[2] = {0, 0};
    double cpu_us[2] = {0, 0};
    long failures = 0;
};
constexpr std::array<int, 2> regime_descriptors = {10, 10000};

regime_round run_regime_round(const rights_regime& regime, const program& p, int total,
                              const std::string& service_calls) {
    regime_round round;
    int report[2];
    if (pipe(report) != 0) return {{0, 0}, {0, 0}, 1};
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const rlimit limit{static_cast<rlim_t>(regime_descriptors.back()) + 1024,
                           static_cast<rlim_t>(regime_descriptors.back()) + 1024};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || !regime.enter(service_calls)) {
            round.failures = -1;
        } else {
            for (size_t i = 0; i < regime_descriptors.size(); ++i) {
                const held_descriptors held(regime_descriptors[i]);
                double seconds = 0;
                thread_time own_time;
                std::vector<double> stalls_us;
                round.failures += event_loop_round(p, total, 64, seconds, own_time, stalls_us);
                round.rate[i] = total / seconds;
                round.cpu_us[i] = own_time.running / total * 1e6;
            }
        }
        (void)!write(report[1], &round, sizeof round);
        _exit(0);
    }
    close(report[1]);
    if (read(report[0], &round, sizeof round) != sizeof round) round = {{0, 0}, {0, 0}, 1};
    close(report[0]);
    waitpid(child, nullptr, 0);
    return round;
}

// One event-loop thread with 64 requests in flight at 10 and at 10,000
// descriptors, under each rights regime, beside the machine's ceiling:
// all interleaved round by round.
long measure_rights_regimes(const program& p, int rounds, int total, const std::string& service_calls) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf(
        "\n%s, one thread with 64 in flight at 10 and %d descriptors, under each rights regime (%d "
        "rounds of %d requests each)\n",
        p.label.c_str(), regime_descriptors.back(), rounds, total);
    std::vector<double> ceiling;
    std::vector<std::vector<regime_round>> results(std::size(rights_regimes));
    long failures = 0;
    for (int round = 0; round < rounds; ++round) {
        double seconds = 0;
        failures += threads_round(p, total, static_cast<int>(cores), seconds, bare_posix_spawn);
        ceiling.push_back(total / seconds);
        for (size_t r = 0; r < std::size(rights_regimes); ++r)
            results[r].push_back(run_regime_round(rights_regimes[r], p, total, service_calls));
    }
    const double ceiling_rate = median(ceiling);
    const auto [ceiling_low, ceiling_high] = std::minmax_element(ceiling.begin(), ceiling.end());
    std::printf(
        "  the machine's ceiling (a posix_spawn loop on each of %ld cores): %.0f requests/s (%.0f–%.0f)\n",
        cores, ceiling_rate, *ceiling_low, *ceiling_high);
    std::printf("  %-50s %12s %12s %15s %9s %9s %15s %11s\n", "regime", "req/s at 10", "at 10000",
                "ratio min–max", "CPU µs", "at 10000", "ratio min–max", "× ceiling");
    for (size_t r = 0; r < std::size(rights_regimes); ++r) {
        std::vector<double> rate[2], cpu[2], rate_ratio, cpu_ratio;
        bool entered = true;
        for (const regime_round& one : results[r]) {
            if (one.failures < 0) {
                entered = false;
                continue;
            }
            failures += one.failures;
            for (int i = 0; i < 2; ++i) {
                rate[i].push_back(one.rate[i]);
                cpu[i].push_back(one.cpu_us[i]);
            }
            rate_ratio.push_back(one.rate[1] / one.rate[0]);
            cpu_ratio.push_back(one.cpu_us[1] / one.cpu_us[0]);
        }
        if (!entered) {
            std::printf("  %-50s could not be entered here\n", rights_regimes[r].name);
            continue;
        }
        char rate_range[32], cpu_range[32];
        const auto [rate_low, rate_high] = std::minmax_element(rate_ratio.begin(), rate_ratio.end());
        const auto [cpu_low, cpu_high] = std::minmax_element(cpu_ratio.begin(), cpu_ratio.end());
        std::snprintf(rate_range, sizeof rate_range, "%.2f–%.2f", *rate_low, *rate_high);
        std::snprintf(cpu_range, sizeof cpu_range, "%.2f–%.2f", *cpu_low, *cpu_high);
        std::printf("  %-50s %12.0f %12.0f %15s %9.0f %9.0f %15s %5.2f %5.2f\n", rights_regimes[r].name,
                    median(rate[0]), median(rate[1]), rate_range, median(cpu[0]), median(cpu[1]), cpu_range,
                    median(rate[0]) / ceiling_rate, median(rate[1]) / ceiling_rate);
    }
    std::printf("  failures: %ld\n", failures);
    return failures;
}

// One event-loop thread with 64 in flight, its helpers started as user and
// group 65534 and as this process's own, at 10 and at 10,000 descriptors,
// interleaved round by round: how long each start held the loop thread and
// the rate, with the rate with ids over the rate without from each round.
long measure_ids(const program& p, int rounds, int total) {
    std::printf(
        "\n%s, one thread with 64 in flight, as user and group 65534 and without ids (%d rounds of %d "
        "requests each)\n",
        p.label.c_str(), rounds, total);
    if (geteuid() != 0) {
        std::printf("  (not root: no start may change ids here)\n");
        return 0;
    }
    std::printf("  %-12s %-24s %12s %19s %26s %22s\n", "descriptors", "start", "requests/s", "min–max",
                "start stall µs p50/p99/max", "with ids / without");
    long failures = 0;
    for (const int descriptors : regime_descriptors) {
        const held_descriptors held(descriptors);
        const int open_now = open_descriptors();
        std::vector<double> rate[2], stalls_us[2], ratio;
        for (int round = 0; round < rounds; ++round) {
            for (int with_ids = 0; with_ids < 2; ++with_ids) {
                double seconds = 0;
                thread_time own_time;
                failures +=
                    event_loop_round(p, total, 64, seconds, own_time, stalls_us[with_ids], with_ids == 1);
                rate[with_ids].push_back(total / seconds);
            }
            ratio.push_back(rate[1].back() / rate[0].back());
        }
        const auto [ratio_low, ratio_high] = std::minmax_element(ratio.begin(), ratio.end());
        for (int with_ids = 0; with_ids < 2; ++with_ids) {
            const auto [low, high] = std::minmax_element(rate[with_ids].begin(), rate[with_ids].end());
            char range[32], stall[48], compared[40] = "";
            std::snprintf(range, sizeof range, "%.0f–%.0f", *low, *high);
            std::snprintf(stall, sizeof stall, "%.0f / %.0f / %.0f", percentile(stalls_us[with_ids], 0.5),
                          percentile(stalls_us[with_ids], 0.99), percentile(stalls_us[with_ids], 1.0));
            if (with_ids == 1)
                std::snprintf(compared, sizeof compared, "%.3f (%.3f–%.3f)", median(ratio), *ratio_low,
                              *ratio_high);
            std::printf("  %-12d %-24s %12.0f %19s %26s %22s\n", open_now,
                        with_ids == 1 ? "user and group 65534" : "without ids", median(rate[with_ids]), range,
                        stall, compared);
        }
    }
    std::printf("  failures: %ld\n", failures);
    return failures;
}

std::function<bool(const helper_result&)> exits_with(int status, const std::string& output) {
    return [=](const helper_result& r) {
        return r.ending == daemon_helper::helper_ending::exited && r.exit_status == status &&
               (output == "*" || r.output == output);
    };
}

std::function<bool(const helper_result&)> getent_answers(int status, const std::string& name) {
    return [=](const helper_result& r) {
        return r.ending == daemon_helper::helper_ending::exited && r.exit_status == status &&
               (name.empty() ? r.output.empty() : r.output.find(" " + name + "\n") != std::string::npos);
    };
}

// A positive count from the command line, or 0 for anything else.
int count_option(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value > 0 && value < 1000000 ? static_cast<int>(value) : 0;
}

}  // namespace

// An exception (memory exhausted, a token that the client refuses) ends the
// run as a failure, said.
int main(int argc, char** argv) try {
    std::map<std::string, std::string> paths;
    int rounds = 7, requests = 200, concurrency = static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--rounds")
            rounds = count_option(value);
        else if (option == "--requests")
            requests = count_option(value);
        else if (option == "--concurrency")
            concurrency = count_option(value);
        else
            paths[option.substr(2)] = value;
    }
    if (paths["helper"].empty() || paths["empty"].empty() || paths["empty-static"].empty() ||
        paths["rss-probe"].empty() || rounds < 1 || requests < 1 || concurrency < 1) {
        std::fprintf(
            stderr,
            "usage: bench --helper PATH [--static-helper PATH] [--unconfined-helper PATH] --empty PATH "
            "--empty-static PATH "
            "--rss-probe PATH [--client-library PATH] [--rounds N] [--requests N] [--concurrency K] "
            "[--only in-flight|ids|rights] [--service-calls PATH]\n");
        return 64;
    }
    const bool in_sandbox = std::getenv("DAEMON_HELPER_SANDBOX") != nullptr;
    const bool with_static = !paths["static-helper"].empty();
    const bool with_unconfined = !paths["unconfined-helper"].empty();
    const auto run = [](const std::string& path) { return helper_command{path, {}, {}}; };

    std::vector<bench_case> cases;
    {
        bench_case version{"version", "empty program", {}, {}};
        version.programs.push_back({"empty program", run(paths["empty"]), {}, exits_with(0, "")});
        version.programs.push_back(
            {"empty program, static", run(paths["empty-static"]), {}, exits_with(0, "")});
        version.programs.push_back({"daemon-helper", run(paths["helper"]), {"version"}, exits_with(0, "1")});
        if (with_static) {
            version.programs.push_back(
                {"daemon-helper, static", run(paths["static-helper"]), {"version"}, exits_with(0, "1")});
        }
        if (with_unconfined) {  // "version" never confines itself: the same cost
            version.programs.push_back({"daemon-helper, unconfined build",
                                        run(paths["unconfined-helper"]),
                                        {"version"},
                                        exits_with(0, "1")});
            version.compared.emplace_back("daemon-helper", "daemon-helper, unconfined build");
        }
        cases.push_back(version);

        bench_case client{"version, the client against a bare posix_spawn loop", "posix_spawn loop", {}, {}};
        client.programs.push_back(
            {"posix_spawn loop", run(paths["helper"]), {"version"}, exits_with(0, "1"), bare_posix_spawn});
        client.programs.push_back({"daemon-helper", run(paths["helper"]), {"version"}, exits_with(0, "1")});
        cases.push_back(client);

        if (!paths["client-library"].empty()) {
            if (!open_shared_client(paths["client-library"])) {
                std::fprintf(stderr, "bench: cannot use %s: %s\n", paths["client-library"].c_str(),
                             dlerror());
                return 64;
            }
            // The static library twice: what two identical programs differ by
            // in this run, the noise to read the shared library's figure against.
            bench_case linking{
                "version, the client as a shared library against the static one",
                "static library",
                {},
                {{"shared library", "static library"}, {"static library, again", "static library"}}};
            for (const char* label : {"static library", "shared library", "static library, again"}) {
                const bool shared = std::strcmp(label, "shared library") == 0;
                linking.programs.push_back(
                    {label,
                     run(paths["helper"]),
                     {"version"},
                     exits_with(0, "1"),
                     shared ? through_the_shared_library : through_the_static_library});
            }
            cases.push_back(linking);
        }
    }
    struct lookup {
        const char* title;
        const char* address;
        const char* name;  // empty: no name
    };
    const lookup lookups[] = {{"resolve-address, IPv4 with a name", "192.0.2.1", "alpha.example"},
                              {"resolve-address, IPv6 with a name", "2001:db8::1", "charlie.example"},
                              {"resolve-address, no name", "192.0.2.99", ""}};
    if (in_sandbox) {
        for (const lookup& l : lookups) {
            const bool found = *l.name != '\0';
            bench_case c{l.title, "getent", {}, {}};
            const helper_command getent{"/usr/bin/getent", {"-s", "hosts:dns", "hosts", l.address}, {}};
            c.programs.push_back({"getent", getent, {}, getent_answers(found ? 0 : 2, l.name)});
            c.programs.push_back({"daemon-helper",
                                  run(paths["helper"]),
                                  {"resolve-address", l.address},
                                  exits_with(found ? 0 : 3, l.name)});
            if (with_static) {
                c.programs.push_back({"daemon-helper, static",
                                      run(paths["static-helper"]),
                                      {"resolve-address", l.address},
                                      exits_with(found ? 0 : 3, l.name)});
            }
            if (with_unconfined) {  // the cost of seccomp and Landlock
                c.programs.push_back({"daemon-helper, unconfined",
                                      run(paths["unconfined-helper"]),
                                      {"resolve-address", l.address},
                                      exits_with(found ? 0 : 3, l.name)});
                c.compared.emplace_back("daemon-helper", "daemon-helper, unconfined");
            }
            cases.push_back(c);
        }
    } else {
        std::printf("(outside the DNS sandbox: resolve-address cases left out)\n");
    }

    std::printf(
        "per request: spawn, write, close, read to the end, reap; medians over rounds; "
        "%u cores\n",
        std::thread::hardware_concurrency());
    long failures = 0;
    if (!paths["only"].empty()) cases.clear();
    for (const bench_case& c : cases) {
        failures += measure(c, rounds, requests, 1, paths["rss-probe"]);
        if (concurrency > 1) {
            failures +=
                measure(c, rounds, std::max(1, requests / concurrency), concurrency, paths["rss-probe"]);
        }
    }
    const program version{"version", run(paths["helper"]), {"version"}, exits_with(0, "1")};
    const int in_flight_total = 64 * std::max(1, requests / 16);
    if (paths["only"].empty() || paths["only"] == "in-flight")
        failures += measure_in_flight(version, rounds, in_flight_total, 64);
    if (paths["only"].empty() || paths["only"] == "ids")
        failures += measure_ids(version, rounds, in_flight_total);
    if (paths["only"].empty() || paths["only"] == "rights")
        failures += measure_rights_regimes(version, rounds, in_flight_total, paths["service-calls"]);
    std::printf("\nfailures: %ld\n", failures);
    return failures == 0 ? 0 : 1;
} catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
}
