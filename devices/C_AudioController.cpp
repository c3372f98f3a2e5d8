/*
 * Implements the audio controller's ring-back tone, its system ringing and its lists of sound
 * devices. The ring-back tone loops a wave file on the playback terminal, and starting it stops
 * any ring first. Ringing goes through a ringer made on first use and guarded by RingLock. For
 * devices, ListDevices returns the names and stores the PCM names. EnumerateDevices pairs the two
 * lists, GetDevices joins them by position, and MakePlayTerminal and MakeRecTerminal open a device
 * by its PCM name when one is known, else by its number. All names and PCM lists are shared under
 * NamesLock.
 */
#include "C_AudioController.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "C_PlayAudioTerminal.h"
#include "T_CanberraRinger.h"
#include "Utilities.h"

namespace {

// The installed data folder, seen from the installed program's folder (bin/).
constexpr const char* kInstalledDataFolder = "../share/vidiv/";

// Each byte goes to std::toupper as unsigned char, which std::toupper requires; bytes of multibyte
// characters are mapped one by one.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

// The ring-back file is resolved once, from ProgramFolder(), at construction; SetFreeToneFile can
// replace it later.
CAudioController::CAudioController(int32_t id)
    : CTerminalController(id), FreeToneFile(FreeToneFileFor(ProgramFolder())) {}

// The ringer is stopped and released while holding RingLock, so no Ring or IsRinging on another
// thread works on it meanwhile.
CAudioController::~CAudioController() {
    Shutdown();
    std::lock_guard guard(RingLock);
    if (FRinger) FRinger->Stop();
    FRinger.reset();
}

// Example: "/opt/x/bin" becomes "/opt/x/bin/", so it tries "/opt/x/bin/free_tone.wav", then
// "/opt/x/bin/../share/vidiv/free_tone.wav" normalised to "/opt/x/share/vidiv/free_tone.wav". An
// empty folder gets no slash and both paths are relative to the working directory. The error_code
// overloads report file system errors as "not a file" instead of throwing. When neither file
// exists, the path beside the program is returned, and PlayFreeTone later logs that name.
std::string CAudioController::FreeToneFileFor(const std::string& programFolder) {
    std::string folder = programFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string beside = folder + kFreeToneFile;
    std::error_code error;
    if (std::filesystem::is_regular_file(beside, error)) return beside;
    const std::filesystem::path installed =
        std::filesystem::path(folder + kInstalledDataFolder + kFreeToneFile).lexically_normal();
    if (std::filesystem::is_regular_file(installed, error)) return installed.string();
    return beside;
}

void CAudioController::SetFreeToneFile(const std::string& fileName) {
    std::lock_guard guard(NamesLock);
    FreeToneFile = fileName;
}

// Returns false without a CPlayAudioTerminal, while play has started, or when the tone is already
// on. Any ring is stopped first so ring and tone never overlap. The file name is copied under
// NamesLock and played outside it.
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
        // The flag is set only after the loop has started, so a failed start leaves StopFreeTone
        // with nothing to do.
        FreeToneOn = true;
        return true;
    } catch (...) {
        Log(ID, "Exception on \"PlayFreeTone\"");
        return false;
    }
}

// Does nothing unless the tone is on. The flag is cleared even when the play terminal is no longer
// a CPlayAudioTerminal. An exception from the terminal leaves the flag set.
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

// An empty name stops the ring and succeeds even when no ringer exists, without creating one. A
// non-empty name creates the ringer on first use. The name is logged only when nothing rings, so
// repeated rings while ringing do not flood the log.
bool CAudioController::Ring(const std::string& soundName) {
    try {
        std::lock_guard guard(RingLock);
        if (soundName.empty()) {
            if (!FRinger || !FRinger->IsRinging()) return true;
            Log(ID, "AudioController.Ring : stop");
            FRinger->Stop();
            return true;
        }
        IRinger* ringer = Ringer();
        // A null ringer from CreateRinger makes this ring fail, and the next Ring tries to create
        // one again.
        if (!ringer) return false;
        if (!ringer->IsRinging()) Log(ID, "AudioController.Ring : \"" + soundName + "\"");
        return ringer->Ring(soundName);
    } catch (...) {
        Log(ID, "Exception on \"Ring\"");
        return false;
    }
}

