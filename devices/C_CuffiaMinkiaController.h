// The generic controller: the sound devices named in the configuration, with no HID
// device. "*D_AUDIO*" opens the default device and "*D_COMM*" the default communication
// device (both ALSA "default" on Linux). Any other name picks the first device whose name
// holds it (case aside), failing that the first holding one of the default names; with no
// match the direction has no terminal. Each terminal is tried once (prepared, started
// with A-law mono, stopped) before the controller keeps it; a terminal that cannot start
// leaves its direction without one, and Init then fails.
#pragma once

#include <string>
#include <vector>

#include "C_AudioController.h"

class CCuffiaMinkiaController : public CAudioController {
public:
    static constexpr const char* kDefaultAudio = "*D_AUDIO*";
    static constexpr const char* kDefaultCommunication = "*D_COMM*";
    static constexpr int32_t kTestPayload = 8;

    explicit CCuffiaMinkiaController(int32_t id = 0);

    std::string GetDefaultName() const override { return "CuffiaMinkia Controller"; }

    // Called before Init: the configured playback and capture names and the fragments
    // tried when a name matches no device.
    void SetDevices(const std::string& playName, const std::string& recName,
                    const std::vector<std::string>& defaultNames);

    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool traceEnabled) override;
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool traceEnabled) override;
    bool LinkDevice() override;
    bool StartPlay(int32_t payloadType, int32_t channels, int32_t timeoutSeconds) override;

private:
    // The device number for a configured name and the device's name; none without a match.
    std::optional<int32_t> DeviceFor(const std::string& configured, TDirection direction,
                                     std::string& name);
    // Prepare, start and stop: false when the terminal cannot play or capture.
    bool TestStart(CTerminal& terminal, const char* direction);

    std::string PlayName = kDefaultAudio;
    std::string RecName = kDefaultAudio;
    std::vector<std::string> DefaultNames;
};
