// Pins down the controller around its media path: the play watchdog counted on the
// factory's hand-driven clock, a capture failure reported to the owner, the ring-back
// tone (on only once its loop plays), ringing stubs, the generic controller's device
// choice and test start, and shutting down while capture, playback and a call are still
// calling in (run under the sanitizers). Packet contents are left to the packetiser and
// depacketiser tests.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "C_CuffiaMinkiaController.h"
#include "C_PlayAudioTerminal.h"
#include "ILoopPlayer.h"
#include "IPlayDevice.h"
#include "controller_test_support.h"

using namespace controller_test;

namespace {

// The controller's own registration runs once a second: 50 ticks of the 20 ms clock.
constexpr int kTicksPerSecond = 50;

std::vector<uint8_t> Pcmu() {
    // One PCMU (payload type 0) packet of 160 bytes, which is 20 ms at 8000 Hz.
    return RtpPacket(0, std::vector<uint8_t>(160, 0xFF));
}

class ControllerTest : public ::testing::Test {
protected:
    // Converts seconds to ticks of the factory's hand-driven 20 ms clock, for example 59 seconds
    // is 59 × 50 = 2950 ticks.
    void TickSeconds(int seconds) { Factory.Tick(seconds * kTicksPerSecond); }

    TCodecFactory Factory;
    std::unique_ptr<TTestController> Controller = std::make_unique<TTestController>();
};

TEST_F(ControllerTest, WatchdogDisconnectsAfterTheTimeoutWithoutPackets) {
    ASSERT_TRUE(Controller->Init(false));
    ASSERT_TRUE(Controller->StartPlay(0, 1, 60));
    // The third StartPlay argument of 60 is the timeout in seconds. At 59 silent seconds the
    // controller is still connected and nothing has been logged.
    TickSeconds(59);
    EXPECT_TRUE(Controller->IsConnected());
    EXPECT_EQ(Factory.LogText().find("Timeout on data play"), std::string::npos);
    // The sixtieth silent second trips the watchdog. The controller then logs the timeout and
    // records the disconnect through SetIsConnected.
    TickSeconds(1);
    EXPECT_FALSE(Controller->IsConnected());
    const std::string log = Factory.LogText();
    EXPECT_NE(log.find("TerminalController.CheckController. Timeout on data play"),
              std::string::npos);
    EXPECT_NE(log.find("TerminalController.SetIsConnected : 0"), std::string::npos);
}

TEST_F(ControllerTest, PacketReloadsTheWatchdog) {
    ASSERT_TRUE(Controller->Init(false));
    ASSERT_TRUE(Controller->StartPlay(0, 1, 60));
    TickSeconds(59);
    // A packet at 59 seconds restarts the count. The connection survives 59 more seconds (118 in
    // total) and drops one second later.
    Deliver(*Controller, Pcmu());
    TickSeconds(59);
    EXPECT_TRUE(Controller->IsConnected());
    TickSeconds(1);
    EXPECT_FALSE(Controller->IsConnected());
}

TEST_F(ControllerTest, WatchdogRestsWhileNothingPlaysOrTheControllerIsStopped) {
    ASSERT_TRUE(Controller->Init(false));
    // Before StartPlay the watchdog is not counting, so 120 silent seconds leave the controller
    // connected.
    TickSeconds(120);
    EXPECT_TRUE(Controller->IsConnected());
    ASSERT_TRUE(Controller->StartPlay(0, 1, 60));
    // Once stopped, the controller again ignores 120 silent seconds.
    Controller->Stop();
    TickSeconds(120);
    EXPECT_TRUE(Controller->IsConnected());
    // Start rearms the watchdog, and 60 silent seconds then disconnect.
    Controller->Start();
    TickSeconds(60);
    EXPECT_FALSE(Controller->IsConnected());
}

TEST_F(ControllerTest, CaptureFailureReachesTheOwner) {
    std::mutex lock;
    std::condition_variable changed;
    std::string reason;
    // The callback may run on the capture path's own thread, so reason is written under the lock
    // and the test waits on the condition variable.
    Controller->onAudioFailure = [&](const std::string& error) {
        std::lock_guard guard(lock);
        // An empty error text is stored as "(empty)" so the wait predicate still sees that a
        // failure arrived.
        reason = error.empty() ? "(empty)" : error;
        changed.notify_all();
    };
    ASSERT_TRUE(Controller->Init(false));
    ASSERT_TRUE(Controller->StartRec(0));
    Controller->Rec->Fail(-19);
    std::unique_lock wait(lock);
    // Waiting with a predicate covers a notify that fires before the wait starts, and spurious
    // wakeups. kPatience turns a lost failure into a test failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(wait, kPatience, [&] { return !reason.empty(); }));
    EXPECT_FALSE(Controller->IsConnected());
}

TEST_F(ControllerTest, InitWithoutTerminalsFailsAndLogsIt) {
    // A play terminal alone is not enough: a null capture terminal makes Init fail and log "Device
    // not present".
    class TNoDevices : public CAudioController {
        std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override {
            return std::make_unique<TFakePlayTerminal>();
        }
        std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool) override { return nullptr; }
    } controller;
    EXPECT_FALSE(controller.Init(false));
    EXPECT_NE(Factory.LogText().find("CTerminalController -  Device not present"),
              std::string::npos);
}

