// The program's entry: `vidiv --version`, `vidiv --send TEXT` (one mailslot command to the
// running instance), `vidiv --headless` (the user agent with no window: monitor lines on
// standard output, ended by SIGTERM, SIGINT or the mailslot command "CLOSE", each of which
// unregisters first) and plain `vidiv`, the same user agent with its settings window, tray
// icon, incoming-call pop-up and keypad. With no display to open, plain `vidiv` says so
// and runs headless.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "C_UAFactory.h"
#include "T_CallControl.h"
#include "T_FileDescriptor.h"
#include "T_HeadlessHost.h"
#include "T_HidApiAccess.h"
#include "T_MailslotServer.h"
#include "T_PowerEvents.h"
#include "T_SingleInstance.h"
#include "T_SrvForm.h"
#include "T_SrvFormLogic.h"
#include "Utilities.h"

namespace {

struct TOptions {
    bool Version = false;
    bool Headless = false;
    bool Help = false;
    bool Send = false;
    std::string SendText;
    std::string Error;
    std::vector<std::string> Arguments;  // the rest, for the logic ("norestart")
};

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--version") {
            options.Version = true;
        } else if (argument == "--headless") {
            options.Headless = true;
        } else if (argument == "--help" || argument == "-h") {
            options.Help = true;
        } else if (argument == "--send") {
            if (i + 1 >= argc) {
                options.Error = "--send needs the command text";
                return options;
            }
            options.Send = true;
            options.SendText = argv[++i];
        } else {
            options.Arguments.push_back(argument);
        }
    }
    return options;
}

void PrintUsage() {
    std::printf(
        "usage: vidiv [--headless] [norestart]\n"
        "       vidiv --send TEXT   send a command to the running instance:\n"
        "                           CLOSE, IDLE, ACCEPT, REJECT, HANGUP,\n"
        "                           \"DIAL <number>\", \"DTMF <digits>\"\n"
        "       vidiv --version\n");
}

int SendCommand(const std::string& text) {
    std::string error;
    if (SendMailslotCommand(text, &error)) return 0;
    std::fprintf(stderr, "vidiv: %s\n", error.c_str());
    return 1;
}

// SIGTERM and SIGINT reach the main loop through a pipe: the handler only writes a byte,
// the only safe thing it can do, and the loop turns it into an orderly exit.
int gSignalPipe = -1;

void OnSignal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    if (gSignalPipe >= 0) (void)::write(gSignalPipe, &byte, 1);
    errno = saved;
}

