// Pins down the codec library loader over the two plug-ins the project builds: what it
// reads from a library, the working copies of a single-state library (two at first, two
// more when all are busy), handles of a multiple-handle library, that each coder keeps its
// own state, what happens to libraries it cannot use, and unloading. Payload checks and
// the G.711 tables belong to the converter's tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "T_AdditionalCodec.h"
#include "codec_test_support.h"

namespace {

using namespace codec_test;

class AdditionalCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Folder.Path().empty());
        ASSERT_TRUE(CopyPlugin(ProductPlugin("g_729.so"), Folder.Path(), "g_729.so"))
            << "build the vidiv_codec_plugins target first";
        ASSERT_TRUE(CopyPlugin(ProductPlugin("g_722.so"), Folder.Path(), "g_722.so"));
    }

    std::string Path(const std::string& name) const { return Folder.Path() + name; }

    TScratchFolder Folder;
};

TEST_F(AdditionalCodecTest, ReadsTheLibraryAndMakesItsWorkingCopies) {
    const struct {
        std::string File;
        int32_t Payload;
        std::string Name, RtpMap, Fmtp;
        bool Multiple;
        int32_t Copies;
    } cases[] = {
        {"g_729", 18, "G729", "G729/8000", "annexb=no", false, 2},
        {"g_722", 9, "G722", "G722/8000", "", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        TAdditionalCodec codec(Path(c.File + ".so"));
        ASSERT_TRUE(codec.IsLoaded()) << codec.GetLastError();
        EXPECT_EQ(codec.GetPayloadType(), c.Payload);
        EXPECT_EQ(codec.GetCodecName(), c.Name);
        EXPECT_EQ(codec.GetRtpMapDescriptor(), c.RtpMap);
        EXPECT_EQ(codec.GetRtpMapAttributes(), c.Fmtp);
        EXPECT_EQ(codec.GetMultipleHandles(), c.Multiple);
        EXPECT_EQ(codec.GetInstanceCount(), c.Copies);
        EXPECT_EQ(codec.GetBaseName(), Path(c.File));
        EXPECT_EQ(codec.GetWorkingFolder(), Path("workingdir/"));
        for (int32_t i = 0; i < c.Copies; ++i) {
            const std::string copy = Path("workingdir/" + c.File + "_" + std::to_string(i) + ".so");
            EXPECT_EQ(codec.GetCopyFileName(i), copy);
            EXPECT_TRUE(IsMapped(copy)) << copy;
        }
        EXPECT_EQ(codec.GetCopyFileName(c.Copies), "");
    }
}

TEST_F(AdditionalCodecTest, FileNameSpellings) {
    // Only a trailing ".so" is the extension: a folder may carry ".so" in its name.
    ASSERT_TRUE(CopyPlugin(ProductPlugin("g_722.so"), Path("lib.sources"), "g_722.so"));
    const struct {
        std::string Given;
        std::string Base;
    } cases[] = {
        {"g_722.so", "g_722"},
        {"g_722", "g_722"},
        {"g_722.SO", "g_722"},
        {"lib.sources/g_722.so", "lib.sources/g_722"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given);
        TAdditionalCodec codec(Path(c.Given));
        EXPECT_TRUE(codec.IsLoaded()) << codec.GetLastError();
        EXPECT_EQ(codec.GetBaseName(), Path(c.Base));
    }
}

TEST_F(AdditionalCodecTest, UnusableLibrariesGiveNoCopies) {
    {
        std::ofstream text(Path("text.so"));
        text << "not a library\n";
    }
    ASSERT_TRUE(
        CopyPlugin(FixturePlugin("test_codec_missing_export.so"), Folder.Path(), "partial.so"));
    for (const char* name : {"absent.so", "text.so", "partial.so"}) {
        SCOPED_TRACE(name);
        TAdditionalCodec codec(Path(name));
        EXPECT_FALSE(codec.IsLoaded());
        EXPECT_EQ(codec.GetInstanceCount(), 0);
        EXPECT_EQ(codec.GetPayloadType(), -1);
        EXPECT_FALSE(codec.GetLastError().empty());
        EXPECT_EQ(codec.InitCoder(), -1);
        EXPECT_EQ(codec.InitDecoder(), -1);
        EXPECT_EQ(codec.FreeCoder(0), -1);
        int16_t samples[160] = {};
        uint8_t bytes[160] = {};
        EXPECT_EQ(codec.Encode(0, samples, bytes, 160), 0);
        EXPECT_EQ(codec.Decode(0, bytes, samples, 20), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("workingdir")));
}

TEST_F(AdditionalCodecTest, SingleStateLibraryGrowsByTwoCopies) {
    TAdditionalCodec codec(Path("g_729.so"));
    ASSERT_TRUE(codec.IsLoaded()) << codec.GetLastError();
    EXPECT_EQ(codec.InitCoder(), 0);
    EXPECT_EQ(codec.InitCoder(), 1);
    EXPECT_EQ(codec.GetInstanceCount(), 2);
    EXPECT_EQ(codec.InitCoder(), 2);  // all busy: copies _2 and _3 are made
    EXPECT_EQ(codec.GetInstanceCount(), 4);
    for (const char* copy : {"g_729_2.so", "g_729_3.so"}) {
        EXPECT_TRUE(std::filesystem::exists(Path(std::string("workingdir/") + copy))) << copy;
    }
    // Decoders have their own marks: copy 0 still has a free decoder.
    EXPECT_EQ(codec.InitDecoder(), 0);

    EXPECT_EQ(codec.FreeCoder(1), 0);
    EXPECT_EQ(codec.FreeCoder(1), -1);
    EXPECT_EQ(codec.FreeCoder(7), -1);
    EXPECT_EQ(codec.FreeCoder(-1), -1);
    EXPECT_EQ(codec.FreeDecoder(1), -1);

    const std::vector<int16_t> frame = Tone(1000, 8000, 160, 8000);
    uint8_t bytes[20] = {};
    EXPECT_EQ(codec.Encode(0, frame.data(), bytes, 160), 20);
    EXPECT_EQ(codec.Encode(1, frame.data(), bytes, 160), 0);  // freed
    EXPECT_EQ(codec.Encode(3, frame.data(), bytes, 160), 0);  // never initialised
    EXPECT_EQ(codec.Encode(9, frame.data(), bytes, 160), 0);  // no such copy
    EXPECT_EQ(codec.GetEncodeCount(0), 1u);

    EXPECT_EQ(codec.InitCoder(), 1);  // the first free copy again
    EXPECT_EQ(codec.GetInstanceCount(), 4);
}

TEST_F(AdditionalCodecTest, MultipleHandleLibraryStaysOneCopy) {
    TAdditionalCodec codec(Path("g_722.so"));
    ASSERT_TRUE(codec.IsLoaded()) << codec.GetLastError();
    const int32_t first = codec.InitCoder();
    const int32_t second = codec.InitCoder();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(codec.GetInstanceCount(), 1);

    const std::vector<int16_t> frame = Tone(1000, 16000, 320, 8000);
    uint8_t bytes[160] = {};
    EXPECT_EQ(codec.Encode(second, frame.data(), bytes, 320), 160);
    EXPECT_EQ(codec.FreeCoder(second), 0);
    EXPECT_EQ(codec.FreeCoder(second), -1);
    EXPECT_EQ(codec.Encode(second, frame.data(), bytes, 320), 0);
    EXPECT_EQ(codec.Encode(first, frame.data(), bytes, 320), 160);
    EXPECT_EQ(codec.FreeDecoder(first), -1);  // a coder's handle is no decoder's
}

// Two coders fed the same frames in turn must give the same bytes, and two decoders the
// same samples: a shared state would make the second of each pair continue the first.
TEST_F(AdditionalCodecTest, EachCoderKeepsItsOwnState) {
    const struct {
        std::string File;
        int Rate;
        int32_t FrameSamples, FrameBytes;
    } cases[] = {
        {"g_729.so", 8000, 160, 20},
        {"g_722.so", 16000, 320, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        TAdditionalCodec codec(Path(c.File));
        ASSERT_TRUE(codec.IsLoaded()) << codec.GetLastError();
        const int32_t coders[2] = {codec.InitCoder(), codec.InitCoder()};
        const int32_t decoders[2] = {codec.InitDecoder(), codec.InitDecoder()};
        const int frames = 10;
        const std::vector<int16_t> tone = Tone(1000, c.Rate, c.FrameSamples * frames, 8000);
        for (int f = 0; f < frames; ++f) {
            std::vector<uint8_t> bytes[2];
            std::vector<int16_t> samples[2];
            for (int k = 0; k < 2; ++k) {
                bytes[k].assign(static_cast<size_t>(c.FrameBytes), 0);
                ASSERT_EQ(codec.Encode(coders[k], tone.data() + f * c.FrameSamples, bytes[k].data(),
                                       c.FrameSamples),
                          c.FrameBytes);
            }
            EXPECT_EQ(bytes[0], bytes[1]) << "frame " << f;
            for (int k = 0; k < 2; ++k) {
                samples[k].assign(static_cast<size_t>(c.FrameSamples), 0);
                ASSERT_EQ(
                    codec.Decode(decoders[k], bytes[0].data(), samples[k].data(), c.FrameBytes),
                    c.FrameSamples);
            }
            EXPECT_EQ(samples[0], samples[1]) << "frame " << f;
        }
    }
}

TEST_F(AdditionalCodecTest, DestructionUnloadsTheCopiesAndKeepsTheirFiles) {
    std::vector<std::string> copies;
    {
        TAdditionalCodec codec(Path("g_729.so"));
        ASSERT_TRUE(codec.IsLoaded()) << codec.GetLastError();
        ASSERT_EQ(codec.InitCoder(), 0);
        ASSERT_EQ(codec.InitDecoder(), 0);
        for (int32_t i = 0; i < codec.GetInstanceCount(); ++i) {
            copies.push_back(codec.GetCopyFileName(i));
        }
    }
    ASSERT_EQ(copies.size(), 2u);
    for (const std::string& copy : copies) {
        EXPECT_FALSE(IsMapped(copy)) << copy;
        EXPECT_TRUE(std::filesystem::exists(copy)) << copy;
    }
    // The next start finds the old copies and replaces them.
    TAdditionalCodec again(Path("g_729.so"));
    EXPECT_TRUE(again.IsLoaded()) << again.GetLastError();
    EXPECT_EQ(again.InitCoder(), 0);
}

// An installed library's folder is not the user's to write in; here "workingdir" cannot be
// made because a file holds its name.
TEST_F(AdditionalCodecTest, CopiesGoToTheUserCacheWhenTheLibraryFolderRefusesThem) {
    {
        std::ofstream blocker(Path("workingdir"));
        blocker << "in the way\n";
    }
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> saved =
        old != nullptr ? std::optional(std::string(old)) : std::nullopt;
    ASSERT_EQ(setenv("XDG_CACHE_HOME", Path("cache").c_str(), 1), 0);
    {
        TAdditionalCodec codec(Path("g_722.so"));
        EXPECT_TRUE(codec.IsLoaded()) << codec.GetLastError();
        EXPECT_EQ(codec.GetWorkingFolder(), Path("cache/Sonivert/codec/workingdir/"));
        EXPECT_TRUE(std::filesystem::exists(Path("cache/Sonivert/codec/workingdir/g_722_0.so")));
        EXPECT_GE(codec.InitCoder(), 0);
    }
    if (saved) {
        setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    } else {
        unsetenv("XDG_CACHE_HOME");
    }
}

}  // namespace
