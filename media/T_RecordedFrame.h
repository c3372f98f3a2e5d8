// One captured 20 ms frame as the capture terminal hands it to its frame handler.
#pragma once

#include <cstdint>

struct TRecordedFrame {
    const int16_t* Samples = nullptr;  // valid only during the handler call
    int32_t SampleCount = 0;
    int32_t ByteCount = 0;
    uint8_t MediaKind = 1;  // audio
    uint8_t DataTag = 0;    // "rtp_data"
    // Steady-clock microseconds at which the device had the frame complete (0: unknown).
    int64_t CaptureTime = 0;
};
