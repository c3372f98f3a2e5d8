// A PulseAudio daemon of the test's own, with null sinks "call_out", "mic" and "speakers",
// reached by this process's ALSA through the "pulse" plugin and an .asoundrc written into
// a temporary home. The .asoundrc defines the default device (plays into call_out,
// captures from mic.monitor) and two hinted devices that enumeration lists by name:
// "Test USB Headset" (call_out and mic.monitor) and "Test Speakers" (speakers and
// speakers.monitor). ALSA reads its configuration once per process, so a process starts
// one sandbox at most, before its first ALSA call. Everything is removed on Stop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class TPulseSandbox {
public:
    TPulseSandbox() = default;
    ~TPulseSandbox() { Stop(); }
    TPulseSandbox(const TPulseSandbox&) = delete;
    TPulseSandbox& operator=(const TPulseSandbox&) = delete;

    // Waits for `ready` up to `limit`, looking again every few milliseconds.
    static bool WaitUntil(const std::function<bool()>& ready,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Starts the daemon and points ALSA at it; false with the reason otherwise.
    bool Start(std::string& error) {
        char pattern[] = "/tmp/vidiv-pulse-XXXXXX";
        if (!mkdtemp(pattern)) return Fail(error, "cannot make a temporary folder");
        FFolder = pattern;
        const std::string home = FFolder + "/home";
        const std::string runtime = FFolder + "/run";
        std::filesystem::create_directories(home + "/.config/pulse");
        std::filesystem::create_directories(runtime);
        chmod(runtime.c_str(), 0700);
        FSocket = FFolder + "/native";

        WriteText(FFolder + "/default.pa",
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" + FSocket +
                      "\n"
                      "load-module module-null-sink sink_name=call_out rate=8000 channels=1\n"
                      "load-module module-null-sink sink_name=mic rate=8000 channels=1\n"
                      "load-module module-null-sink sink_name=speakers rate=8000 channels=1\n"
                      "set-default-sink call_out\n"
                      "set-default-source mic.monitor\n");
        const std::string server = "server \"unix:" + FSocket + "\" ";
        WriteText(home + "/.asoundrc",
                  "pcm.vidiv_call_out { type pulse " + server +
                      "device \"call_out\" }\n"
                      "pcm.vidiv_mic { type pulse " +
                      server +
                      "device \"mic.monitor\" }\n"
                      "pcm.vidiv_speakers { type pulse " +
                      server +
                      "device \"speakers\" }\n"
                      "pcm.vidiv_speakers_in { type pulse " +
                      server +
                      "device \"speakers.monitor\" }\n"
                      "pcm.!default { type asym playback.pcm \"vidiv_call_out\" "
                      "capture.pcm \"vidiv_mic\" }\n"
                      "ctl.!default { type pulse " +
                      server +
                      "}\n"
                      "pcm.test_speakers { type asym playback.pcm \"vidiv_speakers\" "
                      "capture.pcm \"vidiv_speakers_in\" "
                      "hint { show on description \"Test Speakers\" } }\n"
                      "pcm.test_headset { type asym playback.pcm \"vidiv_call_out\" "
                      "capture.pcm \"vidiv_mic\" "
                      "hint { show on description \"Test USB Headset\" } }\n");

        SetEnv("HOME", home);
        SetEnv("XDG_RUNTIME_DIR", runtime);
        SetEnv("XDG_CONFIG_HOME", home + "/.config");
        SetEnv("PULSE_SERVER", "unix:" + FSocket);
        SetEnv("XDG_STATE_HOME", FFolder + "/state");

        FDaemon =
            Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false",
                   "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                   "--log-target=file:" + FFolder + "/pulse.log", "-F", FFolder + "/default.pa"});
        if (FDaemon <= 0) return Fail(error, "pulseaudio cannot be started (is it installed?)");
        const bool ready = WaitUntil([this] {
            if (!Alive(FDaemon)) return true;
            return Run({"pactl", "info"}) == 0;
        });
        if (!ready || !Alive(FDaemon)) {
            return Fail(error, "pulseaudio did not come up: " + ReadText(FFolder + "/pulse.log"));
        }
        return true;
    }

    void Stop() {
        for (const pid_t pid : FChildren)
            Kill(pid);
        FChildren.clear();
        FDaemon = 0;
        for (auto& [name, value] : FOldEnv) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        FOldEnv.clear();
        if (!FFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(FFolder, ignored);
            FFolder.clear();
        }
    }

    const std::string& Folder() const { return FFolder; }

    // Starts a program with the sandbox's environment; its standard output goes to
    // `output` and its errors to `errors` (empty: with the output). The sandbox ends it
    // on Stop unless the test does first.
    pid_t Spawn(const std::vector<std::string>& command, const std::string& output = "/dev/null",
                const std::string& errors = "") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (errors.empty()) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        std::vector<char*> argv;
        for (const std::string& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return 0;
        FChildren.push_back(pid);
        return pid;
    }

    // Runs a program to its end; its exit status (-1 when it could not run or took more
    // than `limit`). Its output lands in `output` when given.
    int Run(const std::vector<std::string>& command, std::string* output = nullptr,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const std::string file = FFolder + "/run-" + std::to_string(++FRuns) + ".out";
        const pid_t pid = Spawn(command, file);
        if (pid <= 0) return -1;
        int status = -1;
        const bool ended = WaitUntil([&] { return Reap(pid, status); }, limit);
        if (!ended) Kill(pid);
        Forget(pid);
        if (output) *output = ReadText(file);
        std::remove(file.c_str());
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for a program started with Spawn to end by itself.
    bool WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        int status = 0;
        const bool ended = WaitUntil([&] { return Reap(pid, status); }, limit);
        if (ended) Forget(pid);
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Ends a program started with Spawn and waits for it.
    void Kill(pid_t pid) {
        if (pid <= 0) return;
        int status = 0;
        if (!Reap(pid, status)) {
            kill(pid, SIGTERM);
            if (!WaitUntil([&] { return Reap(pid, status); }, std::chrono::seconds(5))) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        Forget(pid);
    }

    static std::string ReadText(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteText(const std::string& name, const std::string& text) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    bool Fail(std::string& error, const std::string& reason) {
        error = reason;
        Stop();
        return false;
    }

    void SetEnv(const std::string& name, const std::string& value) {
        if (!FOldEnv.count(name)) {
            const char* old = std::getenv(name.c_str());
            FOldEnv[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    static bool Alive(pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    static bool Reap(pid_t pid, int& status) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        return done == pid || done < 0;
    }

    void Forget(pid_t pid) { std::erase(FChildren, pid); }

    std::string FFolder;
    std::string FSocket;
    pid_t FDaemon = 0;
    std::vector<pid_t> FChildren;
    std::map<std::string, std::optional<std::string>> FOldEnv;
    int FRuns = 0;
};
