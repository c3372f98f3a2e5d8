// Pins down the converter: G.711 of both laws against a reference written here from the
// segment tables of ITU-T G.711, where it finds its codec folder, which plug-ins it keeps,
// the plug-in codecs through it (tone round trips, frame sizes, output limits, arbitrary
// payloads) and its behaviour without plug-ins. The loader's copies and handles are
// tested with the loader.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "C_Converter.h"
#include "codec_test_support.h"

namespace {

using namespace codec_test;

// ---------------------------------------------------------------- G.711 reference
//
// Magnitudes are counted in the law's uniform code: 13-bit for A-law (a 16-bit sample
// divided by 8), 14-bit for µ-law (divided by 4). A negative sample is taken by its one's
// complement (-x - 1), as the ITU-T reference software does.
//
// A-law segment 0 spans 0 to 32 in steps of 2; segment s (1 to 7) spans 16·2^s to 32·2^s
// in steps of 2^s. µ-law segment c spans 32·2^c - 33 to 64·2^c - 33 in steps of 2^(c+1)
// (segment 0 starts at -1, so its first interval holds 0 alone); magnitudes from 8159 up
// fall into the last interval. The value of an interval is its middle.

struct TSegment {
    int Start;
    int Step;
};

TSegment ALawSegment(int segment) {
    return segment == 0 ? TSegment{0, 2} : TSegment{16 << segment, 1 << segment};
}

TSegment MuLawSegment(int segment) {
    return {(32 << segment) - 33, 2 << segment};
}

int SampleMagnitude(int sample) {
    return sample >= 0 ? sample : -sample - 1;
}

uint8_t ReferenceEncode(int law, int sample) {
    const bool negative = sample < 0;
    const bool alaw = law == CConverter::kALaw;
    int magnitude = SampleMagnitude(sample) / (alaw ? 8 : 4);
    if (!alaw && magnitude >= 8159) magnitude = 8158;
    for (int segment = 7; segment >= 0; --segment) {
        const TSegment s = alaw ? ALawSegment(segment) : MuLawSegment(segment);
        if (magnitude < s.Start) continue;
        const int code = (segment << 4) | ((magnitude - s.Start) / s.Step);
        if (alaw) return static_cast<uint8_t>(((negative ? 0x00 : 0x80) | code) ^ 0x55);
        return static_cast<uint8_t>(((negative ? 0x80 : 0x00) | code) ^ 0xFF);
    }
    ADD_FAILURE() << "no segment for " << sample;
    return 0;
}

int ReferenceDecode(int law, uint8_t byte) {
    const bool alaw = law == CConverter::kALaw;
    const int code = alaw ? byte ^ 0x55 : byte ^ 0xFF;
    const bool negative = alaw ? (code & 0x80) == 0 : (code & 0x80) != 0;
    const int segment = (code >> 4) & 7;
    const TSegment s = alaw ? ALawSegment(segment) : MuLawSegment(segment);
    const int value = (s.Start + (code & 0x0F) * s.Step + s.Step / 2) * (alaw ? 8 : 4);
    return negative ? -value : value;
}

TEST(ConverterG711Test, MatchesTheStandardForEveryInput) {
    const CConverter converter("");
    for (const int law : {CConverter::kALaw, CConverter::kMuLaw}) {
        SCOPED_TRACE(law == CConverter::kALaw ? "A-law" : "mu-law");
        int wrong = 0;
        for (int sample = -32768; sample <= 32767; ++sample) {
            const uint8_t code = converter.LinearToG711(law, static_cast<int16_t>(sample));
            if (code != ReferenceEncode(law, sample) && ++wrong <= 5) {
                ADD_FAILURE() << "encode " << sample << ": " << int(code) << " instead of "
                              << int(ReferenceEncode(law, sample));
            }
        }
        EXPECT_EQ(wrong, 0);
        for (int byte = 0; byte < 256; ++byte) {
            const auto code = static_cast<uint8_t>(byte);
            const int16_t value = converter.G711ToLinear(law, code);
            EXPECT_EQ(value, ReferenceDecode(law, code)) << "decode " << byte;
            EXPECT_EQ(converter.G711ToFloat(law, code), static_cast<float>(value));
            // Each code's value falls inside its own interval (µ-law's negative zero
            // decodes to 0, which is positive zero's).
            const uint8_t again = converter.LinearToG711(law, value);
            if (!(law == CConverter::kMuLaw && byte == 0x7F)) {
                EXPECT_EQ(again, code) << byte;
            }
        }
    }
    EXPECT_EQ(converter.G711ToLinear(CConverter::kMuLaw, 0xFF), 0);
    EXPECT_EQ(converter.G711ToLinear(CConverter::kMuLaw, 0x7F), 0);
    EXPECT_EQ(converter.G711ToLinear(CConverter::kALaw, 0xD5), 8);
    EXPECT_EQ(converter.G711ToLinear(CConverter::kALaw, 0x55), -8);
    EXPECT_EQ(converter.LinearToG711(CConverter::kMuLaw, 0), 0xFF);
    EXPECT_EQ(converter.LinearToG711(CConverter::kALaw, 0), 0xD5);
    EXPECT_EQ(converter.LinearToG711(CConverter::kMuLaw, 32767), 0x80);
    EXPECT_EQ(converter.LinearToG711(CConverter::kMuLaw, -32768), 0x00);
    EXPECT_EQ(converter.LinearToG711(CConverter::kALaw, 32767), 0xAA);
    EXPECT_EQ(converter.LinearToG711(CConverter::kALaw, -32768), 0x2A);
}

TEST(ConverterG711Test, BufferFormsMatchTheSampleForms) {
    const CConverter converter("");
    const std::vector<int16_t> tone = Tone(1000, 8000, 160, 20000);
    for (const int law : {CConverter::kALaw, CConverter::kMuLaw}) {
        std::vector<uint8_t> codes(tone.size());
        std::vector<int16_t> samples(tone.size());
        converter.EncodeG711(law, tone.data(), static_cast<int32_t>(tone.size()), codes.data());
        converter.DecodeG711(law, codes.data(), static_cast<int32_t>(codes.size()), samples.data());
        for (size_t i = 0; i < tone.size(); ++i) {
            EXPECT_EQ(codes[i], converter.LinearToG711(law, tone[i]));
            EXPECT_EQ(samples[i], converter.G711ToLinear(law, codes[i]));
        }
    }
}

// ---------------------------------------------------------------- codec folder

TEST(ConverterFolderTest, BesideTheProgramThenTheInstalledFolder) {
    TScratchFolder root;
    ASSERT_FALSE(root.Path().empty());
    const std::string program = root.Path() + "bin/";
    std::filesystem::create_directories(program);
    EXPECT_EQ(CConverter::CodecFolderFor(program), program + "codec/");

    std::filesystem::create_directories(root.Path() + "lib/vidiv/codec");
    EXPECT_EQ(CConverter::CodecFolderFor(program), root.Path() + "lib/vidiv/codec/");

    std::filesystem::create_directories(program + "codec");
    EXPECT_EQ(CConverter::CodecFolderFor(program), program + "codec/");
    EXPECT_EQ(CConverter::CodecFolderFor(root.Path() + "bin"), program + "codec/");
}

// ---------------------------------------------------------------- plug-in codecs

class ConverterCodecTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Folder.Path().empty()); }

    void CopyProductPlugins() {
        ASSERT_TRUE(CopyPlugin(ProductPlugin("g_729.so"), Codecs(), "g_729.so"))
            << "build the vidiv_codec_plugins target first";
        ASSERT_TRUE(CopyPlugin(ProductPlugin("g_722.so"), Codecs(), "g_722.so"));
    }

    std::string Codecs() const { return Folder.Path() + "codec/"; }

    TScratchFolder Folder;
};

