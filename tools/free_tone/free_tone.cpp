// Writes the ring-back file "free_tone.wav": one cadence of the European ring-back tone
// (425 Hz, 1 s on, 4 s off) as 8000 Hz mono 16-bit PCM with a canonical 44-byte header.
// The player loops it, so one cadence is the whole file.
// Usage: vidiv_free_tone <output file>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 8000;
constexpr double kFrequency = 425.0;
constexpr double kAmplitude = 10000.0;  // about -10 dBFS
constexpr uint32_t kOnSamples = kRate;  // 1 s of tone
constexpr uint32_t kOffSamples = 4 * kRate;
constexpr uint32_t kRampSamples = kRate / 200;  // 5 ms fades keep the edges from clicking

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

void PutText(std::vector<uint8_t>& out, const char* text) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(text[i]));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    const uint32_t samples = kOnSamples + kOffSamples;
    const uint32_t dataBytes = samples * 2;
    std::vector<uint8_t> file;
    file.reserve(44 + dataBytes);
    PutText(file, "RIFF");
    PutU32(file, 36 + dataBytes);
    PutText(file, "WAVE");
    PutText(file, "fmt ");
    PutU32(file, 16);
    PutU16(file, 1);  // PCM
    PutU16(file, 1);  // mono
    PutU32(file, kRate);
    PutU32(file, kRate * 2);
    PutU16(file, 2);
    PutU16(file, 16);
    PutText(file, "data");
    PutU32(file, dataBytes);
    for (uint32_t i = 0; i < samples; ++i) {
        double value = 0;
        if (i < kOnSamples) {
            const double ramp = std::min({1.0, static_cast<double>(i) / kRampSamples,
                                          static_cast<double>(kOnSamples - 1 - i) / kRampSamples});
            value = kAmplitude * ramp * std::sin(2 * std::numbers::pi * kFrequency * i / kRate);
        }
        PutU16(file, static_cast<uint16_t>(static_cast<int16_t>(std::lround(value))));
    }
    const std::string name = argv[1];
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
        return 1;
    }
    return 0;
}
