// Doubles the rate of 8000 Hz audio for a 16000 Hz device with a fixed 33-tap
// half-band interpolator. It keeps a history ring of its input, so consecutive frames
// join without a seam; the output lags the input by 16 input samples. Each phase of the
// filter sums to about 0.52, so the output plays at about half the input's amplitude.
#pragma once

#include <array>
#include <cstdint>

class TUpsampler {
public:
    static constexpr int kHistory = 1024;
    static constexpr int kTaps = 16;
    // The most input one call takes: its output must fit a frame store.
    static constexpr int kMaxInput = 512;

    void Clear();
    // Writes 2 × count samples to `output`; `count` is cut to kMaxInput.
    // Returns the number of samples written.
    int Process(const int16_t* input, int count, int16_t* output);

private:
    std::array<int16_t, kHistory> History{};
    int Position = 0;
};
