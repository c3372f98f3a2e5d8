// Renders the windows in their main states to PNG files for the README, over the real
// main-window logic with the outside world answered by stand-ins (as the widget tests do):
// the monitor page with some lines, the account page logged in, the audio page during a
// call, the incoming-call pop-up ringing and the keypad with a few digits.
//
// Usage: render_screenshots OUTPUT_FOLDER   (scripts/screenshots runs it)
// Ends with 1 when a window could not be brought to its state or a file not written.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "C_UASIPInterface.h"
#include "T_CallControl.h"
#include "T_CallControlFakes.h"
#include "T_SrvForm.h"
#include "T_SrvFormTestSupport.h"

namespace {

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

// A detected controller whose sound operations all succeed.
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

class TRenderer {
public:
    explicit TRenderer(QString folder) : FFolder(std::move(folder)) {
        SetTimeSource(&FTime);
        WriteFile(FConfig.Path() + "VIDIV_config.ini", kTestConfig);
        FForm = std::make_unique<TSrv_form>();
        FForm->OnQuit = [] {};
        FForm->OnOpenSoundControlPanel = [] {};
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
        family.DeviceLabel = "USB audio device detected";
        FLogic->SetAudioFamilies({family});
        FLogic->SetMailslotReader([] {});
        FLogic->Init(false);
        FForm->SetLogic(FLogic.get());
        FForm->ShowWindow();
    }
    ~TRenderer() {
        FForm->SetLogic(nullptr);
        FLogic.reset();
        FForm.reset();
        SetTimeSource(nullptr);
    }
    TRenderer(const TRenderer&) = delete;
    TRenderer& operator=(const TRenderer&) = delete;

    bool Run() {
        for (int i = 0; i < 40 && FLogic->GetSrvState() != SRV_RUNNING; ++i)
            Tick();
        if (!Check(FLogic->GetSrvState() == SRV_RUNNING, "the logic did not reach running"))
            return false;
        FLogic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Tick();

        // The monitor page with what the start-up wrote and a few lines more.
        FForm->ShowWindow();
        FLogic->Monitor("Options 201@10.0.0.1 answered 200 OK");
        FLogic->Monitor("Registration refreshed, expires in 600 s");
        FForm->MonitorTick();
        FForm->PageControlGlobale->setCurrentIndex(TSettingsModel::PAGE_MONITOR);
        bool done = Save(*FForm, "settings-monitor.png");

        FForm->PageControlGlobale->setCurrentIndex(TSettingsModel::PAGE_SIP);
        done = Save(*FForm, "settings-account.png") && done;

        // A call rings: the pop-up in the corner.
        FLogic->GetCallControl().SetSignalling(&FSignalling);
        bool refuse = false;
        FLogic->GetCallControl().ProcessIncomingCall(&FSession, "202", refuse, false, kOfferSdp,
                                                     "Alice Example");
        Tick();
        if (!Check(
                !refuse && FLogic->GetCallControl().GetCallStatus() == TCallControl::CALL_RINGING,
                "the call did not ring"))
            return false;
        done = Save(FForm->IncomingCallWindow(), "incoming-call.png") && done;

        // Answered: the audio page of the call and the keypad with some digits.
        QTest::mouseClick(FForm->IncomingCallWindow().BtnAccept, Qt::LeftButton);
        Tick(2);
        if (!Check(FLogic->GetCallControl().GetCallStatus() == TCallControl::CALL_ACTIVE,
                   "the call was not answered"))
            return false;
        FForm->ShowWindow();
        FForm->PageControlGlobale->setCurrentIndex(TSettingsModel::PAGE_AUDIO);
        FForm->pc_audio->setCurrentIndex(TSettingsModel::AUDIO_PLAY_REC);
        Tick();
        done = Save(*FForm, "settings-audio-call.png") && done;

        TformKeypad& keypad = FForm->Keypad();
        keypad.Open();
        for (const int32_t digit : {1, 2, 3, 10, 0, 11})
            keypad.Key(digit)->click();
        Tick();
        done = Save(keypad, "keypad.png") && done;
        return done;
    }

private:
    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            FLogic->SystemPolling();
            QApplication::processEvents();
        }
    }
    static bool Check(bool condition, const char* what) {
        if (!condition) std::fprintf(stderr, "render_screenshots: %s\n", what);
        return condition;
    }
    bool Save(QWidget& window, const char* name) {
        QApplication::processEvents();
        const QString path = QDir(FFolder).filePath(QString::fromLatin1(name));
        const QPixmap image = window.grab();
        if (!Check(!image.isNull() && image.save(path, "PNG"), name)) return false;
        std::printf("%s (%dx%d)\n", qPrintable(path), image.width(), image.height());
        return true;
    }

    QString FFolder;
    TTempDir FConfig;
    TTempDir FState;
    TManualTimeSource FTime;
    call_control_test::TFakeSignalling FSignalling;
    call_control_test::TFakeSession FSession{7};
    std::unique_ptr<TSrv_form> FForm;
    std::unique_ptr<TTestLogic> FLogic;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "render_screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    TRenderer renderer(QString::fromLocal8Bit(argv[1]));
    return renderer.Run() ? 0 : 1;
}
