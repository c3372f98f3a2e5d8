/*
 * Builds the numbered playback and capture lists from ALSA's PCM name hints, or from a test
 * enumerator when one is installed, and turns a device number back into a PCM name. Enumerate
 * copies the installed enumerator under a lock and calls it outside the lock. DeviceNames and
 * Resolve both go through Enumerate on every call, so a number means the position in the list as
 * it stands at that moment.
 */
#include "T_AlsaDevices.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

struct THintsDeleter {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

// The hint text is allocated by ALSA and freed here with free; a missing field gives an empty
// string, so an absent IOID never equals "Input" or "Output".
std::string TakeHint(const void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    if (!value) return {};
    std::string text = value;
    std::free(value);
    return text;
}

std::mutex EnumeratorLock;
TAlsaDevices::TEnumerator Enumerator;

}  // namespace

void TAlsaDevices::SetEnumerator(TEnumerator enumerator) {
    std::lock_guard guard(EnumeratorLock);
    Enumerator = std::move(enumerator);
}

std::vector<TAlsaDevices::TDevice> TAlsaDevices::Enumerate(TDirection direction) {
    TEnumerator enumerator;
    {
        std::lock_guard guard(EnumeratorLock);
        // Only the copy is taken under the lock, so the enumerator runs without holding it.
        enumerator = Enumerator;
    }
    if (enumerator) return enumerator(direction);
    std::vector<TDevice> devices;
    void** raw = nullptr;
    // Card -1 asks for the hints of all cards; on failure the list is empty.
    if (snd_device_name_hint(-1, "pcm", &raw) < 0 || !raw) return devices;
    // The hint array is released on every return below.
    const std::unique_ptr<void*, THintsDeleter> hints(raw);
    // A hint without IOID serves both directions.
    const char* other = direction == TDirection::Playback ? "Input" : "Output";
    for (void** hint = raw; *hint; ++hint) {
        TDevice device;
        device.PcmName = TakeHint(*hint, "NAME");
        if (device.PcmName.empty() || device.PcmName == "null" || device.PcmName == "default")
            continue;
        if (TakeHint(*hint, "IOID") == other) continue;
        const std::string description = TakeHint(*hint, "DESC");
        // Only the first line is kept: "Card A\nFront speakers" gives "Card A", and a description
        // without a newline is kept whole.
        device.Name = description.substr(0, description.find('\n'));
        if (device.Name.empty()) device.Name = device.PcmName;
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<std::string> TAlsaDevices::DeviceNames(TDirection direction) {
    std::vector<std::string> names;
    for (TDevice& device : Enumerate(direction))
        names.push_back(std::move(device.Name));
    return names;
}

bool TAlsaDevices::Resolve(int32_t deviceId, TDirection direction, TDevice& device,
                           std::string& error) {
    if (deviceId == kDefaultDevice || deviceId == kDefaultCommunicationDevice) {
        device = {"default", "default"};
        return true;
    }
    const char* kind = direction == TDirection::Playback ? "playback" : "capture";
    if (deviceId < 0) {
        error = "No " + std::string(kind) + " device " + std::to_string(deviceId);
        return false;
    }
    std::vector<TDevice> devices = Enumerate(direction);
    // With 2 devices found, number 3 gives "No capture device 3 (2 found)".
    if (static_cast<size_t>(deviceId) >= devices.size()) {
        error = "No " + std::string(kind) + " device " + std::to_string(deviceId) + " (" +
                std::to_string(devices.size()) + " found)";
        return false;
    }
    device = std::move(devices[static_cast<size_t>(deviceId)]);
    return true;
}
