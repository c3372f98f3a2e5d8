// Pins down the capture terminal on a scripted input device that the test fills buffer by
// buffer: frames reach the handler in order on the notify thread with four buffers kept
// queued, the level meter, the frame rate, starting again with the same or another
// payload type, a device that cannot be opened, a device that dies while capturing,
// stopping, a handler that throws, and the terminals' trace file (its name, the week-old
// clean-up and the line format). Real capture through ALSA is left to the real-audio
// tests.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "C_RecAudioTerminal.h"
#include "DateTime.h"
#include "IRecDevice.h"
#include "support/TestSupport.h"

namespace {

// Every wait in this file gives up after ten seconds, so a terminal that never delivers fails the
// test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(10);

// An input device whose buffers the test fills; the test's thread plays the device's.
class TScriptedRecDevice : public IRecDevice {
public:
    // Counts every attempt, failed ones too, before checking OpenError. A failed open leaves
    // Opened false and keeps no callbacks, and Opens then tells how often the terminal tried.
    int Open(int32_t, const TWaveFormat& format, TDataDone onDone, TFailed onFailed) override {
        std::lock_guard guard(Lock);
        ++Opens;
        if (OpenError) return OpenError;
        Format = format;
        OnDone = std::move(onDone);
        OnFailed = std::move(onFailed);
        Opened = true;
        return 0;
    }
    // Sets the flags outright, so a buffer handed back with kDone loses it. The notify wakes Fill
    // and WaitQueued.
    int AddBuffer(TWaveHeader& header) override {
        std::lock_guard guard(Lock);
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        Queue.push_back(&header);
        Changed.notify_all();
        return 0;
    }
    int Start() override { return 0; }
    // The queue is swapped out under the lock and OnDone is called after it is released. If a
    // handler calls AddBuffer, it takes the same non-recursive mutex, and holding it here would
    // deadlock. Each returned buffer comes back done with zero bytes recorded.
    int Reset() override {
        std::deque<TWaveHeader*> returned;
        {
            std::lock_guard guard(Lock);
            returned.swap(Queue);
        }
        for (TWaveHeader* header : returned) {
            header->BytesRecorded = 0;
            header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
            OnDone(header);
        }
        return 0;
    }
    // Only clears the open mark; whatever is queued stays until Reset takes it.
    int Close() override {
        std::lock_guard guard(Lock);
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    // The tests compare this text word for word; for example, -19 gives "scripted device missing
    // (-19)".
    std::string ErrorText(int code) const override {
        return "scripted device missing (" + std::to_string(code) + ")";
    }

    // Fills the oldest queued buffer, waiting for one to be queued, and reports it done.
    bool Fill(const std::vector<int16_t>& samples) {
        // The buffer is taken off the queue under the lock and filled after it is released. OnDone
        // is then called without the lock for the same reason as in Reset.
        TWaveHeader* header = nullptr;
        {
            std::unique_lock lock(Lock);
            if (!Changed.wait_for(lock, kPatience, [this] { return !Queue.empty(); })) return false;
            header = Queue.front();
            Queue.pop_front();
        }
        // A buffer of 320 bytes takes 160 samples; a longer vector is cut to that, and a shorter
        // one fills only its part.
        const size_t count = std::min<size_t>(samples.size(), header->BufferLength / 2);
        std::copy_n(samples.begin(), count, header->Data);
        header->BytesRecorded = static_cast<uint32_t>(count * 2);
        // A fixed stamp, so the frame's CaptureTime can be checked against 12345.
        header->TimeStamp = 12345;
        header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        OnDone(header);
        return true;
    }
    // The device gives up, as an unplugged one does; what was queued stays queued.
    void Fail(int code) { OnFailed(code); }
    // The lock is needed because the terminal queues buffers from its own thread.
    size_t Queued() {
        std::lock_guard guard(Lock);
        return Queue.size();
    }
    TWaveFormat GetFormat() {
        std::lock_guard guard(Lock);
        return Format;
    }
    // Waits until `count` buffers are queued (the terminal queues one per frame taken).
    bool WaitQueued(size_t count) {
        std::unique_lock lock(Lock);
        // Waits for exactly `count`, not at least, so it can tell that a given buffer went back.
        return Changed.wait_for(lock, kPatience, [&] { return Queue.size() == count; });
    }
    uint32_t QueuedLength() {
        std::lock_guard guard(Lock);
        // Reads the oldest queued buffer's length, or 0 when nothing is queued.
        return Queue.empty() ? 0 : Queue.front()->BufferLength;
    }

    int OpenError = 0;
    int Opens = 0;

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TWaveHeader*> Queue;
    TWaveFormat Format;
    TDataDone OnDone;
    TFailed OnFailed;
    bool Opened = false;
};

// What the handler received.
class TFrames {
public:
    // The samples are copied and Last keeps no sample pointer, so nothing read later points into a
    // buffer the device may fill again.
    void Add(const TRecordedFrame& frame) {
        std::lock_guard guard(Lock);
        Frames.emplace_back(frame.Samples, frame.Samples + frame.SampleCount);
        Last = frame;
        Last.Samples = nullptr;
        Changed.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, kPatience, [&] { return Frames.size() >= count; });
    }
    std::vector<int16_t> At(size_t index) {
        std::lock_guard guard(Lock);
        return Frames.at(index);
    }
    TRecordedFrame LastFrame() {
        std::lock_guard guard(Lock);
        return Last;
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::vector<int16_t>> Frames;
    TRecordedFrame Last;
};

class AudioCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset variable leaves OldStateHome empty, and TearDown then unsets it again.
        if (const char* old = std::getenv("XDG_STATE_HOME")) OldStateHome = old;
        // Trace files then go under the scratch folder; the trace test finds them in its
        // "Sonivert/log/".
        setenv("XDG_STATE_HOME", Dir.Path().c_str(), 1);
        // Trace names, trace stamps and FrameRate all read this manual clock, which only Advance
        // moves.
        SetTimeSource(&Clock);
    }
    void TearDown() override {
        // The terminal is destroyed first, while Clock is still the time source. Device points
        // into the terminal, so it dangles from here on.
        Terminal.reset();
        SetTimeSource(nullptr);
        // Both an unset variable and a saved empty value end unset.
        if (OldStateHome.empty()) {
            unsetenv("XDG_STATE_HOME");
        } else {
            setenv("XDG_STATE_HOME", OldStateHome.c_str(), 1);
        }
    }

