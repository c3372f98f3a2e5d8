// Pins down the audio controller around its devices and its life: ringing as the owner
// sees it (on a fake ringer; the canberra ringer itself plays on the PulseAudio rig),
// the dummy controller that never initialises, the named terminals of the device-family
// controllers, and a controller freed while a linked call session, capture and playback
// are still calling in (run under the sanitizers).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "C_Dummycontroller.h"
#include "C_SipInviteSession.h"
#include "T_CanberraRinger.h"
#include "controller_test_support.h"

using namespace controller_test;

namespace {

class AudioControllerTest : public ::testing::Test {
protected:
    TCodecFactory Factory;
    // Factory is declared before Controller, so it is built first and destroyed last. Anything the
    // controller writes to the factory's log while it is torn down, including after
    // Controller.reset(), can still be read through LogText().
    std::unique_ptr<TTestController> Controller = std::make_unique<TTestController>();
};

TEST_F(AudioControllerTest, RingAndStopRing) {
    ASSERT_TRUE(Controller->Init(false));
    EXPECT_TRUE(Controller->Ring("SystemExclamation"));
    EXPECT_TRUE(Controller->IsRinging());
    // The same ring again is one ring.
    EXPECT_TRUE(Controller->Ring("SystemExclamation"));
    // Starts counts how often the fake ringer was started. A count of 1 after two identical Ring
    // calls shows that the repeat left the running ring alone instead of restarting it.
    EXPECT_EQ(Controller->Ringer->Starts, 1);
    Controller->StopRing();
    EXPECT_FALSE(Controller->IsRinging());
    // An empty name is taken as a request to stop, so with nothing ringing it still returns true.
    EXPECT_TRUE(Controller->Ring(""));  // nothing to stop

    // A sound that cannot play is reported, not taken for a ring.
    EXPECT_FALSE(Controller->Ring("NoSuchSound"));
    // A Ring that fails leaves IsRinging false rather than reporting a ring that makes no sound.
    EXPECT_FALSE(Controller->IsRinging());
}

TEST(CanberraRinger, SoundNamesBecomeThemeEventIds) {
    // Each row pairs an input name with the event id it must map to. Names already in event-id
    // form pass through unchanged, and any name not recognised falls back to the incoming-call id,
    // so a misconfigured name still rings.
    const std::pair<const char*, const char*> names[] = {
        {"SystemExclamation", "phone-incoming-call"},  // the configured default
        {"SystemAsterisk", "dialog-information"},
        {"SystemHand", "dialog-error"},
        {"phone-outgoing-calling", "phone-outgoing-calling"},  // already an event id
        {"MyOwnRing", "phone-incoming-call"},  // unknown: still a ring, never silence
        {"Ring Tone", "phone-incoming-call"},
    };
    for (const auto& [name, id] : names)
        EXPECT_EQ(TCanberraRinger::EventIdOf(name), id) << name;
}

TEST_F(AudioControllerTest, StatisticsNameThePlaybackCodec) {
    // Known payload type numbers map to codec names, and an unknown one such as 101 comes back as
    // its own decimal digits.
    const std::pair<int32_t, const char*> names[] = {{0, "PCMU"}, {3, "GSM"},   {8, "PCMA"},
                                                     {9, "G722"}, {18, "G729"}, {117, "L16"},
                                                     {101, "101"}};
    for (const auto& [payload, name] : names)
        EXPECT_EQ(CTerminalController::CodecName(payload), name);

    ASSERT_TRUE(Controller->Init(false));
    // The arguments are payload type 9 (G722), one channel, and 60, which the watchdog tests show
    // is the play timeout in seconds.
    ASSERT_TRUE(Controller->StartPlay(9, 1, 60));
    ASSERT_TRUE(Controller->StartRec(8));
    const CTerminalController::TStatistics statistics = Controller->GetStatistics();
    // The codec is taken from the playback side (G722), even though capture was started with
    // payload type 8.
    EXPECT_EQ(statistics.Codec, "G722");
    // 50 frames a second is one frame every 20 ms in each direction.
    EXPECT_EQ(statistics.PlayFrameRate, 50);
    EXPECT_EQ(statistics.RecFrameRate, 50);
}

TEST_F(AudioControllerTest, DummyControllerNeverInitialises) {
    CDummycontroller dummy;
    // The dummy controller's Init always fails. It stays disconnected, reports "---" as its device
    // name, and logs the same "Device not present" line as a controller that lacks a terminal.
    EXPECT_FALSE(dummy.Init(false));
    EXPECT_FALSE(dummy.IsConnected());
    EXPECT_EQ(dummy.GetPlayDeviceName(), "---");
    EXPECT_NE(Factory.LogText().find("CTerminalController -  Device not present"),
              std::string::npos);
}

// A family controller's terminals: devices chosen by the family's names.
class TNamedController : public TTestController {
public:
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool trace) override {
        // The family's name list drives device choice. The test below shows that matching ignores
        // case and needs only part of the device name: "YEALINK" selects "Yealink USB-P1K, USB
        // Audio" at index 1.
        return CreatePlayTerminalNamed({"UH36", "YEALINK"}, trace);
    }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool trace) override {
        return CreateRecTerminalNamed({"UH36", "YEALINK"}, trace);
    }
    // Devices is what ListDevices returns, and Opened records, in call order, each device id
    // passed to NewPlayTerminal or NewRecTerminal.
    std::vector<std::string> Devices;
    std::vector<int32_t> Opened;