TEST_F(ControllerTest, DestructionLogsItsStepsInOrder) {
    ASSERT_TRUE(Controller->Init(false));
    Controller.reset();
    const std::string log = Factory.LogText();
    // Each search starts where the previous step was found, so the steps must appear in this
    // order, not merely somewhere in the log.
    size_t at = 0;
    for (const char* step : {"TerminalController.Destroy. before FreeHID",
                             "TerminalController.Destroy. before sys_clock_id",
                             "TerminalController.Destroy. play_terminal.Destroy",
                             "TerminalController.Destroy. rec_terminal.Destroy"}) {
        SCOPED_TRACE(step);
        at = log.find(step, at);
        ASSERT_NE(at, std::string::npos);
    }
    // The clock no longer calls the controller that is gone.
    Factory.Tick(2 * kTicksPerSecond);
}

// Shutdown, unlike destruction, leaves the object alive, so capture and the call's receive thread
// may keep calling in after it returns.
TEST_F(ControllerTest, ShutdownWhileCaptureAndCallAreCallingIn) {
    ASSERT_TRUE(Controller->Init(false));
    ASSERT_TRUE(Controller->StartPlay(0, 1, 60));
    ASSERT_TRUE(Controller->StartRec(0));
    std::atomic<int> sent{0};
    // Capture's outgoing packets arrive here, so the sent count shows the send path is live before
    // Shutdown.
    Controller->SetSendTarget([&](const uint8_t*, const TMediaDescriptor&) {
        ++sent;
        return true;
    });
    std::shared_ptr<TFakeRecDevice> device = Controller->RecShared;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::jthread capture([&] {
        while (!stop)
            if (!device->Fill(1000)) std::this_thread::yield();
    });
    // The call's receive thread, as the session calls OnData.
    std::jthread session([&] {
        const std::vector<uint8_t> packet = Pcmu();
        while (!stop) {
            Deliver(*Controller, packet);
            ++delivered;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Waiting until both counters reach 20 (or the deadline passes) ensures that capture and
    // receive are both active when Shutdown runs.
    while ((sent < 20 || delivered < 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GE(sent, 20);
    Controller->Shutdown();
    const int sentAtShutdown = sent;
    const int deliveredAtShutdown = delivered;
    // Deliveries continue for 20 more packets after Shutdown, against the same deadline, to
    // exercise the receive path on a shut-down controller.
    while (delivered < deliveredAtShutdown + 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    capture.join();
    session.join();
    // Nothing may be sent after Shutdown, and the play terminal must already be released.
    EXPECT_EQ(sent, sentAtShutdown);
    EXPECT_EQ(Controller->GetPlayTerminal(), nullptr);
    Controller.reset();
}

// --- ring-back and ringing ---

// A loop player whose start can fail.
class TFakeLoop : public ILoopPlayer {
public:
    // When PlayError is nonzero it is returned at once and the loop is left stopped, which lets a
    // test make ring-back fail to start.
    int Play(int32_t, const std::string&, const TWaveFormat&, std::vector<uint8_t>) override {
        if (PlayError) return PlayError;
        Playing = true;
        return 0;
    }
    void Stop() override { Playing = false; }
    bool IsPlaying() const override { return Playing; }
    std::string ErrorText(int code) const override { return "loop error " + std::to_string(code); }

    int PlayError = 0;
    std::atomic<bool> Playing{false};
};

// An output device that is never written: the loop has its own.
class TIdlePlayDevice : public IPlayDevice {
public:
    int GetCaps(int32_t, TCaps& caps, bool) override {
        caps.Name = "idle";
        return 0;
    }
    int Open(int32_t, const TWaveFormat&) override { return 0; }
    // Write accepts a buffer without keeping it, and IsOpen always reports false.
    int Write(TWaveHeader&) override { return 0; }
    void Update() override {}
    int Reset() override { return 0; }
    int Close() override { return 0; }
    bool IsOpen() const override { return false; }
    std::string ErrorText(int) const override { return "idle"; }
};

// A controller whose playback terminal is the real one, looping on a fake player.
class TToneController : public TTestController {
public:
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override {
        auto loop = std::make_unique<TFakeLoop>();
        // Ownership of the loop passes to the terminal. The raw pointer stays valid only while
        // this controller and its play terminal exist.
        Loop = loop.get();
        return std::make_unique<CPlayAudioTerminal>(-1, false, std::make_unique<TIdlePlayDevice>(),
                                                    std::move(loop));
    }
    TFakeLoop* Loop = nullptr;
};

// A canonical 8000 Hz mono 16-bit WAV of 100 ms.
std::string WriteTone(const std::string& folder) {
    const std::string name = folder + "free_tone.wav";
    std::ofstream out(name, std::ios::binary);
    auto put32 = [&](uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&](uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    // 1600 bytes of 16-bit mono at 8000 Hz is 800 samples, which is 100 ms.
    const uint32_t dataBytes = 1600;
    out.write("RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk (8 + 16)
    // and the data header (8), giving 36, plus the samples.
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    // Format 1 (PCM), one channel, 8000 Hz, a byte rate of 8000 × 2 = 16000, a block align of 2
    // bytes, and 16 bits per sample.
    put16(1);
    put16(1);
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(dataBytes);
    const std::vector<char> silence(dataBytes, 0);
    out.write(silence.data(), dataBytes);
    return name;
}

TEST_F(ControllerTest, FreeToneIsOnOnlyWhenItsLoopPlays) {
    TToneController controller;
    ASSERT_TRUE(controller.Init(false));
    controller.SetFreeToneFile(WriteTone(Factory.Folder()));

    // A loop that cannot start makes PlayFreeTone fail and leaves the tone marked off.
    controller.Loop->PlayError = -5;
    EXPECT_FALSE(controller.PlayFreeTone());
    EXPECT_FALSE(controller.IsFreeToneOn());

    controller.Loop->PlayError = 0;
    controller.SetFreeToneFile(Factory.Folder() + "missing.wav");
    // Even with a working loop, a tone file that does not exist is refused.
    EXPECT_FALSE(controller.PlayFreeTone());
    EXPECT_FALSE(controller.IsFreeToneOn());

    // This rewrites the same free_tone.wav and points the controller back at it before the
    // successful start.
    controller.SetFreeToneFile(WriteTone(Factory.Folder()));
    EXPECT_TRUE(controller.PlayFreeTone());
    EXPECT_TRUE(controller.IsFreeToneOn());
    EXPECT_TRUE(controller.Loop->Playing);

    // Call audio ends the ring-back.
    controller.StopFreeTone();
    EXPECT_FALSE(controller.IsFreeToneOn());
    EXPECT_FALSE(controller.Loop->Playing);
}

TEST_F(ControllerTest, StopRingStopsWhatRingStarted) {
    // Ringing needs no Init here: the ringer works on an uninitialised controller.
    EXPECT_FALSE(Controller->IsRinging());
    EXPECT_TRUE(Controller->Ring("RingWave"));
    EXPECT_TRUE(Controller->IsRinging());
    Controller->StopRing();
    EXPECT_FALSE(Controller->IsRinging());
    Controller->Ring("RingWave");
    // An empty name stops the ring that "RingWave" started.
    Controller->Ring("");
    EXPECT_FALSE(Controller->IsRinging());
}

// --- the generic controller ---

class TTestMinkia : public CCuffiaMinkiaController {
public:
    // The first two fields are failure knobs that the cases set before Init. The last two record
    // the device id that each New*Terminal hook was handed.
    bool PlayStartFails = false;
    int RecOpenError = 0;
    int32_t PlayDevice = 0;
    int32_t RecDevice = 0;
    // "USB Audio Device" at index 1 is the only entry matching the family name "USB" given to
    // SetDevices.
    std::vector<std::string> Devices = {"HDA Intel PCH, ALC257 Analog", "USB Audio Device"};

protected:
    std::vector<std::string> ListDevices(TDirection) override { return Devices; }
    std::unique_ptr<IRinger> CreateRinger() override { return std::make_unique<TFakeRinger>(); }
    std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool) override {
        PlayDevice = deviceId;
        auto terminal = std::make_unique<TFakePlayTerminal>(deviceId);
        terminal->StartFails = PlayStartFails;
        return terminal;
    }
    std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool) override {
        RecDevice = deviceId;
        auto device = std::make_unique<TFakeRecDevice>();
        device->OpenError = RecOpenError;
        return std::make_unique<CRecAudioTerminal>(deviceId, false, std::move(device));
    }
};

TEST_F(ControllerTest, GenericControllerOpensTheDefaultDevicesAfterATestStart) {
    struct TCase {
        const char* Name;
        std::string PlayName;
        std::string RecName;
        bool PlayStartFails;
        int RecOpenError;
        bool Initialised;
        int32_t PlayDevice;
        int32_t RecDevice;
    };
    // The "*D_AUDIO*" and "*D_COMM*" names reach the terminals as ids -1 and -2. A name missing
    // from the list ("USB Headset") falls back to the family's device, index 1, for playback,
    // while capture keeps id -2. A playback start failure or a capture open error (-16) makes Init
    // fail.
    const TCase cases[] = {
        {"default", "*D_AUDIO*", "*D_AUDIO*", false, 0, true, -1, -1},
        {"communication", "*D_COMM*", "*D_COMM*", false, 0, true, -2, -2},
        {"named device falls back", "USB Headset", "*D_COMM*", false, 0, true, 1, -2},
        {"playback cannot start", "*D_AUDIO*", "*D_AUDIO*", true, 0, false, -1, -1},
        {"capture cannot open", "*D_AUDIO*", "*D_AUDIO*", false, -16, false, -1, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestMinkia controller;
        // The third argument is the family name list ({"USB"}) used when a named device cannot be
        // found.
        controller.SetDevices(c.PlayName, c.RecName, {"USB"});
        controller.PlayStartFails = c.PlayStartFails;
        controller.RecOpenError = c.RecOpenError;
        EXPECT_EQ(controller.Init(false), c.Initialised);
        EXPECT_EQ(controller.IsConnected(), c.Initialised);
        EXPECT_EQ(controller.PlayDevice, c.PlayDevice);
        EXPECT_EQ(controller.RecDevice, c.RecDevice);
        // Only the fallback row opens a listed device (id at least 0). There playback is named
        // after the list entry and capture keeps its configured name.
        if (c.Initialised && c.PlayDevice >= 0) {
            EXPECT_EQ(controller.GetPlayDeviceName(), "USB Audio Device");
            EXPECT_EQ(controller.GetRecDeviceName(), c.RecName);
        } else if (c.Initialised) {
            EXPECT_EQ(controller.GetPlayDeviceName(), c.PlayName);
            EXPECT_EQ(controller.GetRecDeviceName(), c.RecName);
        } else {
            // After a failed Init, at least one side reports "---".
            EXPECT_TRUE(controller.GetPlayDeviceName() == "---" ||
                        controller.GetRecDeviceName() == "---");
        }
    }
    const std::string log = Factory.LogText();
    // One log collects every case, so a single failing row is enough for this line to appear.
    EXPECT_NE(log.find("CTerminalController -  Device not present"), std::string::npos);
}

TEST_F(ControllerTest, GenericControllerStopsRingingWhenCallAudioStarts) {
    TTestMinkia controller;
    ASSERT_TRUE(controller.Init(false));
    controller.Ring("RingWave");
    // Starting call audio ends the ringing that was started before it.
    ASSERT_TRUE(controller.StartPlay(8, 1, 60));
    EXPECT_FALSE(controller.IsRinging());
}

}  // namespace
