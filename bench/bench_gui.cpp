// Figures of the desktop windows.
// 1. In this process on Qt's offscreen platform, over the real main-window logic with the
//    outside world answered by stand-ins: a tray click to the settings window's show event,
//    and a call ringing to the pop-up's show event, each the median of 20 runs (aim under
//    100 ms), timed with a steady clock from the action through the logic's ticks.
// 2. The graphical program (`vidiv` without --headless) on a virtual X display in the calls
//    LAN (tests/e2e/calls), registered with kamailio and idle for VIDIV_BENCH_IDLE_SECONDS
//    (60) with its window put away (minimized: there is no tray host on the display): CPU
//    of one core (aim at most 0.2 %), wake-ups of each thread (a meter or monitor timer
//    left running shows on the main thread) and resident memory. Needs root for the
//    namespaces; without it that part says so and the program ends with 0.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "C_UASIPInterface.h"
#include "ProcessFigures.h"
#include "T_CallControl.h"
#include "T_CallControlFakes.h"
#include "T_CallLan.h"
#include "T_SrvForm.h"
#include "T_SrvFormTestSupport.h"
#include "headless/T_HeadlessUa.h"

namespace {

using namespace process_figures;

// --- in this process ---

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

class TQuietController : public ::TFakeController {
public:
    TQuietController() : ::TFakeController(true, true) {}
    bool StartPlay(int32_t, int32_t, int32_t) override { return true; }
    bool StopPlay() override { return true; }
    bool StartRec(int32_t) override { return true; }
    bool StopRec() override { return true; }
    bool Ring(const std::string&) override { return true; }
    void SendDigit(int32_t) override {}
};

// Notes when the watched widget receives its show event.
class TShowWatch : public QObject {
public:
    bool Shown = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) Shown = true;
        return QObject::eventFilter(watched, event);
    }
};

class TInProcess {
public:
    static constexpr int kRuns = 20;

    TInProcess() {
        SetTimeSource(&FTime);
        WriteFile(FConfig.Path() + "VIDIV_config.ini", kTestConfig);
        FForm = std::make_unique<TSrv_form>();
        FForm->OnQuit = [] {};
        FForm->OnOpenSoundControlPanel = [] {};
        // With a tray host, putting the window away hides it.
        FForm->Tray().ForceAvailable(true);
        auto factory =
            std::make_unique<CUAFactory>(nullptr, FConfig.Path(), FState.Path(), "/opt/vidiv/");
        factory->SetManualClock(true);
        FLogic = std::make_unique<TTestLogic>(std::move(factory), FForm.get(),
                                              std::vector<std::string>{});
        TAudioFamily family;
        family.Create = [](const TAudioRequest&) -> std::unique_ptr<CAudioController> {
            return std::make_unique<TQuietController>();
        };
        family.DeviceLabel = "Test audio device detected";
        FLogic->SetAudioFamilies({family});
        FLogic->SetMailslotReader([] {});
        FLogic->Init(false);
        FForm->SetLogic(FLogic.get());
        FForm->ShowWindow();
    }
    ~TInProcess() {
        FForm->SetLogic(nullptr);
        FLogic.reset();
        FForm.reset();
        SetTimeSource(nullptr);
    }
    TInProcess(const TInProcess&) = delete;
    TInProcess& operator=(const TInProcess&) = delete;

    bool Run() {
        for (int i = 0; i < 40 && FLogic->GetSrvState() != SRV_RUNNING; ++i)
            Tick();
        if (FLogic->GetSrvState() != SRV_RUNNING) return Fail("the logic did not reach running");
        FLogic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Tick();
        FLogic->GetCallControl().SetSignalling(&FSignalling);
        std::vector<double> trayToWindow;
        std::vector<double> ringToPopUp;
        for (int run = 0; run < kRuns; ++run) {
            double elapsed = 0;
            if (!TrayClick(elapsed)) return false;
            trayToWindow.push_back(elapsed);
            if (!RingCall(run, elapsed)) return false;
            ringToPopUp.push_back(elapsed);
        }
        std::printf("tray click to window shown: median %.2f ms of %d (aim < 100 ms)\n",
                    Median(trayToWindow), kRuns);
        std::printf("call ringing to pop-up shown: median %.2f ms of %d (aim < 100 ms)\n",
                    Median(ringToPopUp), kRuns);
        return true;
    }

private:
    static constexpr int kTickLimit = 20;

    void Tick() {
        FLogic->SystemPolling();
        QApplication::processEvents();
    }
    static bool Fail(const char* what) {
        std::printf("in-process: %s\n", what);
        return false;
    }
    // Ticks until `watch` saw the show event; false when it never came.
    bool TickUntilShown(const TShowWatch& watch) {
        QApplication::processEvents();
        for (int i = 0; i < kTickLimit && !watch.Shown; ++i)
            Tick();
        return watch.Shown;
    }

    bool TrayClick(double& elapsed) {
        FForm->HideWindow();
        QApplication::processEvents();
        if (FForm->isVisible()) return Fail("the window could not be put away");
        TShowWatch watch;
        FForm->installEventFilter(&watch);
        const auto start = Clock::now();
        FForm->Tray().OnActivated();
        const bool shown = TickUntilShown(watch);
        elapsed = MillisecondsSince(start);
        FForm->removeEventFilter(&watch);
        return shown || Fail("a tray click did not show the window");
    }