// Goes through Ring so that a stop takes the same lock and writes the same log line.
void CAudioController::StopRing() {
    Ring("");
}

bool CAudioController::IsRinging() const {
    std::lock_guard guard(RingLock);
    // False when no ringer was ever made; a ringer is never created here.
    return FRinger && FRinger->IsRinging();
}

// Callers hold RingLock.
IRinger* CAudioController::Ringer() {
    if (!FRinger) FRinger = CreateRinger();
    return FRinger.get();
}

std::unique_ptr<IRinger> CAudioController::CreateRinger() {
    // The ringer's log lines go to this controller's log under its ID; the callback holds this, so
    // the destructor releases the ringer.
    return std::make_unique<TCanberraRinger>([this](const std::string& line) { Log(ID, line); });
}

// ---------------------------------------------------------------- devices

std::vector<std::string> CAudioController::ListDevices(TDirection direction) {
    // The names are returned to EnumerateDevices; the PCM names replace the direction's stored
    // list under NamesLock, in the same order.
    std::vector<std::string> names;
    std::vector<std::string> pcms;
    // One enumeration for both, so that each name stays beside its own PCM.
    for (TAlsaDevices::TDevice& device : TAlsaDevices::Enumerate(direction)) {
        names.push_back(std::move(device.Name));
        pcms.push_back(std::move(device.PcmName));
    }
    std::lock_guard guard(NamesLock);
    (direction == TDirection::Playback ? PlayDevicePcms : RecDevicePcms) = std::move(pcms);
    return names;
}

// The PCM list is cleared before ListDevices, so an override that stores no PCM names leaves it
// empty. After the names are logged outside the lock, a PCM list whose size differs from the names
// is replaced by empty strings. For example, three scripted names and zero PCMs give three empty
// PCMs, and those devices open by number. Returns true when at least one name was listed.
bool CAudioController::EnumerateDevices(TDirection direction) {
    {
        std::lock_guard guard(NamesLock);
        (direction == TDirection::Playback ? PlayDevicePcms : RecDevicePcms).clear();
    }
    std::vector<std::string> names = ListDevices(direction);
    const char* label = direction == TDirection::Playback ? "Play device: " : "Capture device: ";
    for (const std::string& name : names)
        Log(ID, label + name);
    const bool found = !names.empty();
    std::lock_guard guard(NamesLock);
    std::vector<std::string>& pcms =
        direction == TDirection::Playback ? PlayDevicePcms : RecDevicePcms;
    // A list that came without PCM names opens its devices by number.
    if (pcms.size() != names.size()) pcms.assign(names.size(), std::string());
    (direction == TDirection::Playback ? PlayDeviceNames : RecDeviceNames) = std::move(names);
    return found;
}

std::vector<TAlsaDevices::TDevice> CAudioController::GetDevices(TDirection direction) {
    std::lock_guard guard(NamesLock);
    const bool play = direction == TDirection::Playback;
    const std::vector<std::string>& names = play ? PlayDeviceNames : RecDeviceNames;
    const std::vector<std::string>& pcms = play ? PlayDevicePcms : RecDevicePcms;
    std::vector<TAlsaDevices::TDevice> devices;
    for (size_t i = 0; i < names.size(); ++i)
        devices.push_back({i < pcms.size() ? pcms[i] : std::string(), names[i]});
    return devices;
}

std::vector<std::string> CAudioController::GetDeviceNames(TDirection direction) {
    std::lock_guard guard(NamesLock);
    // Returns a copy taken under the lock.
    return direction == TDirection::Playback ? PlayDeviceNames : RecDeviceNames;
}

// Fragment order comes before name order. With names {"HDA Intel", "USB PnP Sound Device"} and
// fragments {"USB PNP SOUND", "HDA"}, the result is 1, because the second fragment is tried only
// when the first matches nothing. Empty fragment lists and empty names lists give none.
std::optional<int32_t> CAudioController::MatchDevice(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& fragments) {
    for (const std::string& fragment : fragments) {
        // An empty fragment would match every device.
        if (fragment.empty()) continue;
        const std::string wanted = Upper(fragment);
        for (size_t i = 0; i < names.size(); ++i) {
            if (Upper(names[i]).find(wanted) != std::string::npos) return static_cast<int32_t>(i);
        }
    }
    return std::nullopt;
}