bool InstallSignals(TFileDescriptor& readEnd, TFileDescriptor& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    readEnd = TFileDescriptor(ends[0]);
    writeEnd = TFileDescriptor(ends[1]);
    gSignalPipe = writeEnd.Get();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Takes the single-instance lock and installs the signal pipe, which both programs do
// before anything else; false, with the exit code in `exitCode`, when the program must end.
bool Prepare(TSingleInstance& instance, TFileDescriptor& signalRead, TFileDescriptor& signalWrite,
             int& exitCode) {
    if (!instance.Acquire()) {
        // A second instance ends at once and silently, before opening anything.
        exitCode = instance.IsTakenByOther() ? 0 : 1;
        if (exitCode != 0) std::fprintf(stderr, "vidiv: %s\n", instance.GetLastError().c_str());
        return false;
    }
    if (!InstallSignals(signalRead, signalWrite)) {
        std::fprintf(stderr, "vidiv: cannot install signal handlers: %s\n", std::strerror(errno));
        exitCode = 1;
        return false;
    }
    return true;
}

// The user agent as both programs run it: the main window's logic over `host`, with the
// mailslot read at the end of each tick, SIGTERM and SIGINT ending it like Exit, logind's
// sleep and shutdown signals, and USB telephones and headsets tried before the sound cards.
class TProgram {
public:
    TProgram(ISrvFormHost* host, const TOptions& options, int signalRead)
        : Logic(std::make_unique<TSrvFormLogic>(std::make_unique<CUAFactory>(nullptr), host,
                                                options.Arguments)),
          SignalWatch(signalRead, QSocketNotifier::Read) {
        TSrvFormLogic& srv = *Logic;
        if (!Mailslot.IsOpen()) srv.Log("Mailslot not available: " + Mailslot.GetLastError());
        Mailslot.OnLog = [&srv](const std::string& line) { srv.Log(line); };
        srv.SetMailslotReader([&srv, this] {
            const TMailslotCommand command = Mailslot.ReadCommand();
            // Only checked commands reach the logic: a DIAL number goes into a request URI.
            if (command.Kind != TMailslotCommandKind::None) srv.MailslotCommand(command.Text);
        });
        QObject::connect(&SignalWatch, &QSocketNotifier::activated, [&srv, signalRead] {
            char numbers[16];
            const ssize_t count = ::read(signalRead, numbers, sizeof numbers);
            for (ssize_t i = 0; i < count; ++i) {
                srv.Terminate(numbers[i] == SIGINT ? "Shutting down on SIGINT..."
                                                   : "Shutting down on SIGTERM...");
            }
        });
        Power.OnLog = [&srv](const std::string& line) { srv.Log(line); };
        Power.OnPrepareForSleep = [&srv](bool starting) {
            if (starting) {
                srv.Suspend();
            } else {
                srv.Resume();
            }
        };
        Power.OnPrepareForShutdown = [&srv](bool starting) { srv.PrepareForShutdown(starting); };
        srv.OnSuspendDone = [this] { Power.ReleaseInhibitor(); };
    }
    ~TProgram() {
        SignalWatch.setEnabled(false);
        Logic->OnSuspendDone = nullptr;
        Logic.reset();
    }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    TSrvFormLogic& Srv() { return *Logic; }
    // Detects the devices (plugging one in restarts) and starts the logic and the power watch.
    void Start() {
        Logic->SetAudioFamilies(Logic->DeviceFamilies(&Hid));
        Logic->WatchUsbDevices(Hid);
        Logic->Init();
        Power.Start();
    }

private:
    // The USB devices' access outlives the logic and the controllers it makes.
    THidApiAccess Hid;
    // Made after the instance lock: only now may a crash's leftover socket be replaced.
    TMailslotServer Mailslot;
    std::unique_ptr<TSrvFormLogic> Logic;
    QSocketNotifier SignalWatch;
    TPowerEvents Power;
};

// Runs the user agent with no window until it ends.
int RunHeadless(int argc, char** argv, const TOptions& options) {
    TSingleInstance instance;
    TFileDescriptor signalRead;
    TFileDescriptor signalWrite;
    int exitCode = 0;
    if (!Prepare(instance, signalRead, signalWrite, exitCode)) return exitCode;
    // Lines reach a pipe (a script, a test) as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sonivert Audio PC"));
    QTimer polling;
    THeadlessHost host({[&polling](int32_t milliseconds) { polling.setInterval(milliseconds); },
                        [] { QCoreApplication::quit(); }},
                       stdout);
    int result = 0;
    {
        TProgram program(&host, options, signalRead.Get());
        TSrvFormLogic& srv = program.Srv();
        srv.SetMonitorShown(true);
        TIncomingCallLogic& incoming = host.GetIncomingCall();
        incoming = TIncomingCallLogic({[&srv] { return srv.GetCallControl().AcceptIncomingCall(); },
                                       [&srv] { return srv.GetCallControl().TerminateCall(); }});
        QObject::connect(&polling, &QTimer::timeout, [&srv, &host] {
            srv.SystemPolling();
            host.WriteMonitorLines(srv.TakeMonitorLines());
        });
        program.Start();
        host.WriteMonitorLines(srv.TakeMonitorLines());
        polling.start();
        result = QCoreApplication::exec();
        polling.stop();
    }
    gSignalPipe = -1;
    return result;
}

// Runs the user agent with its windows until it ends, with the settings window as the
// logic's host.
int RunWindows(int argc, char** argv, const TOptions& options) {
    TSingleInstance instance;
    TFileDescriptor signalRead;
    TFileDescriptor signalWrite;
    int exitCode = 0;
    if (!Prepare(instance, signalRead, signalWrite, exitCode)) return exitCode;

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonivert Audio PC"));
    // Closing the window only puts it away; the program ends by Exit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(TTrayIcon::Icon(TTrayIcon::ICON_UNREGISTERED));
    TSrv_form form;
    int result = 0;
    {
        TProgram program(&form, options, signalRead.Get());
        form.SetLogic(&program.Srv());
        program.Start();
        // Visible at start-up, showing the progress on its monitor page.
        form.ShowWindow();
        form.StartPolling();
        result = QApplication::exec();
        // The window outlives the logic but must not read it while it goes.
        form.SetLogic(nullptr);
    }
    gSignalPipe = -1;
    return result;
}

// A display to open windows on: X11, Wayland or a platform chosen by hand.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    if (!options.Error.empty()) {
        std::fprintf(stderr, "vidiv: %s\n", options.Error.c_str());
        PrintUsage();
        return 2;
    }
    if (options.Help) {
        PrintUsage();
        return 0;
    }
    if (options.Version) {
        std::printf("VIDIV %s\n", GetOwnVersionText().c_str());
        return 0;
    }
    if (options.Send) return SendCommand(options.SendText);
    const bool windows = !options.Headless && HasDisplay();
    if (!options.Headless && !windows)
        std::fprintf(stderr, "vidiv: no display; running without windows (as --headless)\n");
    try {
        return windows ? RunWindows(argc, argv, options) : RunHeadless(argc, argv, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vidiv: Problema: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "vidiv: Problema\n");
    }
    return 1;
}
