// The user agent of the call tests: ua_driver --calls, started from the test's thread
// (so in the namespace and with the PulseAudio environment that thread has), with
// commands written to its standard input and its event lines read from its output file.
// Stopped (input closed, TERM, then KILL) when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "registration/T_ChildProcess.h"

extern char** environ;

class TUaDriver {
public:
    // Writes the account of `user` (password "pw" + user) with `codecs` as the preferred
    // list into `folder`/config, the codec plug-ins of `codecFolder` beside it, and starts
    // the driver; Started tells whether it runs.
    TUaDriver(const std::string& folder, const std::string& user, const std::string& codecs,
              const std::string& codecFolder)
        : FOutput(folder + "/driver.out") {
        std::filesystem::create_directories(folder + "/config");
        std::filesystem::create_directories(folder + "/state");
        std::error_code ignored;
        std::filesystem::create_directory_symlink(codecFolder, folder + "/config/codec", ignored);
        const auto ha1 = ShellOutput("printf '%s' '" + user + ":sonivert:pw" + user +
                                     "' | md5sum | cut -d' ' -f1");
        std::ofstream(folder + "/config/VIDIV_config.ini")
            << "[Account]\nserver_ip=10.77.0.1\nserver_port=5060\nlogin_expire_time=600\n"
            << "username=" << user << "\npassword=" << ha1.substr(0, 32) << "\nextension=" << user
            << "\ndomain=10.77.0.1\n\n[Audio]\npreferred_codecs=" << codecs
            << "\n\n[SystemSettings]\nverbosity=4\n";
        Spawn({VIDIV_UA_DRIVER, folder + "/config", folder + "/state", "--calls"});
    }
    ~TUaDriver() { Stop(); }
    TUaDriver(const TUaDriver&) = delete;
    TUaDriver& operator=(const TUaDriver&) = delete;

    bool Started() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }

    bool Send(const std::string& command) {
        const std::string line = command + "\n";
        return FInput >= 0 &&
               ::write(FInput, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    std::string Text() const { return ReadText(FOutput); }
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream lines(Text());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    int Count(const std::string& prefix) const { return static_cast<int>(Lines(prefix).size()); }
    // The `number`th line (from 1) starting with `prefix`, waited for up to `limit`.
    std::optional<std::string> WaitForLine(const std::string& prefix, int number,
                                           std::chrono::milliseconds limit) const {
        std::optional<std::string> found;
        WaitUntil(
            [&] {
                const auto lines = Lines(prefix);
                if (static_cast<int>(lines.size()) < number) return false;
                found = lines[number - 1];
                return true;
            },
            limit);
        return found;
    }

    void Stop() {
        if (FInput >= 0) ::close(FInput);
        FInput = -1;
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        if (!WaitUntil([&] { return ::waitpid(FPid, nullptr, WNOHANG) == FPid; },
                       std::chrono::seconds(10))) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        FPid = -1;
    }

private:
    static std::string ShellOutput(const std::string& command) {
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            for (size_t read = 0; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
                text.append(buffer, read);
            ::pclose(pipe);
        }
        return text;
    }

    void Spawn(std::vector<std::string> arguments) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, FOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[0]);
        FInput = pipe[1];
    }

    std::string FOutput;
    pid_t FPid = -1;
    int FInput = -1;  // the driver's standard input
};
