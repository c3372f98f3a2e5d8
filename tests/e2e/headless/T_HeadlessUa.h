// `vidiv --headless` as a user runs it, on the calls LAN (../calls/T_CallLan.h): a folder
// of its own with runtime, configuration and state folders (set in this process's
// environment, so the program and `vidiv --send` both see them), a configuration for
// extension 201 on the LAN's PBX, and the program started from the calling thread, so in
// the namespace and with the PulseAudio environment that thread has. Its monitor lines are
// read from its standard output; it is stopped (TERM, then KILL) when the object goes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "registration/T_ChildProcess.h"

class THeadlessUa {
public:
    static constexpr const char* kUser = "201";

    // Writes the folders and the configuration under `folder` with `codecs` as the
    // preferred list, and points this process's XDG folders at them.
    explicit THeadlessUa(const std::string& folder, const std::string& codecs = "0,")
        : FFolder(folder) {
        namespace fs = std::filesystem;
        for (const char* sub : {"run", "config/Sonivert", "state"})
            fs::create_directories(FFolder + "/" + sub);
        fs::permissions(FFolder + "/run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (FFolder + "/run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (FFolder + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (FFolder + "/state").c_str(), 1);
        // No logind here: a bus address that leads nowhere keeps the machine's out.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + FFolder + "/no-bus").c_str(), 1);
        std::ofstream(FFolder + "/config/Sonivert/VIDIV_config.ini")
            << "[Account]\nserver_ip=10.77.0.1\nserver_port=5060\nlogin_expire_time=600\n"
            << "username=" << kUser << "\npassword=" << Ha1() << "\nextension=" << kUser
            << "\ndomain=10.77.0.1\n\n[Audio]\npreferred_codecs=" << codecs
            << "\n\n[Options]\nlogin_on_start=1\n\n[SystemSettings]\nrealm=sonivert\n"
            << "verbosity=4\n";
    }
    ~THeadlessUa() { FProcess.reset(); }
    THeadlessUa(const THeadlessUa&) = delete;
    THeadlessUa& operator=(const THeadlessUa&) = delete;

    // Starts the program (again, after it ended); false when it could not be started.
    bool Start() {
        FProcess.reset();
        FProcess = std::make_unique<TChildProcess>(
            std::vector<std::string>{VIDIV_PROGRAM, "--headless"}, Output());
        return FProcess->Started();
    }
    TChildProcess& Process() { return *FProcess; }
    pid_t Pid() const { return FProcess ? FProcess->Pid() : -1; }
    std::string Output() const { return FFolder + "/vidiv.out"; }
    std::string Text() const { return FProcess ? FProcess->Text() : ""; }

    // The texts of the monitor lines so far, without their time ("hh.nn.ss|").
    std::vector<std::string> MonitorLines() const {
        std::vector<std::string> lines;
        std::istringstream text(Text());
        for (std::string line; std::getline(text, line);) {
            const size_t bar = line.find('|');
            if (bar != std::string::npos) lines.push_back(line.substr(bar + 1));
        }
        return lines;
    }
    int MonitorCount(const std::string& line) const {
        int count = 0;
        for (const std::string& seen : MonitorLines())
            count += seen == line ? 1 : 0;
        return count;
    }
    // Waits until the monitor line `line` was written `count` times.
    bool WaitForMonitor(const std::string& line, std::chrono::milliseconds limit,
                        int count = 1) const {
        return WaitUntil([&] { return MonitorCount(line) >= count; }, limit);
    }

    // `vidiv --send TEXT` with this process's environment; its exit status.
    int Send(const std::string& text) const {
        const std::string command =
            std::string(VIDIV_PROGRAM) + " --send '" + text + "' >>" + FFolder + "/send.out 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The program's log files, all of them.
    std::string LogText() const {
        std::string text;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(FFolder + "/state/Sonivert/log", ignored))
            text += ReadText(entry.path().string());
        return text;
    }

private:
    // The stored password: MD5 of user, realm and the PBX's password for the user.
    static std::string Ha1() {
        std::string text;
        const std::string command =
            std::string("printf '%s' '") + kUser + ":sonivert:pw" + kUser + "' | md5sum";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[64] = {};
            if (std::fgets(buffer, sizeof buffer, pipe)) text = buffer;
            ::pclose(pipe);
        }
        return text.substr(0, 32);
    }

    std::string FFolder;
    std::unique_ptr<TChildProcess> FProcess;
};