TEST_F(ConverterCodecTest, WithoutPluginsOnlyG711Works) {
    std::filesystem::create_directories(Folder.Path() + "empty");
    for (const std::string& folder : {Folder.Path() + "missing/", Folder.Path() + "empty/"}) {
        SCOPED_TRACE(folder);
        CConverter converter(folder);
        EXPECT_FALSE(converter.HasG729());
        EXPECT_FALSE(converter.HasG722());
        converter.InitG729Encoder();
        converter.InitG729Decoder();
        converter.InitG722Encoder();
        converter.InitG722Decoder();
        int16_t samples[320] = {};
        uint8_t bytes[160] = {};
        EXPECT_EQ(converter.EncodeG729(samples, 160, bytes, 160), 0);
        EXPECT_EQ(converter.DecodeG729(bytes, 20, samples, 320), 0);
        EXPECT_EQ(converter.EncodeG722(samples, 320, bytes, 160), 0);
        EXPECT_EQ(converter.DecodeG722(bytes, 160, samples, 320), 0);
        converter.FreeG729Encoder();
        converter.FreeG729Decoder();
        converter.FreeG722Encoder();
        converter.FreeG722Decoder();
        EXPECT_EQ(converter.LinearToG711(CConverter::kMuLaw, 0), 0xFF);
        EXPECT_TRUE(converter.GetLastError().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(Folder.Path() + "empty/workingdir"));
}

// Each library is placed under a plug-in's file name; only one that loads and reports
// that plug-in's payload is kept, and a rejected one is no longer loaded afterwards.
TEST_F(ConverterCodecTest, KeepsOnlyLibrariesWithTheirOwnPayload) {
    const struct {
        std::string Source;  // built library
        std::string As;      // file name in the codec folder
        bool Kept;
    } cases[] = {
        {ProductPlugin("g_729.so"), "g_729.so", true},
        {ProductPlugin("g_722.so"), "g_722.so", true},
        {FixturePlugin("test_codec_wrong_payload.so"), "g_729.so", false},  // payload 8
        {FixturePlugin("test_codec_missing_export.so"), "g_722.so", false},
        {ProductPlugin("g_722.so"), "g_729.so", false},  // payload 9
        {ProductPlugin("g_729.so"), "g_722.so", false},  // payload 18
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source + " as " + c.As);
        TScratchFolder folder;
        ASSERT_TRUE(CopyPlugin(c.Source, folder.Path(), c.As));
        const bool isG729 = c.As == "g_729.so";
        const std::string copy =
            folder.Path() + "workingdir/" + (isG729 ? "g_729" : "g_722") + "_0.so";
        CConverter converter(folder.Path());
        EXPECT_EQ(isG729 ? converter.HasG729() : converter.HasG722(), c.Kept);
        EXPECT_FALSE(isG729 ? converter.HasG722() : converter.HasG729());
        EXPECT_EQ(IsMapped(copy), c.Kept);
        EXPECT_TRUE(converter.GetLastError().empty());
    }
}

