// Pins down the playback terminal's jitter buffer on a scripted device whose finished
// buffers the test chooses before each frame: the jitter depth (start at 10, drift toward
// 3, jump on a burst, cap at 18), frames skipped when the queue is too deep, comfort noise
// when it runs dry, the restart of a device that finishes no buffer for a second of the
// test's clock (longer after a slow start; a burst of packets is no lock), the stores for
// short frames and for two streams, the 8000 to 16000 Hz upsampler, device failures, the
// looped WAV file's checks and frames going on while the loop starts or stops. The same
// code on ALSA is left to the real-audio tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "C_PlayAudioTerminal.h"
#include "DateTime.h"
#include "ILoopPlayer.h"
#include "IPlayDevice.h"
#include "T_Upsampler.h"
#include "support/TestSupport.h"

namespace {

// Deadlock guard for the tests that run work on a second thread.
constexpr auto kPatience = std::chrono::seconds(10);

// A device that finishes exactly the buffers the test tells it to and keeps a copy of
// everything written to it.
class TScriptedPlayDevice : public IPlayDevice {
public:
    int GetCaps(int32_t, TCaps& caps, bool withFormats) override {
        caps.Name = "Scripted speaker";
        caps.Support = Support;
        caps.Formats = withFormats ? 0x0F : 0;
        return 0;
    }
    int Open(int32_t deviceId, const TWaveFormat& format) override {
        ++Opens;
        if (Clock) Clock->Advance(OpenMilliseconds);
        if (OpenError) return OpenError;
        DeviceId = deviceId;
        Format = format;
        Opened = true;
        return 0;
    }
    int Write(TWaveHeader& header) override {
        if (WriteError) return WriteError;
        if (!header.IsFree()) return -EINVAL;
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        Queue.push_back(&header);
        Written.emplace_back(header.Data, header.Data + header.BufferLength / 2);
        return 0;
    }
    void Update() override {
        for (; FinishNext > 0 && !Queue.empty(); --FinishNext) {
            Queue.front()->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
            Queue.pop_front();
        }
        FinishNext = 0;
    }
    int Reset() override {
        for (TWaveHeader* header : Queue)
            header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        Queue.clear();
        return 0;
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    std::string ErrorText(int code) const override {
        return "scripted error " + std::to_string(code);
    }

    // Buffers the device finishes before the terminal next looks.
    int FinishNext = 0;
    int OpenError = 0;
    int WriteError = 0;
    uint32_t Support = 0;
    TManualTimeSource* Clock = nullptr;
    uint32_t OpenMilliseconds = 0;  // how long an open takes on Clock

    int Opens = 0;
    int32_t DeviceId = 0;
    TWaveFormat Format;
    bool Opened = false;
    std::deque<TWaveHeader*> Queue;
    std::vector<std::vector<int16_t>> Written;
};

// A loop player that can be made to hang in Play or Stop, as a device that is slow to
// open or a thread that is slow to end, until the test lets it go.
class TScriptedLoopPlayer : public ILoopPlayer {
public:
    int Play(int32_t deviceId, const std::string& pcmName, const TWaveFormat&,
             std::vector<uint8_t>) override {
        Hold(HoldInPlay);
        DeviceId = deviceId;
        PcmName = pcmName;
        Playing = true;
        return 0;
    }
    void Stop() override {
        Hold(HoldInStop);
        Playing = false;
    }
    bool IsPlaying() const override { return Playing; }
    std::string ErrorText(int) const override { return {}; }

    // Waits until a call is being held.
    bool WaitHeld() {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, kPatience, [this] { return Held; });
    }
    void Release() {
        std::lock_guard guard(Lock);
        Released = true;
        Changed.notify_all();
    }

    std::atomic<bool> HoldInPlay{false};
    std::atomic<bool> HoldInStop{false};
    // What the last Play was given (read once the loop has started).
    int32_t DeviceId = -100;
    std::string PcmName;

private:
    void Hold(const std::atomic<bool>& wanted) {
        if (!wanted) return;
        std::unique_lock lock(Lock);
        Held = true;
        Changed.notify_all();
        Changed.wait(lock, [this] { return Released; });
    }