// Enumerates again on each call. `name` is written only on a match and is otherwise left as it
// was.
std::optional<int32_t> CAudioController::FindDevice(TDirection direction,
                                                    const std::vector<std::string>& fragments,
                                                    std::string& name) {
    EnumerateDevices(direction);
    const std::vector<std::string> names = GetDeviceNames(direction);
    const std::optional<int32_t> device = MatchDevice(names, fragments);
    if (device) name = names[static_cast<size_t>(*device)];
    return device;
}

// On a match, records the device name and builds the terminal by number, which MakePlayTerminal
// turns into a PCM-name open when the list has one. Without a match, returns null and leaves the
// recorded name unchanged.
std::unique_ptr<CPlayTerminal> CAudioController::CreatePlayTerminalNamed(
    const std::vector<std::string>& fragments, bool traceEnabled) {
    std::string name;
    const std::optional<int32_t> device = FindDevice(TDirection::Playback, fragments, name);
    if (!device) return nullptr;
    SetPlayDeviceName(name);
    return MakePlayTerminal(*device, traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CAudioController::CreateRecTerminalNamed(
    const std::vector<std::string>& fragments, bool traceEnabled) {
    std::string name;
    const std::optional<int32_t> device = FindDevice(TDirection::Capture, fragments, name);
    if (!device) return nullptr;
    SetRecDeviceName(name);
    return MakeRecTerminal(*device, traceEnabled);
}

std::unique_ptr<CPlayTerminal> CAudioController::NewPlayTerminal(int32_t deviceId,
                                                                 bool traceEnabled) {
    return std::make_unique<CPlayAudioTerminal>(deviceId, traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CAudioController::NewRecTerminal(int32_t deviceId,
                                                                    bool traceEnabled) {
    return std::make_unique<CRecAudioTerminal>(deviceId, traceEnabled);
}

std::unique_ptr<CPlayTerminal> CAudioController::NewNamedPlayTerminal(
    const TAlsaDevices::TDevice& device, int32_t deviceId, bool traceEnabled) {
    return std::make_unique<CPlayAudioTerminal>(device, deviceId, traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CAudioController::NewNamedRecTerminal(
    const TAlsaDevices::TDevice& device, int32_t deviceId, bool traceEnabled) {
    return std::make_unique<CRecAudioTerminal>(device, deviceId, traceEnabled);
}

// Negative numbers, numbers past the list and devices without a PCM name all take the numeric
// path; for example, device 2 of a two-device list calls NewPlayTerminal(2, ...).
std::unique_ptr<CPlayTerminal> CAudioController::MakePlayTerminal(int32_t deviceId,
                                                                  bool traceEnabled) {
    const std::vector<TAlsaDevices::TDevice> devices = GetDevices(TDirection::Playback);
    if (deviceId >= 0 && static_cast<size_t>(deviceId) < devices.size() &&
        !devices[static_cast<size_t>(deviceId)].PcmName.empty())
        return NewNamedPlayTerminal(devices[static_cast<size_t>(deviceId)], deviceId, traceEnabled);
    return NewPlayTerminal(deviceId, traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CAudioController::MakeRecTerminal(int32_t deviceId,
                                                                     bool traceEnabled) {
    const std::vector<TAlsaDevices::TDevice> devices = GetDevices(TDirection::Capture);
    if (deviceId >= 0 && static_cast<size_t>(deviceId) < devices.size() &&
        !devices[static_cast<size_t>(deviceId)].PcmName.empty())
        return NewNamedRecTerminal(devices[static_cast<size_t>(deviceId)], deviceId, traceEnabled);
    return NewRecTerminal(deviceId, traceEnabled);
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
    // The base class handles the failure first, and only then is the owner told the reason.
    Raise(onAudioFailure, error);
}

void CAudioController::Raise(const TCallEvent& event) {
    // The call runs on a local copy, so reassigning or clearing the member during the call does
    // not destroy the running handler; an empty handler is skipped.
    const TCallEvent copy = event;
    if (copy) copy();
}

void CAudioController::Raise(const TTextEvent& event, const std::string& text) {
    const TTextEvent copy = event;
    if (copy) copy(text);
}
