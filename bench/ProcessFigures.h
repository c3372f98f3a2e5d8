// What the benchmarks of a running program read from /proc: its threads' names, context
// switches and CPU time, fields of its status file, and the median of a run's figures.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace process_figures {

using Clock = std::chrono::steady_clock;

struct TThreadSample {
    std::string Name;
    long long Switches = 0;  // voluntary + involuntary
    long long Cpu = 0;       // nanoseconds on a CPU (schedstat)
};

// The whole file behind a newline, so that every field can be found as "\nName:".
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
}

// A field "Name:\tvalue" of a /proc status file.
inline long long StatusField(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + name.size() + 2);
}

inline std::map<int, TThreadSample> SampleThreads(pid_t pid) {
    std::map<int, TThreadSample> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return threads;
    while (const dirent* entry = ::readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        const std::string base = folder + "/" + entry->d_name;
        const std::string status = ReadAll(base + "/status");
        std::string name = ReadAll(base + "/comm").substr(1);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        threads[tid] = {name,
                        StatusField(status, "voluntary_ctxt_switches") +
                            StatusField(status, "nonvoluntary_ctxt_switches"),
                        std::atoll(ReadAll(base + "/schedstat").c_str() + 1)};
    }
    ::closedir(dir);
    return threads;
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace process_figures