    std::mutex Lock;
    std::condition_variable Changed;
    bool Held = false;
    bool Released = false;
    std::atomic<bool> Playing{false};
};

std::vector<int16_t> Tone(int count, int rate = 8000, double amplitude = 8000, int offset = 0) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * 1000 * (i + offset) / rate)));
    }
    return samples;
}

// The 44 bytes of a canonical WAV file at 8000 Hz.
std::string WaveHeader(uint16_t tag, uint16_t channels, uint16_t bits, uint32_t dataBytes) {
    std::string head = "RIFF____WAVEfmt ";
    const auto put = [&head](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            head += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(16, 4);
    put(tag, 2);
    put(channels, 2);
    put(8000, 4);
    put(8000u * channels * bits / 8, 4);
    put(channels * bits / 8u, 2);
    put(bits, 2);
    head += "data";
    put(dataBytes, 4);
    return head;
}

bool IsNoise(const std::vector<int16_t>& buffer, int low, int high) {
    return std::all_of(buffer.begin(), buffer.end(),
                       [&](int16_t sample) { return sample >= low && sample <= high; });
}

// Terminal traces go to a folder of the test's own.
class JitterBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_STATE_HOME")) OldStateHome = old;
        setenv("XDG_STATE_HOME", Dir.Path().c_str(), 1);
        SetTimeSource(&Clock);
    }
    void TearDown() override {
        Terminal.reset();
        SetTimeSource(nullptr);
        if (OldStateHome.empty()) {
            unsetenv("XDG_STATE_HOME");
        } else {
            setenv("XDG_STATE_HOME", OldStateHome.c_str(), 1);
        }
    }

    // `support`: the capability bits the device reports.
    TScriptedPlayDevice& Make(bool trace = true, uint32_t support = 0,
                              std::unique_ptr<ILoopPlayer> loop = nullptr) {
        auto device = std::make_unique<TScriptedPlayDevice>();
        device->Support = support;
        Device = device.get();
        Device->Clock = &Clock;
        Terminal =
            std::make_unique<CPlayAudioTerminal>(3, trace, std::move(device), std::move(loop));
        return *Device;
    }

    // One 20 ms frame of stream 0 at 8000 Hz after the device finished `finished` buffers.
    bool Frame(int finished, const std::vector<int16_t>& samples = Tone(160), int32_t stream = 0,
               int32_t rate = 8000, int32_t stereo = 0) {
        Device->FinishNext = finished;
        TPlayFrame frame;
        frame.Samples = samples.data();
        frame.SampleCount = static_cast<int32_t>(samples.size());
        frame.SampleRate = rate;
        frame.Stereo = stereo;
        return Terminal->WriteFrame(frame, stream);
    }

    std::string TraceText() {
        Terminal->FlushTrace();
        return ReadFile(Terminal->GetTraceFileName());
    }

    TTempDir Dir;
    std::string OldStateHome;
    TManualTimeSource Clock;
    TScriptedPlayDevice* Device = nullptr;
    std::unique_ptr<CPlayAudioTerminal> Terminal;
};

// Each step writes `Calls` frames of `Samples` samples, the device finishing `Finished`
// buffers before each; then the counters must read as given.
struct TStep {
    int Calls;
    int Finished;
    int Samples;
    int32_t Inserted;
    int32_t Played;
    int32_t QSize;
};

