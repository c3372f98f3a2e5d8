#include "C_AudioController.h"

#include "C_PlayAudioTerminal.h"
#include "Utilities.h"

CAudioController::CAudioController(int32_t id)
    : CTerminalController(id), FreeToneFile(ProgramFolder() + kFreeToneFile) {}

void CAudioController::SetFreeToneFile(const std::string& fileName) {
    std::lock_guard guard(NamesLock);
    FreeToneFile = fileName;
}

bool CAudioController::PlayFreeTone() {
    try {
        auto* terminal = dynamic_cast<CPlayAudioTerminal*>(PlayTerminal.get());
        if (!terminal || IsPlayStarted() || FreeToneOn) return false;
        StopRing();
        std::string fileName;
        {
            std::lock_guard guard(NamesLock);
            fileName = FreeToneFile;
        }
        if (!terminal->PlayWaveFileInaLoop(fileName)) {
            Log(ID, "AudioController.PlayFreeTone : \"" + fileName + "\" not played -> " +
                        terminal->GetLastError());
            return false;
        }
        FreeToneOn = true;
        return true;
    } catch (...) {
        Log(ID, "Exception on \"PlayFreeTone\"");
        return false;
    }
}

void CAudioController::StopFreeTone() {
    try {
        if (!FreeToneOn) return;
        if (auto* terminal = dynamic_cast<CPlayAudioTerminal*>(PlayTerminal.get()))
            terminal->StopWaveFileInaLoop();
        FreeToneOn = false;
    } catch (...) {
        Log(ID, "Exception on \"StopFreeTone\"");
    }
}

bool CAudioController::Ring(const std::string& soundName) {
    // The sound itself comes with the ringing on the desktop's sound theme.
    const bool wasRinging = Ringing.exchange(!soundName.empty());
    if (soundName.empty() && !wasRinging) return true;
    Log(ID, soundName.empty() ? std::string("AudioController.Ring : stop")
                              : "AudioController.Ring : \"" + soundName + "\"");
    return true;
}

void CAudioController::StopRing() {
    Ring("");
}

std::string CAudioController::GetPlayDeviceName() {
    std::lock_guard guard(NamesLock);
    return PlayDeviceName;
}

std::string CAudioController::GetRecDeviceName() {
    std::lock_guard guard(NamesLock);
    return RecDeviceName;
}

void CAudioController::SetPlayDeviceName(const std::string& name) {
    std::lock_guard guard(NamesLock);
    PlayDeviceName = name;
}

void CAudioController::SetRecDeviceName(const std::string& name) {
    std::lock_guard guard(NamesLock);
    RecDeviceName = name;
}

void CAudioController::RecordingFailed(const std::string& error) {
    CTerminalController::RecordingFailed(error);
    Raise(onAudioFailure, error);
}

void CAudioController::Raise(const TCallEvent& event) {
    const TCallEvent copy = event;
    if (copy) copy();
}

void CAudioController::Raise(const TTextEvent& event, const std::string& text) {
    const TTextEvent copy = event;
    if (copy) copy(text);
}
