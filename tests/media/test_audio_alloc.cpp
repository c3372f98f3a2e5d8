// Pins down that the audio terminals allocate nothing per frame with tracing off: every
// playback path of the jitter buffer (steady, running dry, full, short frames, upsampled,
// two streams) and capture through the notify thread. What the paths play is left to the
// jitter-buffer and capture tests.

#include <gtest/gtest.h>

#include "media/audio_alloc_support.h"

namespace {

constexpr int kFrames = 500;

TEST(AudioAllocations, NoFramePathAllocates) {
    if (!VIDIV_COUNTS_ALLOCATIONS) GTEST_SKIP() << "a sanitizer owns operator new in this build";
    std::vector<AudioAlloc::TPathResult> results;
    for (const AudioAlloc::TPlaybackPath& path : AudioAlloc::PlaybackPaths())
        results.push_back(AudioAlloc::CountPlayback(path, kFrames));
    results.push_back(AudioAlloc::CountCapture(kFrames));
    for (const AudioAlloc::TPathResult& result : results)
        EXPECT_EQ(result.AllocationsPerFrame, 0.0) << result.Name << " (-1: did not run)";
}

}  // namespace
