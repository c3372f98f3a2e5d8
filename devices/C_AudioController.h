// A terminal controller on sound devices: the call-state events a device raises toward
// the main window, the names of the devices chosen, ringing and the ring-back tone that
// plays while an outgoing call progresses without early media.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "C_TerminalController.h"
#include "I_Ringer.h"
#include "T_AlsaDevices.h"

class CAudioController : public CTerminalController {
public:
    using TCallEvent = std::function<void()>;
    using TTextEvent = std::function<void(const std::string& text)>;

    static constexpr const char* kNoDevice = "---";
    static constexpr const char* kFreeToneFile = "free_tone.wav";

    using TDirection = TAlsaDevices::TDirection;

    explicit CAudioController(int32_t id = 0);
    ~CAudioController() override;

    std::string GetDefaultName() const override { return "Audio Controller"; }

    // Loops the ring-back file on the playback terminal; FreeToneOn only once it plays.
    bool PlayFreeTone() override;
    void StopFreeTone() override;
    bool IsFreeToneOn() const { return FreeToneOn; }
    // The ring-back file; "free_tone.wav" beside the program unless set.
    void SetFreeToneFile(const std::string& fileName);
    // Where the ring-back file of a program in `programFolder` is: beside it (the build
    // tree), else in the installed data folder "../share/vidiv/" when that holds it.
    static std::string FreeToneFileFor(const std::string& programFolder);

    // Plays the named system sound in a loop; an empty name stops it. False when the
    // sound cannot be played.
    virtual bool Ring(const std::string& soundName);
    // Stops what Ring started, as Ring("") does.
    virtual void StopRing();
    bool IsRinging() const;

    std::string GetPlayDeviceName();
    std::string GetRecDeviceName();

    // Lists the devices of one direction, logging "Play device: " or "Capture device: "
    // with each; a device's position is its device number. The lists are kept for
    // GetDeviceNames. True when the list is not empty.
    bool EnumerateDevices(TDirection direction);
    std::vector<std::string> GetDeviceNames(TDirection direction);
    // The devices of the last EnumerateDevices with their PCM names (empty where the list
    // had none, as scripted lists do).
    std::vector<TAlsaDevices::TDevice> GetDevices(TDirection direction);
    // The first name whose upper-cased text holds one of the upper-cased fragments, tried
    // fragment by fragment in order; none when no name holds any.
    static std::optional<int32_t> MatchDevice(const std::vector<std::string>& names,
                                              const std::vector<std::string>& fragments);

    // Owner events, assigned before Init; each is called through a copy.
    // onAudioFailure comes on the capture terminal's thread with the reason.
    TCallEvent onAcceptCall;
    TCallEvent onRejectCall;
    TCallEvent onCloseCall;
    TCallEvent onHoldCall;
    TCallEvent onBringFormOnForeground;
    TTextEvent onCallNumber;
    TTextEvent onAudioFailure;

protected:
    void RecordingFailed(const std::string& error) override;
    // The device names ALSA lists for a direction, keeping their PCM names for
    // EnumerateDevices; tests give scripted lists.
    virtual std::vector<std::string> ListDevices(TDirection direction);
    // What rings; the canberra ringer unless a test gives another.
    virtual std::unique_ptr<IRinger> CreateRinger();
    // The terminals on a device number; tests bring scripted devices here.
    virtual std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool traceEnabled);
    virtual std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool traceEnabled);
    // The terminals on a device chosen from the enumeration, opened by its PCM name so that
    // a device plugged in before the terminal starts cannot shift the choice.
    virtual std::unique_ptr<CPlayTerminal> NewNamedPlayTerminal(const TAlsaDevices::TDevice& device,
                                                                int32_t deviceId,
                                                                bool traceEnabled);
    virtual std::unique_ptr<CRecAudioTerminal> NewNamedRecTerminal(
        const TAlsaDevices::TDevice& device, int32_t deviceId, bool traceEnabled);
    // The terminal on a device number of the last EnumerateDevices: by its PCM name where
    // the list gave one, else by the number (-1 and -2 included).
    std::unique_ptr<CPlayTerminal> MakePlayTerminal(int32_t deviceId, bool traceEnabled);
    std::unique_ptr<CRecAudioTerminal> MakeRecTerminal(int32_t deviceId, bool traceEnabled);
    // The terminals of the controllers whose devices are known by name: the first device
    // whose name holds one of `fragments` (enumerated afresh), remembered as the
    // direction's device name; none without a match.
    std::unique_ptr<CPlayTerminal> CreatePlayTerminalNamed(
        const std::vector<std::string>& fragments, bool traceEnabled);
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminalNamed(
        const std::vector<std::string>& fragments, bool traceEnabled);
    // Enumerates `direction` and matches `fragments`; the device number and its name.
    std::optional<int32_t> FindDevice(TDirection direction,
                                      const std::vector<std::string>& fragments, std::string& name);
    void SetPlayDeviceName(const std::string& name);
    void SetRecDeviceName(const std::string& name);
    // Calls a handler through a local copy.
    static void Raise(const TCallEvent& event);
    static void Raise(const TTextEvent& event, const std::string& text);

private:
    IRinger* Ringer();

    std::mutex NamesLock;  // names are read by the window while the controller starts
    std::string PlayDeviceName = kNoDevice;
    std::string RecDeviceName = kNoDevice;
    std::vector<std::string> PlayDeviceNames;
    std::vector<std::string> RecDeviceNames;
    // PCM names beside the names above; ListDevices fills them, EnumerateDevices pairs them.
    std::vector<std::string> PlayDevicePcms;
    std::vector<std::string> RecDevicePcms;
    std::string FreeToneFile;
    std::atomic<bool> FreeToneOn{false};
    mutable std::recursive_mutex RingLock;  // Ring and StopRing come from the owner and StartPlay
    std::unique_ptr<IRinger> FRinger;       // made at the first ring
};
