// Fixtures shared by the controller tests: a factory with the codec converter (plug-ins
// copied to a scratch folder), a scripted capture device, a playback terminal that keeps
// every frame it is given, and a controller built on them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_AudioController.h"
#include "C_Converter.h"
#include "C_PlayTerminal.h"
#include "C_RecAudioTerminal.h"
#include "IRecDevice.h"
#include "I_Ringer.h"
#include "RtpPacket.h"
#include "media/codec_test_support.h"
#include "support/TestSupport.h"

namespace controller_test {

constexpr auto kPatience = std::chrono::seconds(10);

// The test factory with a converter that has the G.722 and G.729 plug-ins.
class TCodecFactory : public TTestFactory {
public:
    TCodecFactory() {
        for (const char* name : {"g_729.so", "g_722.so"})
            codec_test::CopyPlugin(codec_test::ProductPlugin(name), Plugins.Path(), name);
        FConverter = std::make_unique<CConverter>(Plugins.Path());
    }
    ~TCodecFactory() override { FConverter.reset(); }
    CConverter* GetConverter() override { return FConverter.get(); }

private:
    codec_test::TScratchFolder Plugins;
    std::unique_ptr<CConverter> FConverter;
};

// An input device that captures only when the test fills a buffer, or fails on demand.
class TFakeRecDevice : public IRecDevice {
public:
    int Open(int32_t deviceId, const TWaveFormat&, TDataDone onDone, TFailed onFailed) override {
        std::lock_guard guard(Lock);
        DeviceId = deviceId;
        if (OpenError) return OpenError;
        OnDone = std::move(onDone);
        OnFailed = std::move(onFailed);
        Opened = true;
        return 0;
    }
    int AddBuffer(TWaveHeader& header) override {
        std::lock_guard guard(Lock);
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        Queue.push_back(&header);
        return 0;
    }
    int Start() override { return 0; }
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
    int Close() override {
        std::lock_guard guard(Lock);
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    std::string ErrorText(int code) const override {
        return "fake capture error " + std::to_string(code);
    }

    // Fills the oldest queued buffer with a 20 ms frame; false when none is queued. The
    // lock is held while the terminal is told, as a real device's thread is joined
    // before its close returns.
    bool Fill(int16_t value) {
        std::lock_guard guard(Lock);
        if (!Opened || Queue.empty()) return false;
        TWaveHeader* header = Queue.front();
        Queue.pop_front();
        std::fill_n(header->Data, header->BufferLength / 2, value);
        header->BytesRecorded = header->BufferLength;
        header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        OnDone(header);
        return true;
    }
    void Fail(int code) { OnFailed(code); }

    int OpenError = 0;
    std::atomic<int32_t> DeviceId{0};

private:
    std::mutex Lock;
    std::deque<TWaveHeader*> Queue;
    TDataDone OnDone;
    TFailed OnFailed;
    std::atomic<bool> Opened{false};
};

// Hands a terminal the shared fake device, so that a test thread may keep using the
// device after the terminal is gone.
class TSharedRecDevice : public IRecDevice {
public:
    explicit TSharedRecDevice(std::shared_ptr<TFakeRecDevice> device) : Device(std::move(device)) {}
    int Open(int32_t deviceId, const TWaveFormat& format, TDataDone onDone,
             TFailed onFailed) override {
        return Device->Open(deviceId, format, std::move(onDone), std::move(onFailed));
    }
    int AddBuffer(TWaveHeader& header) override { return Device->AddBuffer(header); }
    int Start() override { return Device->Start(); }
    int Reset() override { return Device->Reset(); }
    int Close() override { return Device->Close(); }
    bool IsOpen() const override { return Device->IsOpen(); }
    std::string ErrorText(int code) const override { return Device->ErrorText(code); }

private:
    std::shared_ptr<TFakeRecDevice> Device;
};

// One frame as the playback terminal received it.
struct TReceived {
    std::vector<int16_t> Samples;
    int32_t Rate = 0;
    int32_t Stereo = 0;
    int32_t Stream = 0;
};

// A playback terminal that keeps what it is given; it makes the call's decoder as the
// real one does.
class TFakePlayTerminal : public CPlayTerminal {
public:
    explicit TFakePlayTerminal(int32_t deviceId = -1) : CPlayTerminal(deviceId, false) {}
    std::string GetDefaultName() const override { return "FakePlayTerminal"; }

