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

// Runs the user agent with no window until it ends.
int RunHeadless(int argc, char** argv, const TOptions& options) {
    TSingleInstance instance;
    if (!instance.Acquire()) {
        // A second instance ends at once and silently, before opening anything.
        if (instance.IsTakenByOther()) return 0;
        std::fprintf(stderr, "vidiv: %s\n", instance.GetLastError().c_str());
        return 1;
    }
    // Lines reach a pipe (a script, a test) as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    TFileDescriptor signalRead;
    TFileDescriptor signalWrite;
    if (!InstallSignals(signalRead, signalWrite)) {
        std::fprintf(stderr, "vidiv: cannot install signal handlers: %s\n", std::strerror(errno));
        return 1;
    }

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sonivert Audio PC"));
    QTimer polling;
    THeadlessHost host({[&polling](int32_t milliseconds) { polling.setInterval(milliseconds); },
                        [] { QCoreApplication::quit(); }},
                       stdout);

    // The USB devices' access outlives the logic and the controllers it makes.
    THidApiAccess hid;
    // After the lock: only now may a crash's leftover socket be replaced.
    TMailslotServer mailslot;
    auto logic = std::make_unique<TSrvFormLogic>(std::make_unique<CUAFactory>(nullptr), &host,
                                                 options.Arguments);
    TSrvFormLogic& srv = *logic;
    if (!mailslot.IsOpen()) srv.Log("Mailslot not available: " + mailslot.GetLastError());
    mailslot.OnLog = [&srv](const std::string& line) { srv.Log(line); };
    srv.SetMailslotReader([&srv, &mailslot] {
        const TMailslotCommand command = mailslot.ReadCommand();
        // Only checked commands reach the logic: a DIAL number goes into a request URI.
        if (command.Kind != TMailslotCommandKind::None) srv.MailslotCommand(command.Text);
    });
    srv.SetMonitorShown(true);

    TIncomingCallLogic& incoming = host.GetIncomingCall();
    incoming = TIncomingCallLogic({[&srv] { return srv.GetCallControl().AcceptIncomingCall(); },
                                   [&srv] { return srv.GetCallControl().TerminateCall(); }});

    QSocketNotifier signalWatch(signalRead.Get(), QSocketNotifier::Read);
    QObject::connect(&signalWatch, &QSocketNotifier::activated, [&srv, &signalRead] {
        char numbers[16];
        const ssize_t count = ::read(signalRead.Get(), numbers, sizeof numbers);
        for (ssize_t i = 0; i < count; ++i) {
            srv.Terminate(numbers[i] == SIGINT ? "Shutting down on SIGINT..."
                                               : "Shutting down on SIGTERM...");
        }
    });

    TPowerEvents power;
    power.OnLog = [&srv](const std::string& line) { srv.Log(line); };
    power.OnPrepareForSleep = [&srv](bool starting) {
        if (starting) {
            srv.Suspend();
        } else {
            srv.Resume();
        }
    };
    power.OnPrepareForShutdown = [&srv](bool starting) { srv.PrepareForShutdown(starting); };
    srv.OnSuspendDone = [&power] { power.ReleaseInhibitor(); };

    QObject::connect(&polling, &QTimer::timeout, [&srv, &host] {
        srv.SystemPolling();
        host.WriteMonitorLines(srv.TakeMonitorLines());
    });
    // USB telephones and headsets before the sound cards; plugging one in restarts.
    srv.SetAudioFamilies(srv.DeviceFamilies(&hid));
    srv.WatchUsbDevices(hid);
    srv.Init();
    power.Start();
    host.WriteMonitorLines(srv.TakeMonitorLines());
    polling.start();

    const int result = QCoreApplication::exec();
    polling.stop();
    signalWatch.setEnabled(false);
    srv.OnSuspendDone = nullptr;
    logic.reset();
    gSignalPipe = -1;
    return result;
}

// Runs the user agent with its windows until it ends; the same wiring as RunHeadless, with
// the settings window as the logic's host.
int RunWindows(int argc, char** argv, const TOptions& options) {
    TSingleInstance instance;
    if (!instance.Acquire()) {
        if (instance.IsTakenByOther()) return 0;
        std::fprintf(stderr, "vidiv: %s\n", instance.GetLastError().c_str());
        return 1;
    }
    TFileDescriptor signalRead;
    TFileDescriptor signalWrite;
    if (!InstallSignals(signalRead, signalWrite)) {
        std::fprintf(stderr, "vidiv: cannot install signal handlers: %s\n", std::strerror(errno));
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonivert Audio PC"));
    // Closing the window only puts it away; the program ends by Exit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(TTrayIcon::Icon(TTrayIcon::ICON_UNREGISTERED));
    TSrv_form form;

    // The USB devices' access outlives the logic and the controllers it makes.
    THidApiAccess hid;
    TMailslotServer mailslot;
    auto logic = std::make_unique<TSrvFormLogic>(std::make_unique<CUAFactory>(nullptr), &form,
                                                 options.Arguments);
    TSrvFormLogic& srv = *logic;
    if (!mailslot.IsOpen()) srv.Log("Mailslot not available: " + mailslot.GetLastError());
    mailslot.OnLog = [&srv](const std::string& line) { srv.Log(line); };
    srv.SetMailslotReader([&srv, &mailslot] {
        const TMailslotCommand command = mailslot.ReadCommand();
        if (command.Kind != TMailslotCommandKind::None) srv.MailslotCommand(command.Text);
    });

    QSocketNotifier signalWatch(signalRead.Get(), QSocketNotifier::Read);
    QObject::connect(&signalWatch, &QSocketNotifier::activated, [&srv, &signalRead] {
        char numbers[16];
        const ssize_t count = ::read(signalRead.Get(), numbers, sizeof numbers);
        for (ssize_t i = 0; i < count; ++i) {
            srv.Terminate(numbers[i] == SIGINT ? "Shutting down on SIGINT..."
                                               : "Shutting down on SIGTERM...");
        }
    });

    TPowerEvents power;
    power.OnLog = [&srv](const std::string& line) { srv.Log(line); };
    power.OnPrepareForSleep = [&srv](bool starting) {
        if (starting) {
            srv.Suspend();
        } else {
            srv.Resume();
        }
    };
    power.OnPrepareForShutdown = [&srv](bool starting) { srv.PrepareForShutdown(starting); };
    srv.OnSuspendDone = [&power] { power.ReleaseInhibitor(); };

    form.SetLogic(&srv);
    srv.SetAudioFamilies(srv.DeviceFamilies(&hid));
    srv.WatchUsbDevices(hid);
    srv.Init();
    power.Start();
    // Visible at start-up, showing the progress on its monitor page.
    form.ShowWindow();
    form.StartPolling();

    const int result = QApplication::exec();
    signalWatch.setEnabled(false);
    srv.OnSuspendDone = nullptr;
    // The window outlives the logic but must not read it while it goes.
    form.SetLogic(nullptr);
    logic.reset();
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
