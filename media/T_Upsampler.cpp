/*
 * Each input frame is first written into the 1024-sample ring, then two outputs per input sample
 * are computed from a window centred 16 samples back, so taps on both sides of the centre already
 * hold input.
 */
#include "T_Upsampler.h"

#include <cmath>

namespace {

constexpr double kCenter = 0.45095619900677403;
constexpr std::array<double, TUpsampler::kTaps> kEven = {
    0.04803227887,   -0.04508966628,  0.04047882366,   -0.03459552578,
    0.0279410472,    -0.02104735641,  0.01441362396,   -0.008492951469,
    0.003604447798,  7.474691384e-05, -0.002538332907, 0.004132733118,
    -0.004424955725, 0.01057277823,   0.002360969211,  -0.000980692317};
constexpr std::array<double, TUpsampler::kTaps> kOdd = {
    0.3141326159,    -0.09386056188, 0.04418839433,   -0.0200578991,
    0.005632705393,  0.003339021269, -0.008568428721, 0.0110015706,
    -0.01137016982,  0.01031406351,  -0.008434267384, 0.006313466547,
    -0.004014655585, 0.004088738667, 0.008495001486,  -0.001095248457};

// The value is limited to ±32767 before rounding to the nearest integer, so the cast cannot
// overflow.
int16_t Clip(double value) {
    if (value > 32767) value = 32767;
    if (value < -32767) value = -32767;
    return static_cast<int16_t>(std::nearbyint(value));
}

}  // namespace

void TUpsampler::Clear() {
    History.fill(0);
    Position = 0;
}

int TUpsampler::Process(const int16_t* input, int count, int16_t* output) {
    if (!input || !output || count <= 0) return 0;
    // With up to 512 new samples and 32 older ones in reach, the ring of 1024 never overwrites a
    // sample that is still needed.
    if (count > kMaxInput) count = kMaxInput;
    const auto at = [this](int index) {
        // The mask also wraps negative indices because kHistory is a power of two: index -16 reads
        // slot 1008.
        return static_cast<double>(History[static_cast<size_t>(index & (kHistory - 1))]);
    };
    for (int j = 0; j < count; ++j)
        History[static_cast<size_t>((Position + j) & (kHistory - 1))] = input[j];
    const int base = Position - kTaps;
    for (int j = 0; j < count; ++j) {
        const int q = base + j;
        double even = kCenter * at(q);
        double odd = 0;
        for (int k = 1; k <= kTaps; ++k) {
            // Even outputs are symmetric around q; odd outputs pair q + k with q - k + 1, so they
            // are symmetric around q + 0.5.
            even += kEven[static_cast<size_t>(k - 1)] * (at(q + k) + at(q - k));
            odd += kOdd[static_cast<size_t>(k - 1)] * (at(q + k) + at(q - k + 1));
        }
        output[2 * j] = Clip(even);
        output[2 * j + 1] = Clip(odd);
    }
    Position = (Position + count) & (kHistory - 1);
    return 2 * count;
}