TEST_F(JitterBuffer, DepthFollowsTheFinishedBuffers) {
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
    };
    const std::vector<TCase> cases = {
        {"starts at 10 and drifts toward 3 by 0.1 % a call with one frame in, one out",
         {{1, 0, 160, 3, 0, 10},     // the empty queue is primed with two noise frames
          {74, 1, 160, 77, 74, 10},  // 3 + 7 × 0.999^74 is still above 9.5
          {1, 1, 160, 78, 75, 9},    // the 75th steady call rounds down
          {3000, 1, 160, 3078, 3075, 3}}},
        {"a burst of 5 finished while 1 is written jumps from 3 to 7 at once",
         {{1, 0, 160, 3, 0, 10},
          {3000, 1, 160, 3003, 3000, 3},
          {1, 0, 480, 3006, 3000, 3},    // three buffers in one frame: the depth holds
          {1, 5, 160, 3009, 3005, 7}}},  // one left: two noise frames, then the frame
        {"the depth never exceeds 18",
         {{1, 0, 160, 3, 0, 10},
          {8, 0, 160, 11, 0, 10},  // 11 queued, the most a depth of 10 lets in
          {1, 11, 160, 14, 11, 13},
          {11, 0, 160, 25, 11, 13},
          {1, 14, 160, 28, 25, 16},
          {14, 0, 160, 42, 25, 16},
          {1, 17, 160, 45, 42, 18},  // 17 + 2 is cut to 18
          {16, 0, 160, 61, 42, 18},
          {1, 19, 160, 64, 61, 18}}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        Make(false);
        ASSERT_TRUE(Terminal->Start(0, 1));
        const auto start = Terminal->GetStatistics();
        EXPECT_EQ(start.QSize, 10);
        EXPECT_EQ(start.QAverage, 10.0);
        int stepNumber = 0;
        for (const TStep& step : test.Steps) {
            SCOPED_TRACE("step " + std::to_string(++stepNumber));
            const std::vector<int16_t> samples = Tone(step.Samples);
            for (int i = 0; i < step.Calls; ++i)
                ASSERT_TRUE(Frame(step.Finished, samples));
            const auto stats = Terminal->GetStatistics();
            EXPECT_EQ(stats.Inserted, step.Inserted);
            EXPECT_EQ(stats.Played, step.Played);
            EXPECT_EQ(stats.QSize, step.QSize);
            EXPECT_EQ(static_cast<int32_t>(Device->Queue.size()), stats.Inserted - stats.Played);
        }
        Terminal.reset();
    }
}

TEST_F(JitterBuffer, AFrameBeyondTheDepthIsSkipped) {
    Make();
    ASSERT_TRUE(Terminal->Start(0, 1));
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(Frame(0));
    ASSERT_EQ(Terminal->GetStatistics().Inserted, 11);
    const size_t writes = Device->Written.size();
    ASSERT_TRUE(Frame(0));
    EXPECT_EQ(Terminal->GetStatistics().Inserted, 11);
    EXPECT_EQ(Device->Written.size(), writes);
    // The lock counter has counted the ten calls without a finished buffer.
    EXPECT_NE(TraceText().find("\tJB Skip. Null frame:10\n"), std::string::npos);
}

TEST_F(JitterBuffer, AnEmptyQueueIsPrimedWithComfortNoise) {
    Make();
    ASSERT_TRUE(Terminal->Start(8, 1));
    const std::vector<int16_t> tone = Tone(160);
    ASSERT_TRUE(Frame(0, tone));
    ASSERT_EQ(Device->Written.size(), 3u);
    EXPECT_TRUE(IsNoise(Device->Written[0], -16, 15));
    EXPECT_TRUE(IsNoise(Device->Written[1], -16, 15));
    EXPECT_EQ(Device->Written[2], tone);
    // One buffer left in the queue is not enough either.
    ASSERT_TRUE(Frame(2, tone));
    ASSERT_EQ(Device->Written.size(), 6u);
    EXPECT_TRUE(IsNoise(Device->Written[3], -16, 15));
    EXPECT_TRUE(IsNoise(Device->Written[4], -16, 15));
    // Two left are enough: the frame goes straight in.
    ASSERT_TRUE(Frame(2, tone));
    EXPECT_EQ(Device->Written.size(), 7u);
    EXPECT_NE(TraceText().find("\tSilence suppression\n"), std::string::npos);
}

