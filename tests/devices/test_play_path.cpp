// Pins down the receive path from end to end inside the process: coded RTP packets of a
// far end's tone go through the controller's depacketiser into the real playback terminal
// and its jitter buffer, and what reaches the sound device must be that tone at the rate
// the device was opened with, for every codec we decode. The device is a capturing fake;
// ALSA itself is left to the real-audio tests, the jitter buffer's depths to its own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "C_PlayAudioTerminal.h"
#include "ILoopPlayer.h"
#include "IPlayDevice.h"
#include "controller_test_support.h"

using namespace controller_test;

namespace {

// A device that plays one buffer each time the terminal looks, as a device in step with
// the far end's packets does, and keeps every buffer written to it.
class TCapturingPlayDevice : public IPlayDevice {
public:
    int GetCaps(int32_t, TCaps& caps, bool) override {
        caps.Name = "Capturing speaker";
        return 0;
    }
    int Open(int32_t, const TWaveFormat& format) override {
        Format = format;
        Opened = true;
        return 0;
    }
    int Write(TWaveHeader& header) override {
        if (!header.IsFree()) return -EINVAL;
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        Queue.push_back(&header);
        Written.emplace_back(header.Data, header.Data + header.BufferLength / 2);
        return 0;
    }
    void Update() override {
        if (Queue.empty()) return;
        Queue.front()->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        Queue.pop_front();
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
    std::string ErrorText(int code) const override { return "error " + std::to_string(code); }

    TWaveFormat Format;
    bool Opened = false;
    std::deque<TWaveHeader*> Queue;
    std::vector<std::vector<int16_t>> Written;
};

class TSilentLoop : public ILoopPlayer {
public:
    int Play(int32_t, const std::string&, const TWaveFormat&, std::vector<uint8_t>) override {
        return 0;
    }
    void Stop() override {}
    bool IsPlaying() const override { return false; }
    std::string ErrorText(int) const override { return {}; }
};

// The test controller with the real playback terminal on the capturing device.
class TPlayPathController : public TTestController {
public:
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override {
        auto device = std::make_unique<TCapturingPlayDevice>();
        Device = device.get();
        auto terminal = std::make_unique<CPlayAudioTerminal>(-1, false, std::move(device),
                                                             std::make_unique<TSilentLoop>());
        Terminal = terminal.get();
        return terminal;
    }

    TCapturingPlayDevice* Device = nullptr;
    CPlayAudioTerminal* Terminal = nullptr;
};

// Upward zero crossings per second: the frequency of a clean tone.
double Frequency(const std::vector<int16_t>& samples, uint32_t rate) {
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    return samples.empty() ? 0.0 : crossings * static_cast<double>(rate) / samples.size();
}

double Rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t sample : samples)
        sum += static_cast<double>(sample) * sample;
    return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

class PlayPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Factory.GetConverter()->HasG722() && Factory.GetConverter()->HasG729())
            << "codec plug-ins missing";
        ASSERT_TRUE(Controller->Init(false));
    }

    // One packet's payload of `tone` from `offset`, coded as `payloadType`.
    std::vector<uint8_t> Encode(int32_t payloadType, const std::vector<int16_t>& tone,
                                size_t offset, int32_t samples) {
        CConverter& converter = *Factory.GetConverter();
        const int16_t* frame = tone.data() + offset;
        std::vector<uint8_t> payload(static_cast<size_t>(samples));
        int32_t length = samples;
        switch (payloadType) {
            case 0:
            case 8:
                converter.EncodeG711(payloadType == 8 ? CConverter::kALaw : CConverter::kMuLaw,
                                     frame, samples, payload.data());
                break;
            case 9:
                length = converter.EncodeG722(frame, samples, payload.data(), samples);
                break;
            case 18:
                length = converter.EncodeG729(frame, samples, payload.data(), samples);
                break;
        }
        payload.resize(static_cast<size_t>(std::max(length, 0)));
        return payload;
    }

    TCodecFactory Factory;
    std::unique_ptr<TPlayPathController> Controller = std::make_unique<TPlayPathController>();
};

// A second of the far end's 700 Hz tone, coded as the far end codes it, must reach the
// device as 700 Hz at the device's own rate, at about the level it was sent with.
TEST_F(PlayPathTest, FarEndToneReachesTheDeviceAtItsRate) {
    struct TCase {
        const char* Name;
        int32_t PayloadType;
        uint32_t Rate;  // of the codec, and so of the device
    };
    const TCase cases[] = {
        {"PCMU", 0, 8000},
        {"PCMA", 8, 8000},
        {"G722", 9, 16000},
        {"G729", 18, 8000},
    };
    constexpr int kPackets = 50;
    constexpr double kAmplitude = 8000;
    CConverter& converter = *Factory.GetConverter();
    converter.InitG722Encoder();
    converter.InitG729Encoder();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int32_t frameSamples = static_cast<int32_t>(c.Rate / 50);
        const std::vector<int16_t> tone =
            codec_test::Tone(700, static_cast<int>(c.Rate), frameSamples * kPackets, kAmplitude);
        ASSERT_TRUE(Controller->StartPlay(c.PayloadType, 1, 60));
        TCapturingPlayDevice& device = *Controller->Device;
        device.Written.clear();
        EXPECT_EQ(device.Format.SamplesPerSec, c.Rate);
        EXPECT_EQ(device.Format.Channels, 1u);
        for (int i = 0; i < kPackets; ++i) {
            const auto payload =
                Encode(c.PayloadType, tone, static_cast<size_t>(i * frameSamples), frameSamples);
            ASSERT_FALSE(payload.empty());
            Deliver(*Controller, RtpPacket(static_cast<uint8_t>(c.PayloadType), payload, 0x11223344,
                                           static_cast<uint16_t>(i + 1)));
        }
        // Comfort noise comes first, while the queue fills; then one buffer per packet.
        std::vector<int16_t> played;
        int toneBuffers = 0;
        for (const auto& buffer : device.Written) {
            ASSERT_EQ(buffer.size(), static_cast<size_t>(frameSamples));
            if (Rms(buffer) < 100) continue;
            ++toneBuffers;
            played.insert(played.end(), buffer.begin(), buffer.end());
        }
        EXPECT_EQ(toneBuffers, kPackets);
        // The codecs settle within the first packets.
        const std::vector<int16_t> steady(
            played.begin() + std::min<size_t>(played.size(), 5 * frameSamples), played.end());
        EXPECT_NEAR(Frequency(steady, c.Rate), 700, 5);
        EXPECT_NEAR(Rms(steady), kAmplitude / std::sqrt(2.0), kAmplitude * 0.15);
        EXPECT_TRUE(Controller->StopPlay());
    }
}

}  // namespace
