#include "C_CuffiaMinkiaController.h"

#include "C_PlayAudioTerminal.h"
#include "C_Terminal.h"

CCuffiaMinkiaController::CCuffiaMinkiaController(int32_t id) : CAudioController(id) {}

void CCuffiaMinkiaController::SetDevices(const std::string& playName, const std::string& recName,
                                         const std::vector<std::string>& defaultNames) {
    PlayName = playName;
    RecName = recName;
    DefaultNames = defaultNames;
}

int32_t CCuffiaMinkiaController::DeviceFor(const std::string& name, const char* direction) {
    if (name == kDefaultCommunication) return CTerminal::kDefaultCommunicationDevice;
    if (name == kDefaultAudio) return CTerminal::kDefaultDevice;
    // Choosing a device by name comes with the device enumeration; until then a named
    // device plays on the default one.
    Log(ID, std::string("CCuffiaMinkiaController - ") + direction + " device \"" + name +
                "\" not matched, default device used");
    return CTerminal::kDefaultDevice;
}

bool CCuffiaMinkiaController::TestStart(CTerminal& terminal, const char* direction) {
    const bool prepared = terminal.Prepare();
    const bool started = prepared && terminal.Start(kTestPayload, 1);
    terminal.Stop();
    if (!started)
        Log(ID, std::string("CCuffiaMinkiaController - ") + direction +
                    " device test start failed: " + terminal.GetLastError());
    return started;
}

std::unique_ptr<CPlayTerminal> CCuffiaMinkiaController::CreatePlayTerminal(bool traceEnabled) {
    const int32_t deviceId = DeviceFor(PlayName, "play");
    std::unique_ptr<CPlayTerminal> terminal = NewPlayTerminal(deviceId, traceEnabled);
    if (!terminal || !TestStart(*terminal, "play")) return nullptr;
    SetPlayDeviceName(PlayName);
    return terminal;
}

std::unique_ptr<CRecAudioTerminal> CCuffiaMinkiaController::CreateRecTerminal(bool traceEnabled) {
    const int32_t deviceId = DeviceFor(RecName, "capture");
    std::unique_ptr<CRecAudioTerminal> terminal = NewRecTerminal(deviceId, traceEnabled);
    if (!terminal || !TestStart(*terminal, "capture")) return nullptr;
    SetRecDeviceName(RecName);
    return terminal;
}

std::unique_ptr<CPlayTerminal> CCuffiaMinkiaController::NewPlayTerminal(int32_t deviceId,
                                                                        bool traceEnabled) {
    return std::make_unique<CPlayAudioTerminal>(deviceId, traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CCuffiaMinkiaController::NewRecTerminal(int32_t deviceId,
                                                                           bool traceEnabled) {
    return std::make_unique<CRecAudioTerminal>(deviceId, traceEnabled);
}

bool CCuffiaMinkiaController::LinkDevice() {
    SetConnected(true);
    return true;
}

bool CCuffiaMinkiaController::StartPlay(int32_t payloadType, int32_t channels,
                                        int32_t timeoutSeconds) {
    StopRing();
    return CTerminalController::StartPlay(payloadType, channels, timeoutSeconds);
}
