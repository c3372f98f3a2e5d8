// Heap allocations per frame on the audio terminals' per-frame paths with tracing off
// (operator new is replaced in this program to count them): each playback path of the
// jitter buffer and capture through the notify thread. Every figure should read 0.

#include <cstdio>

#include "../tests/media/audio_alloc_support.h"

int main() {
    constexpr int kFrames = 5000;
    int failures = 0;
    const auto print = [&failures](const AudioAlloc::TPathResult& result) {
        std::printf("Allocations per frame, %s: %g\n", result.Name.c_str(),
                    result.AllocationsPerFrame);
        failures += result.AllocationsPerFrame != 0.0;
    };
    for (const AudioAlloc::TPlaybackPath& path : AudioAlloc::PlaybackPaths())
        print(AudioAlloc::CountPlayback(path, kFrames));
    print(AudioAlloc::CountCapture(kFrames));
    return failures == 0 ? 0 : 1;
}