    bool RingCall(int run, double& elapsed) {
        TLaFormAccettazione& popUp = FForm->IncomingCallWindow();
        TShowWatch watch;
        popUp.installEventFilter(&watch);
        FSessions.push_back(std::make_unique<call_control_test::TFakeSession>(100 + run));
        bool refuse = false;
        const auto start = Clock::now();
        FLogic->GetCallControl().ProcessIncomingCall(FSessions.back().get(), "202", refuse, false,
                                                     kOfferSdp, "Alice");
        const bool shown = !refuse && TickUntilShown(watch);
        elapsed = MillisecondsSince(start);
        popUp.removeEventFilter(&watch);
        if (!shown) return Fail("a ringing call did not show the pop-up");
        // Refused, so the next run starts with no call.
        popUp.BtnReject->click();
        for (int i = 0;
             i < kTickLimit && FLogic->GetCallControl().GetCallStatus() != TCallControl::CALL_IDLE;
             ++i)
            Tick();
        return FLogic->GetCallControl().GetCallStatus() == TCallControl::CALL_IDLE ||
               Fail("the refused call did not end");
    }

    TTempDir FConfig;
    TTempDir FState;
    TManualTimeSource FTime;
    call_control_test::TFakeSignalling FSignalling;
    std::vector<std::unique_ptr<call_control_test::TFakeSession>> FSessions;
    std::unique_ptr<TSrv_form> FForm;
    std::unique_ptr<TTestLogic> FLogic;
};

// --- the program on a virtual display ---

template <typename TReady>
bool WaitFor(TReady ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A display number nobody holds, from 90 up.
int FreeDisplay() {
    for (int display = 90; display < 200; ++display) {
        struct stat info;
        const std::string number = std::to_string(display);
        if (::stat(("/tmp/.X11-unix/X" + number).c_str(), &info) != 0 &&
            ::stat(("/tmp/.X" + number + "-lock").c_str(), &info) != 0)
            return display;
    }
    return -1;
}

bool MeasureIdle(TCallLan& lan, int seconds) {
    using namespace std::chrono_literals;
    const int display = FreeDisplay();
    if (display < 0) {
        std::printf("no free X display number\n");
        return false;
    }
    const std::string name = ":" + std::to_string(display);
    THeadlessUa folders(lan.Dir() + "/vidiv-gui");
    TChildProcess xvfb({"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                       lan.Dir() + "/xvfb.out");
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    struct stat info;
    if (!xvfb.Started() || !WaitFor([&] { return ::stat(socket.c_str(), &info) == 0; }, 10s)) {
        std::printf("Xvfb did not start\n");
        return false;
    }
    ::setenv("DISPLAY", name.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    TChildProcess program({VIDIV_PROGRAM}, lan.Dir() + "/vidiv-gui.out");
    const bool registered =
        program.Started() &&
        WaitFor(
            [&] {
                return lan.Kamcmd("ul.dump").value_or("").find("sip:201@") != std::string::npos;
            },
            20s);
    if (!registered) {
        std::printf("the program did not register:\n%s\n", program.Text().c_str());
        return false;
    }
    // Let the start-up's work (device probing, putting the window away) settle.
    std::this_thread::sleep_for(3s);
    const pid_t pid = program.Pid();
    const auto before = SampleThreads(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = SampleThreads(pid);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");

    long long switches = 0;
    long long cpu = 0;
    std::printf("graphical program, registered, window put away, %.0f s (%zu threads):\n", elapsed,
                after.size());
    std::vector<std::string> rows;
    for (const auto& [tid, sample] : after) {
        const auto found = before.find(tid);
        const bool known = found != before.end();
        const long long count = sample.Switches - (known ? found->second.Switches : 0);
        const long long used = sample.Cpu - (known ? found->second.Cpu : 0);
        switches += count;
        cpu += used;
        char row[160];
        std::snprintf(row, sizeof row, "    thread %d %-16s %.2f wake-ups per second, %.3f %% CPU",
                      tid, sample.Name.c_str(), static_cast<double>(count) / elapsed,
                      100.0 * static_cast<double>(used) / 1e9 / elapsed);
        rows.push_back(row);
    }
    std::printf("  CPU: %.3f %% of one core (aim <= 0.2 %%)\n",
                100.0 * static_cast<double>(cpu) / 1e9 / elapsed);
    std::printf("  wake-ups: %.1f per second\n", static_cast<double>(switches) / elapsed);
    std::printf("  resident memory: %.1f MB, %.1f MB of it anonymous\n",
                StatusField(status, "VmRSS") / 1024.0, StatusField(status, "RssAnon") / 1024.0);
    for (const std::string& row : rows)
        std::printf("%s\n", row.c_str());
    folders.Send("CLOSE");
    if (!program.WaitForExit(10s)) {
        std::printf("CLOSE did not end the program\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool done = true;
    {
        // The offscreen platform for this process only: the program started below gets the
        // virtual display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        TInProcess inProcess;
        done = inProcess.Run();
        qunsetenv("QT_QPA_PLATFORM");
    }
    if (::geteuid() != 0) {
        std::printf("graphical program idle: skipped: needs root\n");
        return done ? 0 : 1;
    }
    if (const std::string why = TCallLan::Unsupported(); !why.empty()) {
        std::printf("graphical program idle: skipped: %s\n", why.c_str());
        return done ? 0 : 1;
    }
    const char* length = std::getenv("VIDIV_BENCH_IDLE_SECONDS");
    const int seconds = length && std::atoi(length) > 0 ? std::atoi(length) : 60;
    TCallLan lan;
    std::string error;
    if (!lan.Start(error) || !lan.StartPulse(error)) {
        std::printf("the LAN did not start: %s\n", error.c_str());
        return 1;
    }
    return MeasureIdle(lan, seconds) && done ? 0 : 1;
}