TEST_F(JitterBuffer, ADeviceThatFinishesNothingForASecondIsRestarted) {
    // Each step writes `Calls` frames, the clock moving `Every` ms and the device
    // finishing `Finished` buffers before each; then the device must have been opened
    // `Opens` times.
    struct TLockStep {
        int Calls;
        uint32_t Every;
        int Finished;
        int Opens;
    };
    struct TCase {
        const char* Name;
        uint32_t OpenMilliseconds;  // how long starting the device takes
        std::vector<TLockStep> Steps;
        const char* TraceLine;
    };
    const char* const quickStart = "\tPlay start end. Can skip up to 0 additional pkts\n";
    const std::vector<TCase> cases = {
        {"once the device has played, frames every 20 ms: a second without a finished buffer",
         0,
         {{1, 0, 0, 1}, {1, 20, 1, 1}, {49, 20, 0, 1}, {1, 20, 0, 2}},
         quickStart},
        {"frames every 100 ms: time counts, not calls",
         0,
         {{1, 0, 0, 1}, {1, 100, 1, 1}, {9, 100, 0, 1}, {1, 100, 0, 2}},
         quickStart},
        {"before its first buffer the device has three seconds",
         0,
         {{1, 0, 0, 1}, {149, 20, 0, 1}, {1, 20, 0, 2}},
         quickStart},
        {"a start of 200 ms adds 200 ms",
         200,
         {{1, 0, 0, 1}, {159, 20, 0, 1}, {1, 20, 0, 2}},
         "\tPlay start end. Can skip up to 10 additional pkts\n"},
        {"a start of 240 ms warns",
         240,
         {{1, 0, 0, 1}, {161, 20, 0, 1}, {1, 20, 0, 2}},
         "\tWARNING! It took 240 ms to init audio device. \n"},
        {"a burst of packets after a stall of a second is no lock",
         0,
         {{1, 0, 0, 1},
          {20, 20, 1, 1},    // steady
          {1, 1000, 99, 1},  // the stall: everything queued has played
          {60, 0, 0, 1},     // the burst, within the same millisecond
          {49, 20, 0, 1},    // a second from the burst's first frame ...
          {1, 20, 0, 2}},    // ... without a finished buffer is one
         quickStart},
        {"a device that never plays is restarted after 3, 6 and then every 12 s",
         0,
         {{1, 0, 0, 1},
          {149, 20, 0, 1},
          {1, 20, 0, 2},    // three seconds: restarted
          {1, 20, 0, 2},    // the wait starts again with the next buffer written ...
          {299, 20, 0, 2},  // ... and is six seconds now
          {1, 20, 0, 3},
          {1, 20, 0, 3},
          {599, 20, 0, 3},  // twelve
          {1, 20, 0, 4},
          {1, 20, 0, 4},
          {599, 20, 0, 4},  // and no longer
          {1, 20, 0, 5}},
         quickStart},
        {"once the restarted device plays, a second is enough again",
         0,
         {{1, 0, 0, 1},
          {149, 20, 0, 1},
          {1, 20, 0, 2},
          {1, 20, 0, 2},
          {10, 20, 1, 2},  // it plays
          {49, 20, 0, 2},
          {1, 20, 0, 3}},
         quickStart},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        Make().OpenMilliseconds = test.OpenMilliseconds;
        ASSERT_TRUE(Terminal->Start(8, 2));
        int stepNumber = 0;
        for (const TLockStep& step : test.Steps) {
            SCOPED_TRACE("step " + std::to_string(++stepNumber));
            for (int i = 0; i < step.Calls; ++i) {
                Clock.Advance(step.Every);
                ASSERT_TRUE(Frame(step.Finished));
            }
            EXPECT_EQ(Device->Opens, step.Opens);
        }
        EXPECT_TRUE(Terminal->IsPlaying());
        EXPECT_EQ(Terminal->GetPayloadType(), 8);
        EXPECT_EQ(Terminal->GetChannels(), 1);  // restarted mono, whatever it was
        EXPECT_EQ(Terminal->GetStatistics().Inserted, 0);
        const std::string trace = TraceText();
        EXPECT_NE(trace.find(test.TraceLine), std::string::npos);
        EXPECT_NE(trace.find("\t Playback lock detected. Restarting play...\n"), std::string::npos);
        Terminal.reset();
    }
}

TEST_F(JitterBuffer, ADeviceThatCannotRestartRefusesTheFrame) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(0, 1));
    Device->OpenError = -ENODEV;
    ASSERT_TRUE(Frame(0));
    Clock.Advance(CPlayAudioTerminal::kFirstBufferMilliseconds - 1);
    ASSERT_TRUE(Frame(0));
    Clock.Advance(1);
    EXPECT_FALSE(Frame(0));
    EXPECT_FALSE(Terminal->IsPlaying());
    EXPECT_TRUE(Frame(0));  // not playing: nothing more is attempted
}