    // Device is a raw pointer to the device the terminal now owns, so it is valid only while
    // Terminal lives. Prepare runs before the handler is set.
    TScriptedRecDevice& Make(bool trace = true, int openError = 0) {
        auto device = std::make_unique<TScriptedRecDevice>();
        device->OpenError = openError;
        Device = device.get();
        Terminal = std::make_unique<CRecAudioTerminal>(2, trace, std::move(device));
        Terminal->Prepare();
        Terminal->SetOnFrame([this](const TRecordedFrame& frame) { Received.Add(frame); });
        return *Device;
    }

    // Fills one buffer and waits until the handler has had it.
    void Deliver(const std::vector<int16_t>& samples) {
        // Delivered counts the calls, so each call waits for one more received frame than the
        // last. A frame filled while no handler is attached adds nothing to Received, which is why
        // AHandlerThatThrowsDoesNotStopCapture still reaches two.
        ASSERT_TRUE(Device->Fill(samples));
        ASSERT_TRUE(Received.WaitFor(++Delivered));
    }

    std::string TraceText() {
        // Flushes first so that the lines written so far are in the file being read.
        Terminal->FlushTrace();
        return ReadFile(Terminal->GetTraceFileName());
    }

    TTempDir Dir;
    std::string OldStateHome;
    TManualTimeSource Clock;
    TScriptedRecDevice* Device = nullptr;
    std::unique_ptr<CRecAudioTerminal> Terminal;
    TFrames Received;
    size_t Delivered = 0;
};

// Ramp(160, 100) runs 100 to 259, so frames from different calls never match by chance.
std::vector<int16_t> Ramp(int count, int start) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(start + i);
    return samples;
}

