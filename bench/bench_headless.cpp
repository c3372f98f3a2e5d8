// Figures of `vidiv --headless` registered with kamailio on the calls LAN
// (tests/e2e/calls): idle for VIDIV_BENCH_IDLE_SECONDS (60) it should use at most 0.1 % of
// one core, wake at most 60 times a second (voluntary and involuntary context switches of
// all its threads) and hold at most 10 MB resident; then the median of 10 starts to the
// registration and of 10 "CLOSE"s to the end of the process, each with the unregister
// answered. The busiest threads are listed by name, so that a thread that polls shows.
// Needs root for the namespaces; without it the program says so and ends with 0.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFigures.h"
#include "T_CallLan.h"
#include "headless/T_HeadlessUa.h"

namespace {

using namespace process_figures;

// User plus system time of a process or thread from its stat file, in clock ticks.
long long CpuTicks(const std::string& statFile) {
    const std::string stat = ReadAll(statFile);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) user = std::atoll(field.c_str());
        if (i == 15) {
            system = std::atoll(field.c_str());
            break;
        }
    }
    return user + system;
}

// Waits for `ready`, looking every 5 ms; false after `limit`.
template <typename TReady>
bool WaitFor(TReady ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool HasContact(const TCallLan& lan) {
    return lan.Kamcmd("ul.dump").value_or("").find("sip:201@") != std::string::npos;
}

bool MeasureIdle(THeadlessUa& ua, int seconds) {
    using namespace std::chrono_literals;
    if (!ua.Start() || !ua.WaitForMonitor("Login user 201 OK", 20s)) {
        std::printf("the program did not register:\n%s\n", ua.Text().c_str());
        return false;
    }
    // Let the start-up's work (device probing, the first refresh) settle.
    std::this_thread::sleep_for(2s);
    const pid_t pid = ua.Pid();
    const auto before = SampleThreads(pid);
    const long long cpuBefore = CpuTicks("/proc/" + std::to_string(pid) + "/stat");
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = SampleThreads(pid);
    const long long cpuAfter = CpuTicks("/proc/" + std::to_string(pid) + "/stat");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");

    struct TRow {
        int Tid;
        std::string Name;
        long long Switches;
        long long Cpu;
    };
    std::vector<TRow> rows;
    long long switches = 0;
    for (const auto& [tid, sample] : after) {
        const auto found = before.find(tid);
        const bool known = found != before.end();
        const long long count = sample.Switches - (known ? found->second.Switches : 0);
        rows.push_back({tid, sample.Name, count, sample.Cpu - (known ? found->second.Cpu : 0)});
        switches += count;
    }
    std::sort(rows.begin(), rows.end(),
              [](const TRow& a, const TRow& b) { return a.Switches > b.Switches; });

    const double tickSeconds = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu = 100.0 * static_cast<double>(cpuAfter - cpuBefore) * tickSeconds / elapsed;
    std::printf("idle, registered, %.0f s (%zu threads):\n", elapsed, after.size());
    std::printf("  CPU: %.3f %% of one core (aim <= 0.1 %%)\n", cpu);
    std::printf("  wake-ups: %.1f per second (aim <= 60)\n", switches / elapsed);
    // Most of it is shared libraries' pages; the anonymous part is the program's own.
    std::printf("  resident memory: %.1f MB (aim <= 10 MB), %.1f MB of it anonymous\n",
                StatusField(status, "VmRSS") / 1024.0, StatusField(status, "RssAnon") / 1024.0);
    for (const TRow& row : rows)
        std::printf("    thread %d %-16s %.1f wake-ups per second, %.3f %% CPU\n", row.Tid,
                    row.Name.c_str(), row.Switches / elapsed,
                    100.0 * static_cast<double>(row.Cpu) / 1e9 / elapsed);
    ua.Send("CLOSE");
    return ua.Process().WaitForExit(10s);
}

bool MeasureStartAndClose(TCallLan& lan, THeadlessUa& ua, int runs) {
    using namespace std::chrono_literals;
    std::vector<double> starts, closes;
    for (int run = 0; run < runs; ++run) {
        const auto started = Clock::now();
        if (!ua.Start() ||
            !WaitFor([&] { return ua.MonitorCount("Login user 201 OK") > 0; }, 20s)) {
            std::printf("run %d: the program did not register:\n%s\n", run, ua.Text().c_str());
            return false;
        }
        starts.push_back(MillisecondsSince(started));
        // The registrar holds the contact once the 200 went out.
        WaitFor([&] { return HasContact(lan); }, 5s);
        std::this_thread::sleep_for(500ms);
        const auto closing = Clock::now();
        if (ua.Send("CLOSE") != 0 || !ua.Process().WaitForExit(10s)) {
            std::printf("run %d: CLOSE did not end the program:\n%s\n", run, ua.Text().c_str());
            return false;
        }
        closes.push_back(MillisecondsSince(closing));
        if (HasContact(lan)) {
            std::printf("run %d: still registered after the end:\n%s\n", run,
                        lan.Kamcmd("ul.dump").value_or("").c_str());
            return false;
        }
    }
    std::printf("start to registered: median %.0f ms of %d (aim: none set)\n", Median(starts),
                runs);
    std::printf("CLOSE to exit, unregister answered: median %.0f ms of %d (aim <= 3000 ms)\n",
                Median(closes), runs);
    return true;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return 0;
    }
    if (const std::string why = TCallLan::Unsupported(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const char* length = std::getenv("VIDIV_BENCH_IDLE_SECONDS");
    const int seconds = length && std::atoi(length) > 0 ? std::atoi(length) : 60;
    TCallLan lan;
    std::string error;
    if (!lan.Start(error) || !lan.StartPulse(error)) {
        std::printf("the LAN did not start: %s\n", error.c_str());
        return 1;
    }
    THeadlessUa ua(lan.Dir() + "/vidiv");
    const bool done = MeasureIdle(ua, seconds) && MeasureStartAndClose(lan, ua, 10);
    return done ? 0 : 1;
}
