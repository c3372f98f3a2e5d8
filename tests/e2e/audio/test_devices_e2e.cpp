// Runs the terminal controllers on real ALSA against the PulseAudio rig (T_PulseSandbox.h,
// with one more hinted device whose server does not exist, so that its test start fails):
// the generic controller's device choice by configured name and default names, ringing
// through libcanberra heard on the sink monitor and stopped within 200 ms of Ring(""), a
// repeated ring that does not stack, and the ring-back file on the call's own device
// until the call's audio starts. Times are measured in the sinks' recorded samples, not
// on the wall clock; waits for audio have generous limits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_CuffiaMinkiaController.h"
#include "T_CanberraRinger.h"
#include "e2e/audio/T_PulseSandbox.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 8000;
constexpr size_t kBlock = 160;  // 20 ms
constexpr double kLoud = 300;   // RMS of a block that sounds

class TDevicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Ready = Sandbox.Start(Error);
        if (!Ready) return;
        // A hinted device that ALSA lists but that cannot start: its server is missing.
        std::ofstream asoundrc(std::string(std::getenv("HOME")) + "/.asoundrc", std::ios::app);
        asoundrc << "pcm.test_broken { type pulse server \"unix:" << Sandbox.Folder()
                 << "/missing\" device \"nothing\" "
                    "hint { show on description \"Test Broken Headset\" } }\n";
    }
    void TearDown() override { Sandbox.Stop(); }

    static TPulseSandbox Sandbox;
    static bool Ready;
    static std::string Error;
};
TPulseSandbox TDevicesEnvironment::Sandbox;
bool TDevicesEnvironment::Ready = false;
std::string TDevicesEnvironment::Error;
[[maybe_unused]] ::testing::Environment* const g_Environment =
    ::testing::AddGlobalTestEnvironment(new TDevicesEnvironment);

double Rms(const int16_t* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

// parec of a sink's monitor into raw 8000 Hz mono 16-bit samples.
class TSinkRecorder {
public:
    TSinkRecorder(TPulseSandbox& sandbox, const std::string& sink)
        : Sandbox(sandbox), File(sandbox.Folder() + "/" + sink + "-rec.raw") {
        Pid = Sandbox.Spawn({"parec", "--device=" + sink + ".monitor", "--rate=8000",
                             "--channels=1", "--format=s16le", "--latency-msec=10", "--raw"},
                            File, Sandbox.Folder() + "/" + sink + "-parec.log");
    }
    ~TSinkRecorder() { Sandbox.Kill(Pid); }

    bool Running() const { return Pid > 0; }
    size_t Samples() const {
        struct stat info {};
        return stat(File.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) / 2 : 0;
    }
    std::vector<int16_t> Read() const {
        const std::string bytes = TPulseSandbox::ReadText(File);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    bool WaitMore(size_t count) {
        const size_t target = Samples() + count;
        return TPulseSandbox::WaitUntil([&] { return Samples() >= target; }, 30s);
    }
    // Waits until the newest full block sounds.
    bool WaitLoud() {
        return TPulseSandbox::WaitUntil(
            [&] {
                const std::vector<int16_t> samples = Read();
                if (samples.size() < kBlock) return false;
                const size_t start = (samples.size() / kBlock - 1) * kBlock;
                return Rms(samples.data() + start, kBlock) > kLoud;
            },
            30s);
    }
    // The end of the last block that sounds at or after `from`; `from` when none does.
    size_t LastLoud(size_t from) const {
        const std::vector<int16_t> samples = Read();
        size_t last = from;
        for (size_t at = from / kBlock * kBlock; at + kBlock <= samples.size(); at += kBlock)
            if (Rms(samples.data() + at, kBlock) > kLoud) last = at + kBlock;
        return last;
    }
    bool AnyLoud(size_t from, size_t to) const {
        const std::vector<int16_t> samples = Read();
        for (size_t at = from; at + kBlock <= std::min(to, samples.size()); at += kBlock)
            if (Rms(samples.data() + at, kBlock) > kLoud) return true;
        return false;
    }

private:
    TPulseSandbox& Sandbox;
    std::string File;
    pid_t Pid = 0;
};

class DevicesOnTheRig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TDevicesEnvironment::Ready) << TDevicesEnvironment::Error; }

    TPulseSandbox& Sandbox = TDevicesEnvironment::Sandbox;
    TTestFactory Factory;
};