TEST_F(AudioCapture, FramesArriveInOrderWithFourBuffersQueued) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(0));
    EXPECT_TRUE(Terminal->IsRunning());
    // Payload 0 gives 8000 Hz mono. Each buffer is 320 bytes, which holds 160 16-bit samples, that
    // is 20 ms.
    EXPECT_EQ(Device->Queued(), 4u);
    EXPECT_EQ(Device->QueuedLength(), 320u);
    EXPECT_EQ(Device->GetFormat().SamplesPerSec, 8000u);
    EXPECT_EQ(Device->GetFormat().Channels, 1);
    // The device fills the oldest buffer, so a frame arriving out of order would fail the
    // comparison with its own ramp.
    for (int f = 0; f < 20; ++f) {
        Deliver(Ramp(160, f * 100));
        EXPECT_EQ(Received.At(static_cast<size_t>(f)), Ramp(160, f * 100));
        // The buffer four ahead went back to the device before the handler ran.
        EXPECT_EQ(Device->Queued(), 4u);
    }
    const TRecordedFrame last = Received.LastFrame();
    EXPECT_EQ(last.SampleCount, 160);
    EXPECT_EQ(last.ByteCount, 320);
    EXPECT_EQ(last.MediaKind, 1);
    EXPECT_EQ(last.DataTag, 0);
    EXPECT_EQ(last.CaptureTime, 12345);
    EXPECT_EQ(Terminal->GetFrameCount(), 20);
    // Twenty frames in 400 ms of the test's clock.
    Clock.Advance(400);
    EXPECT_NEAR(Terminal->FrameRate(), 50.0, 1e-3);  // days as a double: not exact
}

TEST_F(AudioCapture, LevelMeterRisesAtOnceAndFallsByHalves) {
    Make(false);
    ASSERT_TRUE(Terminal->Start(8));
    struct TStep {
        int16_t Amplitude;  // every sample of the frame
        int32_t Level;
        int32_t Db;
    };
    // A louder frame sets the level at once; otherwise the old level is halved. Each halving takes
    // 6 dB off, as 64000 reads 96 and 32000 reads 90.
    const std::vector<TStep> steps = {
        {1600, 16000, 84},  // 160 × (1600 div 160)²
        {0, 8000, 78},
        {0, 4000, 72},
        {800, 2000, 66},  // 160 × 5² = 4000 is not above
                          // 4000: halved
        {800, 4000, 72},
        {-3200, 64000, 96},
        {159, 32000, 90},  // 159 div 160 is 0
        {0, 16000, 84},
        {0, 8000, 78},
        {0, 4000, 72},
        {0, 2000, 66},
        {0, 1000, 60},
        {0, 500, 54},
        {0, 250, 48},
        {0, 125, 42},
        {0, 62, 36},  // 62.5 rounds to
                      // even
        {0, 31, 30},
        {0, 16, 24},  // 15.5 rounds to even
        {0, 8, 18},
        {0, 4, 12},
        {0, 2, 6},
        {0, 1, 0},  // below 2 reads 0 dB
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Level);
        Deliver(std::vector<int16_t>(160, step.Amplitude));
        EXPECT_EQ(Terminal->GetLevel(), step.Level);
        EXPECT_EQ(Terminal->LevelDb(), step.Db);
    }
}

TEST_F(AudioCapture, StartingAgainKeepsOrChangesTheDevice) {
    Make();
    ASSERT_TRUE(Terminal->Start(0));
    // The same payload type again does not reopen the device; the trace gets one "Start skipped".
    ASSERT_TRUE(Terminal->Start(0));
    EXPECT_EQ(Device->Opens, 1);
    Deliver(Ramp(160, 0));

    // Payload 9 reopens the device at 16000 Hz with 640-byte buffers of 320 samples, and the frame
    // count starts again from 0.
    ASSERT_TRUE(Terminal->Start(9));
    EXPECT_EQ(Device->Opens, 2);
    EXPECT_EQ(Device->GetFormat().SamplesPerSec, 16000u);
    EXPECT_EQ(Device->GetFormat().AvgBytesPerSec, 32000u);
    EXPECT_EQ(Device->QueuedLength(), 640u);
    EXPECT_EQ(Terminal->GetFrameSamples(), 320);
    EXPECT_EQ(Terminal->GetFrameCount(), 0);
    Deliver(Ramp(320, 7));
    EXPECT_EQ(Received.At(1), Ramp(320, 7));

    const std::string trace = TraceText();
    // Both searches land on the same place only when the line occurs once; the next check shows
    // that it does occur.
    EXPECT_EQ(trace.find("\tStart skipped\n"), trace.rfind("\tStart skipped\n"));
    EXPECT_NE(trace.find("\tStart skipped\n"), std::string::npos);
    EXPECT_NE(trace.find("\tLocal frq updated to: 16000\n"), std::string::npos);
    EXPECT_NE(trace.find("\tStart. WaveInOpen :0\n"), std::string::npos);
    EXPECT_NE(trace.find("\tStop. WaveInReset: 0\n"), std::string::npos);
    EXPECT_NE(trace.find("\tStop. WaveInClose: 0\n\n"), std::string::npos);
    size_t unprepared = 0;
    // Each search resumes one character past the last match, so every line is counted once.
    for (size_t at = trace.find("\tStop. WaveInUnprepare: 0\n"); at != std::string::npos;
         at = trace.find("\tStop. WaveInUnprepare: 0\n", at + 1))
        ++unprepared;
    EXPECT_EQ(unprepared, 8u);
}

