// CPU of a softphone during a call through kamailio, for PCMU and G.722, on the call
// rig's LAN of network namespaces (tests/e2e/calls): baresip 202 in NAME-far calls 201,
// which is first the user agent (ua_driver --calls, capturing a tone from and playing
// into the rig's PulseAudio), then baresip as 201 in the user agent's namespace on the
// same call. Each process's user and system time (from /proc/PID/stat) over the call's
// wall time, as a percentage of one core; the user agent's aim is at most baresip's.
// The call lasts VIDIV_BENCH_CALL_SECONDS seconds (60 unless set). Needs root, kamailio,
// baresip and PulseAudio; says so and ends without a failure when one is missing.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "T_CallLan.h"
#include "T_UaDriver.h"

namespace {

using namespace std::chrono_literals;

constexpr int kUaTone = 1000;
constexpr int kFarTone = 700;
// The user agent's preferred codecs (G.722, PCMA, PCMU); baresip offers one of them.
constexpr const char* kPreferredCodecs = "9,8,0,";

int CallSeconds() {
    const char* text = std::getenv("VIDIV_BENCH_CALL_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

// One line of /proc/.../stat: the command name and user plus system time in seconds.
struct TCpuTime {
    std::string Name;
    double Seconds = 0;
};
std::optional<TCpuTime> ReadCpuTime(const std::string& statFile) {
    std::ifstream file(statFile);
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value;)
        values.push_back(value);
    // Fields 14 (utime) and 15 (stime) of proc(5); the first after ')' is field 3.
    if (values.size() < 13) return std::nullopt;
    const double ticks =
        std::strtod(values[11].c_str(), nullptr) + std::strtod(values[12].c_str(), nullptr);
    return TCpuTime{text.substr(open + 1, close - open - 1),
                    ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// The process's time (all its threads) and each thread's, by thread id.
struct TCpuSnapshot {
    std::optional<TCpuTime> Process;
    std::map<std::string, TCpuTime> Threads;
};
TCpuSnapshot Snapshot(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    TCpuSnapshot snapshot{ReadCpuTime(folder + "/stat"), {}};
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder + "/task", error))
        if (auto time = ReadCpuTime(task.path().string() + "/stat"))
            snapshot.Threads[task.path().filename().string()] = *time;
    return snapshot;
}

// The share of one core a process used while the call ran, and the threads that used
// more than a tenth of a percent, busiest first.
struct TCpuShare {
    double Total = -1;  // negative: the process went away meanwhile
    std::vector<std::pair<std::string, double>> Threads;
};
TCpuShare MeasureCpu(pid_t pid, int seconds) {
    const auto start = std::chrono::steady_clock::now();
    const TCpuSnapshot before = Snapshot(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const TCpuSnapshot after = Snapshot(pid);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TCpuShare share;
    if (!before.Process || !after.Process) return share;
    share.Total = (after.Process->Seconds - before.Process->Seconds) / wall * 100.0;
    for (const auto& [id, time] : after.Threads) {
        const auto earlier = before.Threads.find(id);
        const double used =
            time.Seconds - (earlier == before.Threads.end() ? 0 : earlier->second.Seconds);
        if (used / wall * 100.0 > 0.1) share.Threads.emplace_back(time.Name, used / wall * 100.0);
    }
    std::sort(share.Threads.begin(), share.Threads.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return share;
}

std::string Describe(const TCpuShare& share) {
    std::string text;
    char figure[32];
    for (const auto& [name, percent] : share.Threads) {
        std::snprintf(figure, sizeof figure, " %.2f %%", percent);
        text += (text.empty() ? "" : ", ") + name + figure;
    }
    return text.empty() ? "none above 0.1 %" : text;
}

// The process running `baresip -f folder` (ip netns exec becomes baresip itself).
pid_t BaresipPid(const std::string& folder) {
    const std::string wanted = std::string("-f") + '\0' + folder + '\0';
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string line = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
        const size_t first = line.find('\0');
        if (first == std::string::npos) continue;
        const std::string program = line.substr(0, first);
        if ((program == "baresip" || program.ends_with("/baresip")) &&
            line.compare(first + 1, std::string::npos, wanted) == 0) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

struct TResult {
    TCpuShare UserAgent;
    TCpuShare Baresip;
    std::string UserAgentStats;  // the driver's CALL_STATS line
};

// One codec's two calls on a LAN of its own; false with the reason when a call could not
// be made.
class TCodecRun {
public:
    TCodecRun(const std::string& codec, int seconds) : Codec(codec), Seconds(seconds) {}

    bool Run(TResult& result, std::string& error) {
        if (!Lan.Start(error) || !Lan.StartPulse(error)) return false;
        Far = Lan.StartBaresip("202", "far", kFarTone, Codec, error);
        if (!Far) return false;
        return UserAgentCall(result, error) && BaresipCall(result, error);
    }

private:
    bool UserAgentCall(TResult& result, std::string& error) {
        auto driver = std::make_unique<TUaDriver>(Lan.Dir() + "/ua", "201", kPreferredCodecs,
                                                  VIDIV_CODEC_DIR);
        if (!driver->Started()) return Fail(error, "the user agent's driver did not start");
        if (!driver->WaitForLine("LOGIN success=1", 1, 20s))
            return Fail(error, "the user agent did not log in: " + driver->Text());
        const auto audio = driver->WaitForLine("AUDIO_INIT", 1, 20s);
        if (!audio || audio->rfind("AUDIO_INIT result=1", 0) != 0)
            return Fail(error, "the user agent has no sound devices: " + driver->Text());
        if (Lan.PlayTone("mic", kUaTone, Seconds + 30) <= 0)
            return Fail(error, "no tone for the user agent's capture");
        if (!Far->Dial("201") || !driver->WaitForLine("RINGING_CALL result=1", 1, 20s) ||
            !driver->Send("ACCEPT") || !driver->WaitForLine("AUDIO_START result=1", 1, 20s))
            return Fail(error, "the call to the user agent was not set up: " + driver->Text() +
                                   Lan.KamailioLog());
        const auto accepted = driver->WaitForLine("CALL_ACCEPTED", 1, 1s);
        if (!accepted || *accepted != "CALL_ACCEPTED codec=" + Codec)
            return Fail(error, "the user agent's call is not " + Codec + ": " + driver->Text());
        result.UserAgent = MeasureCpu(driver->Pid(), Seconds);
        if (driver->Count("CALL_DISCONNECTED") > 0 || result.UserAgent.Total < 0)
            return Fail(error, "the user agent's call ended before its time: " + driver->Text());
        const int closed = Far->Closed();
        driver->Send("HANGUP");
        const auto stats = driver->WaitForLine("CALL_STATS", 1, 20s);
        result.UserAgentStats = stats ? *stats : "(no CALL_STATS line)";
        WaitUntil([&] { return Far->Closed() > closed; }, 20s);
        // Logs out, so that the PBX has only baresip as 201 for the next call.
        driver->Stop();
        return true;
    }

    bool BaresipCall(TResult& result, std::string& error) {
        TBaresip* ours = Lan.StartBaresip("201", "ua", kUaTone, Codec, error);
        if (!ours) return false;
        const pid_t pid = BaresipPid(Lan.Dir() + "/baresip201");
        if (pid <= 0) return Fail(error, "baresip 201's process not found");
        const int established = Far->Established();
        if (!Far->Dial("201") ||
            !WaitUntil([&] { return ours->Established() > 0 && Far->Established() > established; },
                       20s))
            return Fail(error, "the call to baresip 201 was not set up: " + ours->Log());
        result.Baresip = MeasureCpu(pid, Seconds);
        const int closed = ours->Closed();
        Far->Hangup();
        WaitUntil([&] { return ours->Closed() > closed; }, 20s);
        if (result.Baresip.Total < 0 || closed > 0)
            return Fail(error, "baresip 201's call ended before its time: " + ours->Log());
        return true;
    }

    static bool Fail(std::string& error, const std::string& reason) {
        error = reason;
        return false;
    }

    std::string Codec;
    int Seconds;
    TCallLan Lan;
    TBaresip* Far = nullptr;
};

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("bench_call_cpu: skipped: needs root (network namespaces)\n");
        return 0;
    }
    std::string unsupported = TCallLan::Unsupported();
    for (const char* tool : {"pulseaudio", "paplay"})
        if (unsupported.empty() &&
            !TCallLan::Output(std::string("command -v ") + tool + " >/dev/null 2>&1"))
            unsupported = std::string(tool) + " is not installed";
    if (!unsupported.empty()) {
        std::printf("bench_call_cpu: skipped: %s\n", unsupported.c_str());
        return 0;
    }
    const int seconds = CallSeconds();
    int failures = 0;
    for (const char* codec : {"PCMU", "G722"}) {
        TResult result;
        std::string error;
        const bool done = TCodecRun(codec, seconds).Run(result, error);
        if (!done) {
            std::printf("CPU during a %d s %s call: not measured: %s\n", seconds, codec,
                        error.c_str());
            ++failures;
            continue;
        }
        std::printf(
            "CPU during a %d s %s call through kamailio, %% of one core: user agent "
            "%.2f %%, baresip %.2f %% (aim: the user agent at most baresip's)\n",
            seconds, codec, result.UserAgent.Total, result.Baresip.Total);
        std::printf("  user agent's threads: %s\n", Describe(result.UserAgent).c_str());
        std::printf("  baresip's threads: %s\n", Describe(result.Baresip).c_str());
        std::printf("  user agent: %s\n", result.UserAgentStats.c_str());
    }
    std::printf(
        "  (the user agent captures and plays through PulseAudio; baresip sends a "
        "generated tone and records what it receives to a file, with no sound device)\n");
    return failures == 0 ? 0 : 1;
}
