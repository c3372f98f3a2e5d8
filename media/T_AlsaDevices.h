// The sound devices of the machine as numbered lists, one for playback and one for
// capture, built from the ALSA name hints in the order ALSA gives them. A device's number
// is its position in the list; -1 (the default device) and -2 (the default communication
// device, which Linux does not have apart) both stand for ALSA's "default".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TAlsaDevices {
public:
    enum class TDirection { Playback, Capture };

    struct TDevice {
        std::string PcmName;  // what snd_pcm_open takes
        std::string Name;     // first line of the hint's description (card and device)
    };

    static constexpr int32_t kDefaultDevice = -1;
    static constexpr int32_t kDefaultCommunicationDevice = -2;

    // The devices that can play (or capture), without the default device and the null
    // device. Empty when ALSA gives no hints.
    static std::vector<TDevice> Enumerate(TDirection direction);
    // The names of Enumerate, in the same order.
    static std::vector<std::string> DeviceNames(TDirection direction);
    // The device behind a device number; false with a readable reason when there is none.
    static bool Resolve(int32_t deviceId, TDirection direction, TDevice& device,
                        std::string& error);

    // Replaces ALSA's hints as the source of Enumerate (none: ALSA again), so that tests
    // can plug and unplug devices between choosing one and opening it.
    using TEnumerator = std::function<std::vector<TDevice>(TDirection direction)>;
    static void SetEnumerator(TEnumerator enumerator);
};