TEST_F(JitterBuffer, AFinishedBufferEndsTheLockCount) {
    Make(false).OpenMilliseconds = 100;  // five calls forgiven
    ASSERT_TRUE(Terminal->Start(0, 1));
    EXPECT_EQ(Terminal->GetLockCounter(), -5);
    // While forgiven calls remain, a finished buffer uses one of them up.
    ASSERT_TRUE(Frame(0));
    ASSERT_TRUE(Frame(1));
    EXPECT_EQ(Terminal->GetLockCounter(), -3);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Frame(0));
    ASSERT_TRUE(Frame(1));
    EXPECT_EQ(Terminal->GetLockCounter(), 0);
    // The wait for a finished buffer starts again at each one, without the slow start's
    // grace once the device has played.
    for (int i = 0; i < 49; ++i) {
        Clock.Advance(20);
        ASSERT_TRUE(Frame(0));
    }
    Clock.Advance(20);
    ASSERT_TRUE(Frame(1));
    for (int i = 0; i < 49; ++i) {
        Clock.Advance(20);
        ASSERT_TRUE(Frame(0));
    }
    EXPECT_EQ(Device->Opens, 1);
    Clock.Advance(20);
    ASSERT_TRUE(Frame(0));
    EXPECT_EQ(Device->Opens, 2);
}

TEST_F(JitterBuffer, ShortFramesWaitInTheStore) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(0, 1));
    const std::vector<int16_t> tone = Tone(160);
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(
            Frame(0, std::vector<int16_t>(tone.begin() + i * 10, tone.begin() + i * 10 + 10)));
        EXPECT_EQ(Terminal->GetStoreLength(0), (i + 1) * 10);
    }
    EXPECT_TRUE(Device->Written.empty());
    ASSERT_TRUE(Frame(0, std::vector<int16_t>(tone.begin() + 150, tone.end())));
    ASSERT_EQ(Device->Written.size(), 3u);  // two of noise and the gathered frame
    EXPECT_EQ(Device->Written[2], tone);
    EXPECT_EQ(Terminal->GetStoreLength(0), 0);
    EXPECT_EQ(Terminal->GetFramesReceived(0), 16);
}

TEST_F(JitterBuffer, TheEndOfALongFrameWaitsForTheNext) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(0, 1));
    const std::vector<int16_t> tone = Tone(320);
    ASSERT_TRUE(Frame(0, std::vector<int16_t>(tone.begin(), tone.begin() + 170)));
    ASSERT_EQ(Device->Written.size(), 3u);
    EXPECT_EQ(Device->Written[2], std::vector<int16_t>(tone.begin(), tone.begin() + 160));
    EXPECT_EQ(Terminal->GetStoreLength(0), 10);
    ASSERT_TRUE(Frame(1, std::vector<int16_t>(tone.begin() + 170, tone.end())));
    ASSERT_EQ(Device->Written.size(), 4u);
    EXPECT_EQ(Device->Written[3], std::vector<int16_t>(tone.begin() + 160, tone.end()));
    EXPECT_EQ(Terminal->GetStoreLength(0), 0);
}

TEST_F(JitterBuffer, NarrowbandFramesAreUpsampledForAWidebandDevice) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(9, 1));
    EXPECT_EQ(Device->Format.SamplesPerSec, 16000u);
    TUpsampler reference;
    std::vector<int16_t> expected(320);
    for (int f = 0; f < 3; ++f) {
        const std::vector<int16_t> tone = Tone(160, 8000, 8000, f * 160);
        ASSERT_TRUE(Frame(f == 0 ? 0 : 1, tone, 0, 8000));
        reference.Process(tone.data(), 160, expected.data());
        ASSERT_FALSE(Device->Written.empty());
        EXPECT_EQ(Device->Written.back(), expected) << "frame " << f;
    }
    EXPECT_EQ(Terminal->GetStatistics().Inserted, 5);  // 2 of noise and 3 frames
    // Wideband frames play as they are.
    const std::vector<int16_t> wide = Tone(320, 16000);
    ASSERT_TRUE(Frame(1, wide, 0, 16000));
    EXPECT_EQ(Device->Written.back(), wide);
}

