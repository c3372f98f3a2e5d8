// A USB headset's own card reached through a real sound server (T_PulseSandbox.h): null
// sinks and sources that say which ALSA card they sit on (alsa.card) stand for the
// server's devices of a headset, and a small sysfs tree of the test's own pairs a scripted
// HID node with that card. Pins down what the server is asked and answers (monitors never
// taken as sources), which PCM the headset's controller opens with and without the
// server, and that its sound reaches the server's sink. Fallbacks when the server's PCM
// does not start are in tests/devices/test_sound_server_choice.cpp.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "C_Cuffia6012Controller.h"
#include "C_PlayAudioTerminal.h"
#include "T_AlsaDevices.h"
#include "T_SoundServerDevices.h"
#include "devices/T_ScriptedHid.h"
#include "e2e/audio/T_PulseSandbox.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The headset's card, one with a sink and a monitor only, and one the server has nothing
// on.
constexpr int32_t kHeadsetCard = 5;
constexpr int32_t kSinkAndMonitorCard = 6;
constexpr int32_t kUnknownCard = 7;

class TServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Ready = Sandbox.Start(Error);
        if (!Ready) return;
        const std::vector<std::vector<std::string>> commands = {
            {"pactl", "load-module", "module-null-sink",
             "sink_name=headset_out rate=8000 channels=1 sink_properties=alsa.card=5"},
            {"pactl", "load-module", "module-remap-source",
             "source_name=headset_in master=headset_out.monitor source_properties=alsa.card=5"},
            {"pactl", "load-module", "module-null-sink",
             "sink_name=other_out rate=8000 channels=1 sink_properties=alsa.card=6"},
            // A monitor known only by its class, as a server may list one.
            {"pactl", "load-module", "module-remap-source",
             "source_name=other_monitor master=other_out.monitor "
             "source_properties='alsa.card=6 device.class=monitor'"},
        };
        for (const std::vector<std::string>& command : commands) {
            std::string output;
            if (Sandbox.Run(command, &output) != 0) {
                Ready = false;
                Error = command[1] + " " + command[2] + " failed: " + output;
                return;
            }
        }
    }
    void TearDown() override { Sandbox.Stop(); }

    static TPulseSandbox Sandbox;
    static bool Ready;
    static std::string Error;
};
TPulseSandbox TServerEnvironment::Sandbox;
bool TServerEnvironment::Ready = false;
std::string TServerEnvironment::Error;
[[maybe_unused]] ::testing::Environment* const g_Environment =
    ::testing::AddGlobalTestEnvironment(new TServerEnvironment);

// sys/devices/.../usb1/1-2: the headset, with hidraw3 on one interface and the sound card
// `card` (id "Headset") on another.
void MakeSysfs(const fs::path& root, int32_t card) {
    const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    fs::create_directories(usb);
    std::ofstream(usb / "idVendor") << "0d8c\n";
    std::ofstream(usb / "idProduct") << "013c\n";
    const auto node = [&](const std::string& entry, const fs::path& device) {
        fs::create_directories(device);
        const fs::path folder = root / entry;
        fs::create_directories(folder);
        fs::create_symlink(fs::relative(device, folder), folder / "device");
    };
    node("class/hidraw/hidraw3", usb / "1-2:1.3/0003:0D8C:013C.0004");
    const std::string cardEntry = "class/sound/card" + std::to_string(card);
    node(cardEntry, usb / "1-2:1.0");
    std::ofstream(root / cardEntry / "id") << "Headset\n";
}

// The headset's controller, remembering the PCM each terminal was opened on.
class TRecordingController : public CCuffia6012Controller {
public:
    using CCuffia6012Controller::CCuffia6012Controller;

    std::string PlayPcm;
    std::string RecPcm;

protected:
    std::unique_ptr<CPlayTerminal> NewNamedPlayTerminal(const TAlsaDevices::TDevice& device,
                                                        int32_t deviceId,
                                                        bool traceEnabled) override {
        PlayPcm = device.PcmName;
        return CCuffia6012Controller::NewNamedPlayTerminal(device, deviceId, traceEnabled);
    }
    std::unique_ptr<CRecAudioTerminal> NewNamedRecTerminal(const TAlsaDevices::TDevice& device,
                                                           int32_t deviceId,
                                                           bool traceEnabled) override {
        RecPcm = device.PcmName;
        return CCuffia6012Controller::NewNamedRecTerminal(device, deviceId, traceEnabled);
    }
};

class SoundServerPairing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TServerEnvironment::Ready) << TServerEnvironment::Error;
        THidDeviceInfo info;
        info.VendorId = 0x0D8C;
        info.ProductId = 0x013C;
        info.UsagePage = 0x0C;
        info.Path = "/dev/hidraw3";
        Hid.AddDevice("headset", info, false);
        // The card's own PCM as ALSA would list it on a machine with the headset.
        TAlsaDevices::SetEnumerator([](TAlsaDevices::TDirection) {
            return std::vector<TAlsaDevices::TDevice>{
                {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC257 Analog"},
                {"sysdefault:CARD=Headset", "Headset Card, USB Audio"}};
        });
    }
    void TearDown() override { TAlsaDevices::SetEnumerator(nullptr); }

    // A controller on a sysfs tree where the headset's card has number `card`.
    std::unique_ptr<TRecordingController> Controller(int32_t card) {
        const fs::path root = fs::path(Sandbox.Folder()) / ("sys" + std::to_string(++Trees));
        MakeSysfs(root, card);
        THidEnvironment environment;
        environment.Access = &Hid;
        environment.Poster = Queue.Poster();
        environment.SysRoot = root.string();
        return std::make_unique<TRecordingController>(environment);
    }

    TPulseSandbox& Sandbox = TServerEnvironment::Sandbox;
    TTestFactory Factory;
    hid_test::TScriptedHid Hid;
    hid_test::TPostQueue Queue;
    static inline int Trees = 0;  // one tree per controller in the process
};