TEST_F(DevicesOnTheRig, GenericControllerChoosesAmongHintedDevices) {
    struct TCase {
        const char* Name;
        std::string Configured;
        std::vector<std::string> Defaults;
        bool Initialised;
        std::string Chosen;  // the device name kept for both directions
        const char* Logged;  // a line the log must hold
    };
    const TCase cases[] = {
        {"exact name", "Test USB Headset", {}, true, "Test USB Headset", "Play device: "},
        {"fragment, any case", "usb head", {}, true, "Test USB Headset", nullptr},
        {"default names", "Jabra", {"Yealink", "TEST SPEAKERS"}, true, "Test Speakers", nullptr},
        {"no match",
         "Jabra",
         {"Yealink"},
         false,
         "---",
         "CTerminalController -  Device not present"},
        {"test start fails", "Broken Headset", {}, false, "---", "device test start failed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        CCuffiaMinkiaController controller;
        controller.SetDevices(c.Configured, c.Configured, c.Defaults);
        EXPECT_EQ(controller.Init(false), c.Initialised);
        EXPECT_EQ(controller.GetPlayDeviceName(), c.Chosen);
        if (c.Initialised) {
            EXPECT_EQ(controller.GetRecDeviceName(), c.Chosen);
            EXPECT_TRUE(controller.IsConnected());
        }
        if (c.Logged) {
            EXPECT_NE(Factory.LogText().find(c.Logged), std::string::npos);
        }
    }
}

TEST_F(DevicesOnTheRig, RingIsHeardAndStopsWithin200Milliseconds) {
    TSinkRecorder recorder(Sandbox, "call_out");
    ASSERT_TRUE(recorder.Running());
    ASSERT_TRUE(recorder.WaitMore(kRate / 10));
    CCuffiaMinkiaController controller;
    controller.SetDevices("*D_AUDIO*", "*D_AUDIO*", {});
    ASSERT_TRUE(controller.Init(false));

    ASSERT_TRUE(controller.Ring("SystemExclamation"));
    ASSERT_TRUE(recorder.WaitLoud()) << Factory.LogText();
    // Stopped while it sounds; the recording's length at that moment is when it stopped.
    const size_t stoppedAt = recorder.Samples();
    EXPECT_TRUE(controller.Ring(""));
    EXPECT_FALSE(controller.IsRinging());
    ASSERT_TRUE(recorder.WaitMore(2 * kRate));
    const size_t lastLoud = recorder.LastLoud(stoppedAt);
    EXPECT_LE(lastLoud, stoppedAt + kRate / 5)
        << "still sounding " << (lastLoud - stoppedAt) * 1000 / kRate
        << " ms after the stop (canberra's bare ALSA backend plays out what it wrote: is "
           "libcanberra-pulse installed?)";

    // StopRing stops it the same way.
    ASSERT_TRUE(controller.Ring("SystemExclamation"));
    ASSERT_TRUE(recorder.WaitLoud());
    const size_t stoppedAgain = recorder.Samples();
    controller.StopRing();
    ASSERT_TRUE(recorder.WaitMore(2 * kRate));
    EXPECT_LE(recorder.LastLoud(stoppedAgain), stoppedAgain + kRate / 5);
}

TEST_F(DevicesOnTheRig, RepeatedRingsDoNotStackAndTheRingLoops) {
    TSinkRecorder recorder(Sandbox, "call_out");
    ASSERT_TRUE(recorder.Running());
    std::vector<std::string> log;
    TCanberraRinger ringer([&](const std::string& line) { log.push_back(line); });
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ringer.Ring("SystemExclamation"));
    EXPECT_EQ(ringer.GetPlays(), 1u);
    ASSERT_TRUE(recorder.WaitLoud());
    // The sound is about 1.5 s long: it starts again by itself.
    ASSERT_TRUE(TPulseSandbox::WaitUntil([&] { return ringer.GetPlays() >= 2; }, 30s));
    ringer.Stop();
    EXPECT_FALSE(ringer.IsRinging());
    EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(DevicesOnTheRig, ASoundThatCannotPlayIsLoggedOnceAndNotRetried) {
    std::mutex lock;
    std::vector<std::string> log;
    TCanberraRinger ringer([&](const std::string& line) {
        std::lock_guard guard(lock);
        log.push_back(line);
    });
    for (int i = 0; i < 3; ++i) {
        ringer.Ring("no-such-theme-sound");
        ASSERT_TRUE(TPulseSandbox::WaitUntil([&] { return !ringer.IsRinging(); }, 10s));
    }
    EXPECT_LE(ringer.GetPlays(), 3u);
    std::lock_guard guard(lock);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("AudioController.Ring : "), std::string::npos) << log[0];
}

TEST_F(DevicesOnTheRig, RingbackPlaysOnTheCallsDeviceUntilCallAudioStarts) {
    TSinkRecorder speakers(Sandbox, "speakers");
    TSinkRecorder callOut(Sandbox, "call_out");
    ASSERT_TRUE(speakers.Running() && callOut.Running());
    CCuffiaMinkiaController controller;
    controller.SetDevices("Test Speakers", "Test Speakers", {});
    ASSERT_TRUE(controller.Init(false));
    controller.SetFreeToneFile(VIDIV_FREE_TONE);

    const size_t callOutFrom = callOut.Samples();
    ASSERT_TRUE(controller.PlayFreeTone()) << Factory.LogText();
    EXPECT_TRUE(controller.IsFreeToneOn());
    ASSERT_TRUE(speakers.WaitLoud());
    ASSERT_TRUE(speakers.WaitMore(kRate));
    EXPECT_FALSE(callOut.AnyLoud(callOutFrom, callOut.Samples())) << "ring-back on another sink";

    // The call's audio starts: the loop ends and only the (silent) call plays.
    ASSERT_TRUE(controller.StartPlay(0, 1, 60));
    EXPECT_FALSE(controller.IsFreeToneOn());
    const size_t startedAt = speakers.Samples();
    ASSERT_TRUE(speakers.WaitMore(2 * kRate));
    EXPECT_LE(speakers.LastLoud(startedAt), startedAt + kRate / 2);
    controller.StopPlay();
}

}  // namespace
