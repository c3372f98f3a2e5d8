// A child process of a test with its output in a file, stopped (TERM, then KILL) when
// the object goes, and a bounded wait for a condition.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Waits for `ready` up to `limit`, looking again every 50 ms.
inline bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline std::string ReadText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with its output in a file; stopped (TERM, then KILL) when destroyed.
class TChildProcess {
public:
    TChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile)
        : FOutput(outputFile) {
        std::vector<std::string> all = arguments;
        std::vector<char*> argv;
        for (auto& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TChildProcess() { Stop(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    bool Started() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }
    void Signal(int number) {
        if (FPid > 0 && !FEnded) ::kill(FPid, number);
    }
    // Waits for the process to end by itself; true when it did within `limit`.
    bool WaitForExit(std::chrono::milliseconds limit) {
        return WaitUntil(
            [this] {
                if (FEnded || FPid <= 0) return true;
                if (::waitpid(FPid, nullptr, WNOHANG) == FPid) FEnded = true;
                return FEnded;
            },
            limit);
    }
    void Stop() {
        if (FPid <= 0 || FEnded) return;
        ::kill(FPid, SIGTERM);
        if (!WaitForExit(std::chrono::seconds(5))) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
            FEnded = true;
        }
    }
    std::string Text() const { return ReadText(FOutput); }
    // The first output line starting with `prefix`, waited for up to `limit`.
    std::optional<std::string> WaitForLine(const std::string& prefix,
                                           std::chrono::milliseconds limit) const {
        std::optional<std::string> found;
        WaitUntil(
            [&] {
                std::istringstream lines(Text());
                for (std::string line; std::getline(lines, line);)
                    if (line.rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }

private:
    pid_t FPid = -1;
    bool FEnded = false;
    std::string FOutput;
};