    bool Start(int32_t payloadType, int32_t channels) override {
        ++Starts;
        if (StartFails) {
            SetLastError("fake start failure");
            return false;
        }
        SetFormat(payloadType, channels);
        InitCoder(payloadType, false);
        return true;
    }
    bool Stop() override { return true; }
    bool WriteFrame(const TPlayFrame& frame, int32_t stream) override {
        std::lock_guard guard(FramesLock);
        Frames.push_back({{frame.Samples, frame.Samples + frame.SampleCount},
                          frame.SampleRate,
                          frame.Stereo,
                          stream});
        if (Refuse) SetLastError("device refused");
        return !Refuse;
    }
    std::vector<TReceived> TakeFrames() {
        std::lock_guard guard(FramesLock);
        std::vector<TReceived> taken;
        taken.swap(Frames);
        return taken;
    }

    bool StartFails = false;
    bool Refuse = false;
    int Starts = 0;

private:
    std::mutex FramesLock;
    std::vector<TReceived> Frames;
};

// A ringer that only remembers what it was asked; it fails the sounds named in Fails.
class TFakeRinger : public IRinger {
public:
    bool Ring(const std::string& soundName) override {
        if (soundName == Fails) return false;
        if (!Ringing || soundName != Sound) ++Starts;
        Sound = soundName;
        Ringing = true;
        return true;
    }
    void Stop() override { Ringing = false; }
    bool IsRinging() const override { return Ringing; }

    std::string Fails = "NoSuchSound";
    std::string Sound;
    int Starts = 0;
    std::atomic<bool> Ringing{false};
};

// An audio controller on the fakes; every packet sent is kept.
class TTestController : public CAudioController {
public:
    std::unique_ptr<IRinger> CreateRinger() override {
        auto ringer = std::make_unique<TFakeRinger>();
        Ringer = ringer.get();
        return ringer;
    }
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override {
        auto terminal = std::make_unique<TFakePlayTerminal>();
        Play = terminal.get();
        return terminal;
    }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool) override {
        RecShared = std::make_shared<TFakeRecDevice>();
        Rec = RecShared.get();
        return std::make_unique<CRecAudioTerminal>(-1, false,
                                                   std::make_unique<TSharedRecDevice>(RecShared));
    }
    bool LinkDevice() override {
        SetConnected(true);
        return true;
    }

    // Starts keeping sent packets and makes the keypad's wait return at once.
    void CollectPackets() {
        SetDigitWait([](int32_t) {});
        SetSendTarget([this](const uint8_t* data, const TMediaDescriptor& descriptor) {
            std::lock_guard guard(SentLock);
            Sent.emplace_back(data, data + descriptor.Length);
            Descriptors.push_back(descriptor);
            return true;
        });
    }
    std::vector<std::vector<uint8_t>> TakeSent() {
        std::lock_guard guard(SentLock);
        std::vector<std::vector<uint8_t>> taken;
        taken.swap(Sent);
        return taken;
    }

    TFakePlayTerminal* Play = nullptr;
    TFakeRecDevice* Rec = nullptr;
    TFakeRinger* Ringer = nullptr;
    std::shared_ptr<TFakeRecDevice> RecShared;
    std::mutex SentLock;
    std::vector<std::vector<uint8_t>> Sent;
    std::vector<TMediaDescriptor> Descriptors;
};

// Feeds one captured frame of `count` samples to the packetiser.
inline void Capture(CTerminalController& controller, const std::vector<int16_t>& samples,
                    uint8_t tag = 0) {
    TRecordedFrame frame;
    frame.Samples = samples.data();
    frame.SampleCount = static_cast<int32_t>(samples.size());
    frame.ByteCount = frame.SampleCount * 2;
    frame.DataTag = tag;
    controller.ProcessRecordedFrame(frame);
}

// A received packet: the 12-byte header and the payload.
inline std::vector<uint8_t> RtpPacket(uint8_t payloadType, const std::vector<uint8_t>& payload,
                                      uint32_t ssrc = 0x11223344, uint16_t sequence = 1) {
    std::vector<uint8_t> packet(kRtpHeaderLength);
    WriteRtpHeader(packet.data(), payloadType, false, sequence, 160u * sequence, ssrc);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

inline void Deliver(CTerminalController& controller, const std::vector<uint8_t>& packet) {
    const TMediaDescriptor descriptor{static_cast<uint32_t>(packet.size()), 1, 0};
    controller.PlayFrame(nullptr, packet.data(), descriptor);
}

}  // namespace controller_test
