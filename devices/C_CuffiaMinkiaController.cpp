/*
 * Resolves the configured playback and capture names to device numbers and builds one terminal per
 * direction, keeping it only after a trial start. DeviceFor turns the two marker names into the
 * terminal's default-device constants. For any other name it tries FindDevice with the configured
 * name, then MatchDevice against the default name list, and reports the chosen device's own name
 * through `name`. CreatePlayTerminal and CreateRecTerminal each run DeviceFor, the make call and
 * TestStart in that order, and record the device name only when all three succeed.
 */
#include "C_CuffiaMinkiaController.h"

#include "C_Terminal.h"

CCuffiaMinkiaController::CCuffiaMinkiaController(int32_t id) : CAudioController(id) {}

void CCuffiaMinkiaController::SetDevices(const std::string& playName, const std::string& recName,
                                         const std::vector<std::string>& defaultNames) {
    PlayName = playName;
    RecName = recName;
    DefaultNames = defaultNames;
}

std::optional<int32_t> CCuffiaMinkiaController::DeviceFor(const std::string& configured,
                                                          TDirection direction, std::string& name) {
    name = configured;
    // The marker names skip the device lookup; `name` keeps the marker text set just above.
    if (configured == kDefaultCommunication) return CTerminal::kDefaultCommunicationDevice;
    if (configured == kDefaultAudio) return CTerminal::kDefaultDevice;
    std::optional<int32_t> device = FindDevice(direction, {configured}, name);
    // The default fragments are tried only when the configured name itself finds no device.
    if (!device) device = MatchDevice(GetDeviceNames(direction), DefaultNames);
    if (device) {
        // The name reported is the device list entry at the found index, not the configured text.
        name = GetDeviceNames(direction)[static_cast<size_t>(*device)];
        return device;
    }
    Log(ID, std::string("CCuffiaMinkiaController - ") +
                (direction == TDirection::Playback ? "play" : "capture") + " device \"" +
                configured + "\" not found");
    return std::nullopt;
}

bool CCuffiaMinkiaController::TestStart(CTerminal& terminal, const char* direction) {
    // Start is skipped when Prepare fails, and Stop runs in every case, so the terminal is always
    // left stopped.
    const bool prepared = terminal.Prepare();
    const bool started = prepared && terminal.Start(kTestPayload, 1);
    terminal.Stop();
    if (!started)
        Log(ID, std::string("CCuffiaMinkiaController - ") + direction +
                    " device test start failed: " + terminal.GetLastError());
    return started;
}

std::unique_ptr<CPlayTerminal> CCuffiaMinkiaController::CreatePlayTerminal(bool traceEnabled) {
    std::string name;
    const std::optional<int32_t> device = DeviceFor(PlayName, TDirection::Playback, name);
    if (!device) return nullptr;
    std::unique_ptr<CPlayTerminal> terminal = MakePlayTerminal(*device, traceEnabled);
    // A terminal that cannot start is freed here; the nullptr it returns makes Init fail.
    if (!terminal || !TestStart(*terminal, "play")) return nullptr;
    SetPlayDeviceName(name);
    return terminal;
}

std::unique_ptr<CRecAudioTerminal> CCuffiaMinkiaController::CreateRecTerminal(bool traceEnabled) {
    std::string name;
    const std::optional<int32_t> device = DeviceFor(RecName, TDirection::Capture, name);
    if (!device) return nullptr;
    std::unique_ptr<CRecAudioTerminal> terminal = MakeRecTerminal(*device, traceEnabled);
    if (!terminal || !TestStart(*terminal, "capture")) return nullptr;
    SetRecDeviceName(name);
    return terminal;
}

bool CCuffiaMinkiaController::LinkDevice() {
    // No HID device to link: the controller counts as connected at once.
    SetConnected(true);
    return true;
}

bool CCuffiaMinkiaController::StartPlay(int32_t payloadType, int32_t channels,
                                        int32_t timeoutSeconds) {
    // Any ringing stops before playback starts through the base class.
    StopRing();
    return CTerminalController::StartPlay(payloadType, channels, timeoutSeconds);
}
