// Helpers shared by the codec tests: a scratch folder holding copies of the built
// plug-ins (the loader writes its working copies beside them), a test tone and a
// signal-to-noise measure that allows for the delay of a codec.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "vidiv_codec_paths.h"

namespace codec_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its contents.
class TScratchFolder {
public:
    TScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "vidiv_codec_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) FPath = pattern + "/";
    }
    ~TScratchFolder() {
        std::error_code error;
        if (!FPath.empty()) fs::remove_all(FPath, error);
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    // Ends with '/'; empty when the folder could not be made.
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// Copies a built plug-in into `folder` under `name`; false when it is not there.
inline bool CopyPlugin(const std::string& source, const std::string& folder,
                       const std::string& name) {
    std::error_code error;
    fs::create_directories(folder, error);
    fs::copy_file(source, fs::path(folder) / name, fs::copy_options::overwrite_existing, error);
    return !error;
}

inline std::string ProductPlugin(const std::string& name) {
    return VIDIV_BUILD_CODEC_DIR + name;
}
inline std::string FixturePlugin(const std::string& name) {
    return VIDIV_CODEC_FIXTURE_DIR + name;
}

// True while a file of that path is mapped into this process (a loaded library).
inline bool IsMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

// `count` samples of a sine of `frequency` Hz at `rate` Hz with peak `amplitude`.
inline std::vector<int16_t> Tone(double frequency, int rate, int count, double amplitude) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate)));
    }
    return samples;
}

// SNR in dB of `decoded` against `original`, at the delay (0 to maxDelay samples) that
// fits best; the first `skip` samples are left out while the codec settles.
inline double DelayedSnr(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                         int maxDelay, int skip) {
    double best = -1000;
    for (int delay = 0; delay <= maxDelay; ++delay) {
        double signal = 0;
        double noise = 0;
        for (size_t i = static_cast<size_t>(skip); i + static_cast<size_t>(delay) < decoded.size();
             ++i) {
            const double x = original[i];
            const double e = x - decoded[i + static_cast<size_t>(delay)];
            signal += x * x;
            noise += e * e;
        }
        if (signal <= 0) continue;
        const double snr = noise > 0 ? 10 * std::log10(signal / noise) : 1000;
        best = std::max(best, snr);
    }
    return best;
}

}  // namespace codec_test
