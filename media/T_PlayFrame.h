// Decoded call audio handed to the playback terminal, one frame per received packet.
#pragma once

#include <cstdint>

struct TPlayFrame {
    const int16_t* Samples = nullptr;
    int32_t SampleCount = 0;
    int32_t SampleRate = 8000;
    // 1 when the call plays two streams as the left and right channel.
    int32_t Stereo = 0;
};
