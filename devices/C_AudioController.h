// A terminal controller on sound devices: the call-state events a device raises toward
// the main window, the names of the devices chosen, ringing and the ring-back tone that
// plays while an outgoing call progresses without early media.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "C_TerminalController.h"

class CAudioController : public CTerminalController {
public:
    using TCallEvent = std::function<void()>;
    using TTextEvent = std::function<void(const std::string& text)>;

    static constexpr const char* kNoDevice = "---";
    static constexpr const char* kFreeToneFile = "free_tone.wav";

    explicit CAudioController(int32_t id = 0);

    std::string GetDefaultName() const override { return "Audio Controller"; }

    // Loops the ring-back file on the playback terminal; FreeToneOn only once it plays.
    bool PlayFreeTone() override;
    void StopFreeTone() override;
    bool IsFreeToneOn() const { return FreeToneOn; }
    // The ring-back file; "free_tone.wav" beside the program unless set.
    void SetFreeToneFile(const std::string& fileName);

    // Plays the named system sound in a loop; an empty name stops it.
    virtual bool Ring(const std::string& soundName);
    // Stops what Ring started, as Ring("") does.
    virtual void StopRing();
    bool IsRinging() const { return Ringing; }

    std::string GetPlayDeviceName();
    std::string GetRecDeviceName();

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
    void SetPlayDeviceName(const std::string& name);
    void SetRecDeviceName(const std::string& name);
    // Calls a handler through a local copy.
    static void Raise(const TCallEvent& event);
    static void Raise(const TTextEvent& event, const std::string& text);

private:
    std::mutex NamesLock;  // names are read by the window while the controller starts
    std::string PlayDeviceName = kNoDevice;
    std::string RecDeviceName = kNoDevice;
    std::string FreeToneFile;
    std::atomic<bool> FreeToneOn{false};
    std::atomic<bool> Ringing{false};
};