TEST_F(SoundServerPairing, TheServerNamesItsDevicesOnACard) {
    struct TCase {
        int32_t Card;
        const char* Sink;
        const char* Source;
    };
    const TCase cases[] = {
        {kHeadsetCard, "headset_out", "headset_in"},
        {kSinkAndMonitorCard, "other_out", ""},  // its monitor is no source
        {kUnknownCard, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Card);
        const TSoundServerDevices::TCardDevices devices = TSoundServerDevices::ForCard(c.Card);
        EXPECT_EQ(devices.Sink, c.Sink);
        EXPECT_EQ(devices.Source, c.Source);
    }
}

TEST_F(SoundServerPairing, TheHeadsetsCardOpensThroughTheServerWhenItHasIt) {
    struct TCase {
        const char* Name;
        int32_t Card;
        bool Server;
        const char* Play;
        const char* Rec;
    };
    const TCase cases[] = {
        {"server has the card", kHeadsetCard, true, "pulse:DEVICE=headset_out",
         "pulse:DEVICE=headset_in"},
        {"server has nothing on it", kUnknownCard, true, "sysdefault:CARD=Headset",
         "sysdefault:CARD=Headset"},
        {"no server", kHeadsetCard, false, "sysdefault:CARD=Headset", "sysdefault:CARD=Headset"},
    };
    const std::string server = std::getenv("PULSE_SERVER");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Server) setenv("PULSE_SERVER", ("unix:" + Sandbox.Folder() + "/missing").c_str(), 1);
        std::unique_ptr<TRecordingController> controller = Controller(c.Card);
        EXPECT_TRUE(controller->CreatePlayTerminal(false)) << Factory.LogText();
        EXPECT_TRUE(controller->CreateRecTerminal(false)) << Factory.LogText();
        setenv("PULSE_SERVER", server.c_str(), 1);
        EXPECT_EQ(controller->PlayPcm, c.Play);
        EXPECT_EQ(controller->RecPcm, c.Rec);
        EXPECT_EQ(controller->GetPlayDeviceName(), "Headset Card, USB Audio");
        EXPECT_EQ(controller->GetRecDeviceName(), "Headset Card, USB Audio");
    }
}

TEST_F(SoundServerPairing, TheHeadsetsSoundReachesTheServersSink) {
    // The sink's monitor, recorded as raw 8000 Hz mono samples.
    const std::string file = Sandbox.Folder() + "/headset_out.raw";
    const pid_t recorder = Sandbox.Spawn({"parec", "--device=headset_out.monitor", "--rate=8000",
                                          "--channels=1", "--format=s16le", "--raw"},
                                         file, Sandbox.Folder() + "/parec.log");
    ASSERT_GT(recorder, 0);
    const auto samples = [&] {
        struct stat info {};
        return stat(file.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) / 2 : 0;
    };
    ASSERT_TRUE(TPulseSandbox::WaitUntil([&] { return samples() >= 800; }, 30s));

    std::unique_ptr<TRecordingController> controller = Controller(kHeadsetCard);
    ASSERT_TRUE(controller->Init(false)) << Factory.LogText();
    ASSERT_EQ(controller->PlayPcm, "pulse:DEVICE=headset_out");
    auto* terminal = dynamic_cast<CPlayAudioTerminal*>(controller->GetPlayTerminal());
    ASSERT_NE(terminal, nullptr);
    ASSERT_TRUE(terminal->Start(0, 1)) << terminal->GetLastError();
    std::vector<int16_t> tone(160);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * i / 8)));
    TPlayFrame frame;
    frame.Samples = tone.data();
    frame.SampleCount = static_cast<int32_t>(tone.size());
    // Half a second by the device's own count, paced like packets.
    int frames = 0;
    auto next = std::chrono::steady_clock::now();
    while (terminal->GetStatistics().Played < 25) {
        ASSERT_LT(frames, 50 * 60) << "the device plays nothing";
        std::this_thread::sleep_until(next);
        next += 20ms;
        ASSERT_TRUE(terminal->WriteFrame(frame, 0));
        ++frames;
    }
    const bool heard = TPulseSandbox::WaitUntil(
        [&] {
            const std::string bytes = TPulseSandbox::ReadText(file);
            std::vector<int16_t> recorded(bytes.size() / 2);
            std::memcpy(recorded.data(), bytes.data(), recorded.size() * 2);
            for (size_t at = 0; at + 160 <= recorded.size(); at += 160) {
                double sum = 0;
                for (size_t i = at; i < at + 160; ++i)
                    sum += static_cast<double>(recorded[i]) * recorded[i];
                if (std::sqrt(sum / 160) > 1000) return true;
            }
            return false;
        },
        30s);
    EXPECT_TRUE(heard) << "no tone on the headset's sink";
    terminal->Stop();
    Sandbox.Kill(recorder);
}

}  // namespace