TEST_F(AudioCapture, ADeviceThatCannotOpenFailsTheStart) {
    // -ENODEV is -19 on Linux, and the error text comes from the device's ErrorText.
    Make(true, -ENODEV);
    EXPECT_FALSE(Terminal->Start(0));
    EXPECT_FALSE(Terminal->IsRunning());
    EXPECT_EQ(Terminal->GetLastError(), "scripted device missing (-19)");
    // Stopping a terminal that never started still succeeds and is traced as "Stop skipped".
    EXPECT_TRUE(Terminal->Stop());
    const std::string trace = TraceText();
    EXPECT_NE(trace.find("\tStart. WaveInOpen :-19\n"), std::string::npos);
    EXPECT_NE(trace.find("\tStop skipped\n"), std::string::npos);
}

TEST_F(AudioCapture, StopClosesTheDevice) {
    Make();
    ASSERT_TRUE(Terminal->Start(18));
    Deliver(Ramp(160, 0));
    EXPECT_TRUE(Terminal->Stop());
    EXPECT_FALSE(Terminal->IsRunning());
    EXPECT_FALSE(Device->IsOpen());
    // The stop empties the queue through Reset, and the payload type goes back to -1.
    EXPECT_EQ(Device->Queued(), 0u);
    EXPECT_EQ(Terminal->GetPayloadType(), -1);
    EXPECT_EQ(Terminal->GetFrameCount(), 0);
    // Capture starts again afterwards.
    ASSERT_TRUE(Terminal->Start(0));
    Deliver(Ramp(160, 1));
    // Index 1, since the frame before the stop is index 0.
    EXPECT_EQ(Received.At(1), Ramp(160, 1));
    EXPECT_NE(TraceText().find("\tStop\n"), std::string::npos);
}

TEST_F(AudioCapture, ADeviceThatDiesIsReportedAndStartsAgain) {
    Make();
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> failures;
    // The failure may arrive on another thread, so it is gathered under a lock and waited for.
    Terminal->SetOnFailure([&](const std::string& error) {
        std::lock_guard guard(lock);
        failures.push_back(error);
        changed.notify_all();
    });
    ASSERT_TRUE(Terminal->Start(0));
    Deliver(Ramp(160, 0));
    // -EIO is -5, which shows up in the message below.
    Device->Fail(-EIO);
    {
        std::unique_lock wait(lock);
        ASSERT_TRUE(changed.wait_for(wait, kPatience, [&] { return !failures.empty(); }));
        EXPECT_EQ(failures,
                  std::vector<std::string>{"Capture device failed: scripted device missing (-5)"});
    }
    EXPECT_FALSE(Terminal->IsRunning());
    EXPECT_FALSE(Device->IsOpen());
    EXPECT_EQ(Device->Queued(), 0u);
    EXPECT_EQ(Terminal->GetLastError(), "Capture device failed: scripted device missing (-5)");

    // The same payload type starts capture again rather than being skipped.
    ASSERT_TRUE(Terminal->Start(0));
    EXPECT_EQ(Device->Opens, 2);
    EXPECT_TRUE(Terminal->IsRunning());
    Deliver(Ramp(160, 5));
    EXPECT_EQ(Received.At(1), Ramp(160, 5));
    EXPECT_NE(TraceText().find("\tCapture device failed: scripted device missing (-5)\n"),
              std::string::npos);
}