TEST(Upsampler, HasTheFilterItWasGiven) {
    // An impulse shows the taps around the centre 16 input samples later (32 output
    // samples): the even phase c0 and a_k, the odd phase b_k, mirrored on both sides.
    TUpsampler upsampler;
    std::vector<int16_t> impulse(160, 0);
    impulse[0] = 10000;
    std::vector<int16_t> out(320);
    ASSERT_EQ(upsampler.Process(impulse.data(), 160, out.data()), 320);
    const std::vector<std::pair<int, int16_t>> taps = {{0, 4510}, {1, 3141}, {2, 480}, {3, -939},
                                                       {4, -451}, {5, 442},  {6, 405}, {7, -201},
                                                       {8, -346}, {31, -11}, {32, -10}};
    for (const auto& [distance, value] : taps) {
        EXPECT_EQ(out[static_cast<size_t>(32 + distance)], value) << "+" << distance;
        EXPECT_EQ(out[static_cast<size_t>(32 - distance)], value) << "-" << distance;
    }
    EXPECT_TRUE(std::all_of(out.begin() + 65, out.end(), [](int16_t s) { return s == 0; }));

    // Each phase passes a constant at about 0.52.
    upsampler.Clear();
    const std::vector<int16_t> constant(160, 10000);
    upsampler.Process(constant.data(), 160, out.data());
    upsampler.Process(constant.data(), 160, out.data());
    EXPECT_EQ(out[100], 5198);
    EXPECT_EQ(out[101], 5202);
}

TEST(Upsampler, JoinsFramesAndClipsAtFullScale) {
    const std::vector<int16_t> tone = Tone(480);
    TUpsampler whole;
    TUpsampler pieces;
    std::vector<int16_t> once(960);
    std::vector<int16_t> inParts(960);
    whole.Process(tone.data(), 480, once.data());
    for (int f = 0; f < 3; ++f)
        pieces.Process(tone.data() + f * 160, 160, inParts.data() + f * 320);
    EXPECT_EQ(once, inParts);

    // Full-scale samples with the signs of the odd taps sum to 1.11 of full scale.
    const std::array<double, 16> odd = {0.31,   -0.09, 0.04,   -0.02, 0.005,  0.003,
                                        -0.008, 0.011, -0.011, 0.010, -0.008, 0.006,
                                        -0.004, 0.004, 0.008,  -0.001};
    for (const int sign : {1, -1}) {
        std::vector<int16_t> input(64, 0);
        for (int k = 1; k <= 16; ++k) {
            const auto value =
                static_cast<int16_t>(sign * (odd[static_cast<size_t>(k - 1)] > 0 ? 32767 : -32767));
            input[static_cast<size_t>(15 + k)] = value;
            input[static_cast<size_t>(16 - k)] = value;
        }
        TUpsampler upsampler;
        std::vector<int16_t> out(128);
        upsampler.Process(input.data(), 64, out.data());
        EXPECT_EQ(out[63], sign * 32767);
    }
}

TEST_F(JitterBuffer, TwoStreamsPlayAsLeftAndRight) {
    Make();
    ASSERT_TRUE(Terminal->Start(0, 2));
    EXPECT_EQ(Device->Format.Channels, 2);
    const std::vector<int16_t> left = Tone(160, 8000, 8000);
    const std::vector<int16_t> right = Tone(160, 8000, 3000, 4);
    ASSERT_TRUE(Frame(0, left, 0, 8000, 1));
    EXPECT_TRUE(Device->Written.empty());  // waits for the other stream
    ASSERT_TRUE(Frame(0, right, 1, 8000, 1));
    ASSERT_EQ(Device->Written.size(), 3u);
    EXPECT_EQ(Device->Written[0].size(), 320u);
    EXPECT_TRUE(IsNoise(Device->Written[0], -64, 63));
    EXPECT_TRUE(IsNoise(Device->Written[1], -64, 63));
    const std::vector<int16_t>& both = Device->Written[2];
    for (size_t i = 0; i < 160; ++i) {
        ASSERT_EQ(both[2 * i], left[i]) << i;
        ASSERT_EQ(both[2 * i + 1], right[i]) << i;
    }
    EXPECT_GT(Terminal->GetLevel(0), Terminal->GetLevel(1));

    // A second stream that falls three frames behind is made up with silence.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Frame(0, left, 0, 8000, 1));
    EXPECT_EQ(Terminal->GetStoreLength(0), 320);
    EXPECT_EQ(Terminal->GetStoreLength(1), 0);
    const std::vector<int16_t> silentRight = Device->Written.back();
    for (size_t i = 0; i < 160; ++i) {
        ASSERT_EQ(silentRight[2 * i], left[i]) << i;
        ASSERT_EQ(silentRight[2 * i + 1], 0) << i;
    }
    const std::string trace = TraceText();
    EXPECT_NE(trace.find("\tLower\n"), std::string::npos);
    EXPECT_NE(trace.find("\t Silenzio\n"), std::string::npos);
    EXPECT_NE(trace.find("\tPlaying stored samples \n"), std::string::npos);
}