protected:
    // The direction is ignored, so playback and capture choose from the same list.
    std::vector<std::string> ListDevices(TDirection) override { return Devices; }
    std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool) override {
        // The id is recorded before the fake is built, so Opened shows every device the controller
        // asked for.
        Opened.push_back(deviceId);
        return std::make_unique<TFakePlayTerminal>(deviceId);
    }
    std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool) override {
        Opened.push_back(deviceId);
        return std::make_unique<CRecAudioTerminal>(deviceId, false,
                                                   std::make_unique<TFakeRecDevice>());
    }
};

TEST_F(AudioControllerTest, FamilyControllerOpensTheDeviceNamedForIt) {
    TNamedController named;
    named.Devices = {"HDA Intel PCH", "Yealink USB-P1K, USB Audio"};
    ASSERT_TRUE(named.Init(false));
    // Playback is opened first and capture second, and both land on index 1.
    EXPECT_EQ(named.Opened, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(named.GetPlayDeviceName(), "Yealink USB-P1K, USB Audio");
    EXPECT_EQ(named.GetRecDeviceName(), "Yealink USB-P1K, USB Audio");

    TNamedController absent;
    absent.Devices = {"HDA Intel PCH"};
    EXPECT_FALSE(absent.Init(false));
    // When no listed device matches, Init fails before either New*Terminal hook runs.
    EXPECT_TRUE(absent.Opened.empty());
}

TEST_F(AudioControllerTest, FreedWhileALinkedSessionCaptureAndPlaybackCallIn) {
    ASSERT_TRUE(Controller->Init(false));
    ASSERT_TRUE(Controller->StartPlay(0, 1, 60));
    ASSERT_TRUE(Controller->StartRec(0));
    CSipInviteSession session(901);
    // Linking installs the controller's OnData callback on the session, and the ASSERT below
    // checks that it is set.
    Controller->LinkSession(&session);
    ASSERT_EQ(Controller->GetLinkedSession(), &session);
    ASSERT_TRUE(session.OnData);

    // This copy of the shared_ptr keeps the capture device alive for the capture thread after the
    // controller is freed.
    std::shared_ptr<TFakeRecDevice> device = Controller->RecShared;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::jthread capture([&] {
        // When Fill returns false the thread yields, so it does not spin at full speed.
        while (!stop)
            if (!device->Fill(1000)) std::this_thread::yield();
    });
    // The session's receive thread calls OnData under the media lock.
    std::jthread receive([&] {
        // One PCMU packet of 160 bytes, which is 20 ms at 8000 Hz.
        const std::vector<uint8_t> packet = RtpPacket(0, std::vector<uint8_t>(160, 0xFF));
        // The second field is the media kind. The depacketiser tests show that kind 1 is played
        // while kinds 2 and 6 are not.
        const TMediaDescriptor descriptor{static_cast<uint32_t>(packet.size()), 1, 0};
        while (!stop) {
            // Testing and calling OnData under the session's media lock is what lets the
            // controller's destructor clear the callback between deliveries. After reset()
            // returns, no further call may reach the freed controller.
            std::lock_guard media(session.GetMediaLock());
            if (session.OnData) {
                session.OnData(&session, packet.data(), descriptor);
                ++delivered;
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (delivered < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Twenty deliveries prove that both threads are running against a live controller before it is
    // freed.
    ASSERT_GE(delivered, 20);

    // The controller is freed while both threads are still running, so its destructor must unlink
    // the session and clear OnData.
    Controller.reset();
    EXPECT_FALSE(session.OnData);
    // Any rise in delivered past this snapshot would mean OnData was called after the controller
    // was gone.
    const int deliveredAfter = delivered;
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
    stop = true;
    // Joining before the final check ensures neither thread can still change the counters.
    capture.join();
    receive.join();
    EXPECT_EQ(delivered, deliveredAfter);
}

TEST_F(AudioControllerTest, UnlinkLeavesAnotherSessionAlone) {
    CSipInviteSession first(902);
    CSipInviteSession second(903);
    Controller->LinkSession(&first);
    // Unlinking a session that is not the linked one must change nothing. Linking a second session
    // moves the link, and UnlinkSession() with no argument drops whichever session is linked.
    Controller->UnlinkSession(&second);
    EXPECT_TRUE(first.OnData);
    Controller->LinkSession(&second);  // moves the link
    EXPECT_FALSE(first.OnData);
    EXPECT_TRUE(second.OnData);
    Controller->UnlinkSession();
    EXPECT_FALSE(second.OnData);
    EXPECT_EQ(Controller->GetLinkedSession(), nullptr);
}

}  // namespace