// A 1 kHz tone at -12 dBFS sent through each codec and back stays recognisable. The
// bounds sit a few dB under what the codecs give here: PCMU 43 dB, PCMA 37 dB, G.722
// 47 dB, while G.729, a speech coder, keeps a pure tone at 11 dB.
TEST_F(ConverterCodecTest, ToneRoundTripsKeepTheirSignalToNoiseRatio) {
    CopyProductPlugins();
    CConverter converter(Codecs());
    ASSERT_TRUE(converter.HasG729());
    ASSERT_TRUE(converter.HasG722());
    converter.InitG729Encoder();
    converter.InitG729Decoder();
    converter.InitG722Encoder();
    converter.InitG722Decoder();

    using TCoder = std::function<int32_t(const int16_t*, uint8_t*)>;
    using TDecoder = std::function<int32_t(const uint8_t*, int32_t, int16_t*)>;
    const struct {
        std::string Name;
        int Rate;
        int32_t FrameSamples, FrameBytes;
        TCoder Encode;
        TDecoder Decode;
        double MinimumSnr;
    } cases[] = {
        {"PCMU", 8000, 160, 160,
         [&](const int16_t* in, uint8_t* out) {
             converter.EncodeG711(CConverter::kMuLaw, in, 160, out);
             return 160;
         },
         [&](const uint8_t* in, int32_t n, int16_t* out) {
             converter.DecodeG711(CConverter::kMuLaw, in, n, out);
             return n;
         },
         39},
        {"PCMA", 8000, 160, 160,
         [&](const int16_t* in, uint8_t* out) {
             converter.EncodeG711(CConverter::kALaw, in, 160, out);
             return 160;
         },
         [&](const uint8_t* in, int32_t n, int16_t* out) {
             converter.DecodeG711(CConverter::kALaw, in, n, out);
             return n;
         },
         33},
        {"G722", 16000, 320, 160,
         [&](const int16_t* in, uint8_t* out) { return converter.EncodeG722(in, 320, out, 160); },
         [&](const uint8_t* in, int32_t n, int16_t* out) {
             return converter.DecodeG722(in, n, out, 320);
         },
         42},
        {"G729", 8000, 160, 20,
         [&](const int16_t* in, uint8_t* out) { return converter.EncodeG729(in, 160, out, 20); },
         [&](const uint8_t* in, int32_t n, int16_t* out) {
             return converter.DecodeG729(in, n, out, 160);
         },
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int frames = 50;  // one second
        const std::vector<int16_t> tone = Tone(1000, c.Rate, c.FrameSamples * frames, 8000);
        std::vector<int16_t> decoded(tone.size());
        std::vector<uint8_t> bytes(static_cast<size_t>(c.FrameBytes));
        for (int f = 0; f < frames; ++f) {
            const size_t at = static_cast<size_t>(f * c.FrameSamples);
            ASSERT_EQ(c.Encode(tone.data() + at, bytes.data()), c.FrameBytes);
            ASSERT_EQ(c.Decode(bytes.data(), c.FrameBytes, decoded.data() + at), c.FrameSamples);
        }
        const double snr = DelayedSnr(tone, decoded, c.Rate / 100, c.FrameSamples * 5);
        EXPECT_GT(snr, c.MinimumSnr);
        RecordProperty(c.Name + "_snr_db", std::to_string(snr));
    }
}

// The converter cuts the input so that nothing is written past the output it is given,
// whatever length a peer's payload has.
TEST_F(ConverterCodecTest, OutputNeverPassesItsSize) {
    CopyProductPlugins();
    CConverter converter(Codecs());
    ASSERT_TRUE(converter.HasG729());
    ASSERT_TRUE(converter.HasG722());
    converter.InitG729Encoder();
    converter.InitG729Decoder();
    converter.InitG722Encoder();
    converter.InitG722Decoder();

    const struct {
        const char* What;
        bool G729, Encoding;
        int32_t Count, OutputSize, Expected;
    } cases[] = {
        {"G.729 frame", true, true, 160, 20, 20},
        {"G.729 frame, room for one half", true, true, 160, 15, 10},
        {"G.729 partial frame", true, true, 100, 20, 10},
        {"G.729 two frames", true, false, 20, 160, 160},
        {"G.729 frames and comfort noise", true, false, 22, 240, 240},
        {"G.729 comfort noise without room", true, false, 22, 160, 160},
        {"G.729 odd tail", true, false, 25, 400, 160},
        {"G.729 long payload", true, false, 1400, 160, 160},
        {"G.729 no room", true, false, 20, 79, 0},
        {"G.722 frame", false, true, 320, 160, 160},
        {"G.722 frame, short output", false, true, 320, 100, 100},
        {"G.722 odd count", false, true, 5, 160, 2},
        {"G.722 frame decode", false, false, 160, 320, 320},
        {"G.722 long payload", false, false, 1400, 320, 320},
        {"G.722 odd output", false, false, 7, 5, 4},
    };
    const std::vector<int16_t> tone = Tone(1000, 16000, 1400, 8000);
    std::vector<uint8_t> payload(1400);
    std::mt19937 random(7);
    for (auto& byte : payload)
        byte = static_cast<uint8_t>(random());
    constexpr int kGuard = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> bytes(static_cast<size_t>(c.OutputSize + kGuard), 0xA5);
        std::vector<int16_t> samples(static_cast<size_t>(c.OutputSize + kGuard), 0x5A5A);
        int32_t result;
        if (c.Encoding) {
            result = c.G729
                         ? converter.EncodeG729(tone.data(), c.Count, bytes.data(), c.OutputSize)
                         : converter.EncodeG722(tone.data(), c.Count, bytes.data(), c.OutputSize);
        } else {
            result =
                c.G729
                    ? converter.DecodeG729(payload.data(), c.Count, samples.data(), c.OutputSize)
                    : converter.DecodeG722(payload.data(), c.Count, samples.data(), c.OutputSize);
        }
        EXPECT_EQ(result, c.Expected);
        for (int i = c.OutputSize; i < c.OutputSize + kGuard; ++i) {
            ASSERT_EQ(bytes[static_cast<size_t>(i)], 0xA5) << "byte " << i;
            ASSERT_EQ(samples[static_cast<size_t>(i)], 0x5A5A) << "sample " << i;
        }
    }
}