TEST_F(JitterBuffer, AMonoStreamOnATwoChannelDevicePlaysOnBothSides) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(0, 2));
    const std::vector<int16_t> tone = Tone(160);
    ASSERT_TRUE(Frame(0, tone));
    const std::vector<int16_t>& both = Device->Written.back();
    ASSERT_EQ(both.size(), 320u);
    for (size_t i = 0; i < 160; ++i) {
        ASSERT_EQ(both[2 * i], tone[i]);
        ASSERT_EQ(both[2 * i + 1], tone[i]);
    }
}

TEST_F(JitterBuffer, DeviceFailuresAreReported) {
    Make();
    Device->OpenError = -ENODEV;
    EXPECT_FALSE(Terminal->Start(0, 1));
    EXPECT_FALSE(Terminal->IsPlaying());
    EXPECT_NE(Terminal->GetLastError().find("scripted error -19"), std::string::npos);
    // Not playing: frames are taken and ignored.
    EXPECT_TRUE(Frame(0));
    EXPECT_EQ(Terminal->GetFramesReceived(0), 0);

    Device->OpenError = 0;
    ASSERT_TRUE(Terminal->Start(0, 1));
    Device->WriteError = -EIO;
    EXPECT_FALSE(Frame(0));  // the first buffer is comfort noise
    Device->WriteError = 0;
    ASSERT_TRUE(Frame(0));
    ASSERT_TRUE(Frame(1));
    Device->WriteError = -EIO;
    EXPECT_FALSE(Frame(1));  // two queued: the frame itself fails
    const std::string trace = TraceText();
    EXPECT_NE(trace.find("\t(Lower) waveOutWrite error :-5 scripted error -5\n"),
              std::string::npos);
    EXPECT_NE(trace.find("\twaveOutWrite error :-5 scripted error -5\n"), std::string::npos);
}