TEST_F(AudioCapture, AHandlerThatThrowsDoesNotStopCapture) {
    Make();
    Terminal->SetOnFrame([this](const TRecordedFrame& frame) {
        Received.Add(frame);
        throw std::runtime_error("handler failure");
    });
    ASSERT_TRUE(Terminal->Start(0));
    Deliver(std::vector<int16_t>(160, 1600));
    // The handler throws after recording the frame, and the level stays 0.
    EXPECT_EQ(Terminal->GetLevel(), 0);  // the level is not updated
    EXPECT_EQ(Terminal->GetFrameCount(), 1);
    // With no handler, the frame of amplitude 1600 still counts and raises the level to 16000.
    Terminal->SetOnFrame({});  // detached: frames are still taken and measured
    ASSERT_TRUE(Device->Fill(std::vector<int16_t>(160, 1600)));
    // Taken once its buffer went back; the handler is then read already.
    ASSERT_TRUE(Device->WaitQueued(4));
    Terminal->SetOnFrame([this](const TRecordedFrame& frame) { Received.Add(frame); });
    // A silent frame then halves 16000 to 8000. That value shows the detached frame was measured,
    // and it makes three frames in all.
    Deliver(std::vector<int16_t>(160, 0));
    EXPECT_EQ(Terminal->GetFrameCount(), 3);
    EXPECT_EQ(Terminal->GetLevel(), 8000);
    // The handler's exception leaves this line in the trace.
    EXPECT_NE(TraceText().find("\tSwamping on assigned\n"), std::string::npos);
}

TEST_F(AudioCapture, TraceFileIsNamedByTimeAndOldOnesGo) {
    namespace fs = std::filesystem;
    const std::string folder = Dir.Path() + "Sonivert/log/";
    fs::create_directories(folder);
    const auto age = [&](const std::string& name, int days) {
        WriteFile(folder + name, "old");
        fs::last_write_time(folder + name,
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    };
    // The clean-up removes only RecTerminal_ files ending in ".txt" that are older than a week.
    // The six-day-old file, the PlayTerminal file and the ".log" file stay.
    age("RecTerminal_2020_01_01_00_00_00_000.txt", 8);
    age("RecTerminal_recent.txt", 6);
    age("PlayTerminal_2020_01_01_00_00_00_000.txt", 8);
    age("RecTerminal_notes.log", 8);

    int year, month, day, hour, minute, second, millisecond;
    // The terminal reads the same manual clock, so decoding Clock.Now() yields the exact name and
    // line stamp it uses.
    DecodeDateTime(Clock.Now(), year, month, day, hour, minute, second, millisecond);
    char expected[64];
    std::snprintf(expected, sizeof expected, "RecTerminal_%04d_%02d_%02d_%02d_%02d_%02d_%03d.txt",
                  year, month, day, hour, minute, second, millisecond);
    // Every trace line starts with the clock's time and a tab.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d\t", hour, minute, second, millisecond);

    Make();
    EXPECT_EQ(Terminal->GetTraceFileName(), folder + expected);
    EXPECT_FALSE(fs::exists(folder + "RecTerminal_2020_01_01_00_00_00_000.txt"));
    EXPECT_TRUE(fs::exists(folder + "RecTerminal_recent.txt"));
    EXPECT_TRUE(fs::exists(folder + "PlayTerminal_2020_01_01_00_00_00_000.txt"));
    EXPECT_TRUE(fs::exists(folder + "RecTerminal_notes.log"));
    EXPECT_TRUE(Terminal->Stop());
    // Constructing without starting writes nothing, so the trace holds only the stop's line.
    EXPECT_EQ(TraceText(), std::string(stamp) + "Stop skipped\n");
}

TEST_F(AudioCapture, TracingIsOffWithoutAFolderOrWhenNotAsked) {
    Make(false);
    EXPECT_EQ(Terminal->GetTraceFileName(), "");
    // With tracing off, not even the state folder's subfolder is made.
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "Sonivert"));
    Terminal.reset();

    // The state folder is a file: nothing can be made below it.
    WriteFile(Dir.Path() + "blocked", "");
    // A file stands where the state folder should be, so no folder below it can be made, and
    // tracing stays off even though it was asked for.
    setenv("XDG_STATE_HOME", (Dir.Path() + "blocked").c_str(), 1);
    Make(true);
    EXPECT_FALSE(Terminal->IsTraceEnabled());
    EXPECT_EQ(Terminal->GetTraceFileName(), "");
    // Capture works the same without a trace.
    ASSERT_TRUE(Terminal->Start(0));
    Deliver(Ramp(160, 0));
}

}  // namespace