// Whatever bytes arrive as a payload, decoding them returns within the output's size.
TEST_F(ConverterCodecTest, ArbitraryPayloadsDecodeSafely) {
    CopyProductPlugins();
    CConverter converter(Codecs());
    converter.InitG729Decoder();
    converter.InitG722Decoder();
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> length(0, 300);
    std::vector<uint8_t> payload;
    std::vector<int16_t> samples(640);
    for (int round = 0; round < 2000; ++round) {
        payload.resize(static_cast<size_t>(length(random)));
        for (auto& byte : payload)
            byte = static_cast<uint8_t>(random());
        const auto count = static_cast<int32_t>(payload.size());
        const int32_t g729 = converter.DecodeG729(payload.data(), count, samples.data(), 640);
        const int32_t g722 = converter.DecodeG722(payload.data(), count, samples.data(), 640);
        ASSERT_GE(g729, 0);
        ASSERT_LE(g729, 640);
        ASSERT_GE(g722, 0);
        ASSERT_LE(g722, 640);
    }
}

// One encoder and one decoder per codec: a second init replaces the first instead of
// holding another working copy.
TEST_F(ConverterCodecTest, InitReplacesTheCoderItHolds) {
    CopyProductPlugins();
    CConverter converter(Codecs());
    ASSERT_TRUE(converter.HasG729());
    for (int i = 0; i < 5; ++i) {
        converter.InitG729Encoder();
        converter.InitG729Decoder();
    }
    EXPECT_FALSE(std::filesystem::exists(Codecs() + "workingdir/g_729_2.so"));
    const std::vector<int16_t> frame = Tone(1000, 8000, 160, 8000);
    uint8_t bytes[20];
    EXPECT_EQ(converter.EncodeG729(frame.data(), 160, bytes, 20), 20);
    converter.FreeG729Encoder();
    EXPECT_EQ(converter.EncodeG729(frame.data(), 160, bytes, 20), 0);
    converter.FreeG729Encoder();  // freeing again does nothing
}

}  // namespace