TEST_F(JitterBuffer, StartStopAndTheirTraces) {
    Make(true, 0x4);
    EXPECT_TRUE(Terminal->GetCanSetVolume());
    EXPECT_FALSE(Terminal->GetCanSetRate());
    ASSERT_TRUE(Terminal->Start(0, 1));
    ASSERT_TRUE(Terminal->Start(0, 1));  // same payload type: nothing happens
    EXPECT_EQ(Device->Opens, 1);
    ASSERT_TRUE(Frame(0));
    ASSERT_TRUE(Frame(1));
    ASSERT_TRUE(Terminal->Start(9, 1));  // another one reopens at its rate
    EXPECT_EQ(Device->Opens, 2);
    EXPECT_EQ(Device->Format.SamplesPerSec, 16000u);
    EXPECT_EQ(Terminal->GetStatistics().Inserted, 0);
    EXPECT_EQ(Terminal->GetFrameSamples(), 320);
    EXPECT_TRUE(Terminal->Stop());
    EXPECT_FALSE(Device->IsOpen());
    EXPECT_EQ(Terminal->GetPayloadType(), -1);
    EXPECT_EQ(Terminal->GetFramesReceived(0), 0);
    EXPECT_EQ(Terminal->GetPlayed(), 0);
    EXPECT_TRUE(Terminal->Stop());
    Terminal->SetVolume(85);
    EXPECT_EQ(Terminal->GetVolume(), 85);

    const std::string trace = TraceText();
    const std::string name = Terminal->GetTraceFileName();
    EXPECT_EQ(name.rfind(Dir.Path() + "Sonivert/log/PlayTerminal_", 0), 0u) << name;
    for (const char* line :
         {"\tPlay device: Scripted speaker\n", "\tPlay device caps: 0x0004\n",
          "\tPlay device fmts: 0x0000000F\n", "\tPlay start begin. Payload type: 0\n",
          "\tLocal frq updated to: 16000\n", "\tPlay stop begin \n", "\tPlay stop taken \n",
          "\tPlay stop result: False\n"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
}

TEST_F(JitterBuffer, WaveFilesThatCannotLoopAreRefused) {
    Make();
    const std::string folder = Dir.Path();
    struct TCase {
        const char* Name;
        std::string Content;
    };
    const std::vector<TCase> cases = {
        {"shorter than its header", WaveHeader(1, 1, 16, 0).substr(0, 43)},
        {"not linear PCM", WaveHeader(6, 1, 8, 100) + std::string(100, '\x55')},
        {"24-bit samples", WaveHeader(1, 1, 24, 300) + std::string(300, '\0')},
        {"no data", WaveHeader(1, 1, 16, 0)},
        {"data length beyond the end, one sample short of a block",
         WaveHeader(1, 2, 16, 1000) + "ab"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string file = folder + "tone.wav";
        WriteFile(file, test.Content);
        EXPECT_FALSE(Terminal->PlayWaveFileInaLoop(file));
        EXPECT_FALSE(Terminal->IsLooping());
    }
    EXPECT_FALSE(Terminal->PlayWaveFileInaLoop(folder + "missing.wav"));
    Terminal->StopWaveFileInaLoop();
    const std::string trace = TraceText();
    EXPECT_NE(trace.find("\t>PlayWaveFileInaLoop: " + folder + "tone.wav\n"), std::string::npos);
    EXPECT_NE(trace.find("\t>StopWaveFileInaLoop. \n"), std::string::npos);
}

// A terminal opened by PCM name loops the ring-back on that PCM, not on what its device
// number names by now (after a hot-plug another device, or a card a sound server holds).
TEST_F(JitterBuffer, TheRingBackLoopsOnTheTerminalsOwnPcm) {
    const std::string file = Dir.Path() + "ring.wav";
    WriteFile(file, WaveHeader(1, 1, 16, 320) + std::string(320, '\x10'));
    struct TCase {
        const char* PcmName;  // empty: a terminal chosen by number
        int32_t DeviceId;
    };
    for (const TCase& c : {TCase{"pulse:DEVICE=headset_out", 4}, TCase{"", 3}}) {
        SCOPED_TRACE(c.PcmName);
        auto loop = std::make_unique<TScriptedLoopPlayer>();
        TScriptedLoopPlayer& player = *loop;
        if (*c.PcmName) {
            Terminal =
                std::make_unique<CPlayAudioTerminal>(TAlsaDevices::TDevice{c.PcmName, "Headset"},
                                                     c.DeviceId, false, nullptr, std::move(loop));
        } else {
            Make(false, 0, std::move(loop));
        }
        ASSERT_TRUE(Terminal->PlayWaveFileInaLoop(file));
        EXPECT_EQ(player.PcmName, c.PcmName);
        EXPECT_EQ(player.DeviceId, c.DeviceId);
        Terminal.reset();
    }
}

TEST_F(JitterBuffer, TheRingBackDoesNotHoldUpFrames) {
    // Starting or stopping the loop may open a device or wait for a thread; frames go on
    // being played meanwhile.
    const std::string file = Dir.Path() + "ring.wav";
    WriteFile(file, WaveHeader(1, 1, 16, 320) + std::string(320, '\x10'));
    for (const bool inPlay : {true, false}) {
        SCOPED_TRACE(inPlay ? "while the loop starts" : "while the loop stops");
        auto loop = std::make_unique<TScriptedLoopPlayer>();
        TScriptedLoopPlayer& player = *loop;
        Make(false, 0, std::move(loop));
        ASSERT_TRUE(Terminal->Start(0, 1));
        (inPlay ? player.HoldInPlay : player.HoldInStop) = true;
        std::thread ringBack([&] {
            if (inPlay) {
                EXPECT_TRUE(Terminal->PlayWaveFileInaLoop(file));
            } else {
                Terminal->StopWaveFileInaLoop();
            }
        });
        ASSERT_TRUE(player.WaitHeld());
        auto written = std::async(std::launch::async, [this] { return Frame(0); });
        const bool done = written.wait_for(kPatience) == std::future_status::ready;
        player.Release();
        ringBack.join();
        ASSERT_TRUE(done) << "WriteFrame waited for the loop";
        EXPECT_TRUE(written.get());
        EXPECT_EQ(Terminal->GetStatistics().Inserted, 3);
        EXPECT_EQ(Terminal->IsLooping(), inPlay);
        Terminal.reset();
    }
}

}  // namespace
