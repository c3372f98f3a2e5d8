// The format of a sound stream as the terminals describe it to a device: linear PCM,
// interleaved channels, little-endian samples.
#pragma once

#include <cstdint>

struct TWaveFormat {
    static constexpr uint16_t kPcmTag = 1;

    uint16_t FormatTag = kPcmTag;
    uint16_t Channels = 1;
    uint32_t SamplesPerSec = 8000;
    uint32_t AvgBytesPerSec = 16000;  // SamplesPerSec * BlockAlign
    uint16_t BlockAlign = 2;          // bytes of one sample of every channel
    uint16_t BitsPerSample = 16;
    uint16_t ExtraSize = 0;
};
