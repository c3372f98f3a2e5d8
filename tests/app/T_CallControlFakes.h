// Stand-ins for what call control talks to: a call session that does nothing, the SIP
// interface's call commands, an audio controller and the window host, each recording what
// it was asked to do as one line of text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "C_AudioController.h"
#include "C_Message.h"
#include "C_Session.h"
#include "I_CallSignalling.h"
#include "I_SrvFormHost.h"

namespace call_control_test {

// Session with a fixed remote user "201" and local user "100" whose message hooks do nothing, so
// it never produces or consumes messages; tests only check whether the control attached itself to
// it.
class TFakeSession : public CSession {
public:
    explicit TFakeSession(int32_t id) : CSession(id) {}
    uint8_t GetSessionType() override { return 1; }
    uint8_t GetProtocol() override { return 0; }
    std::string GetRemoteUser() override { return "201"; }
    std::string GetLocalUser() override { return "100"; }
    // True while the inherited OnData callable holds a target; tests read it to see that the
    // control linked the session's data to the call and unlinked it again when the call ended.
    bool IsLinked() const { return static_cast<bool>(OnData); }

protected:
    std::unique_ptr<CMessage> CopyMessage(CMessage&) override { return nullptr; }
    bool ProcessInterfaceMessage(CMessage&) override { return true; }
};

// Each command appends one text line, name then numeric arguments, to Commands, so a test compares
// the whole sequence; the four Result flags let a test make SendCall, AcceptCall, RejectCall or
// CloseCall fail, while SendRinging and AcceptMediaChange always succeed.
class TFakeSignalling : public ICallSignalling {
public:
    static constexpr int32_t kOutgoingId = 9;

    // Returns the address of the member Outgoing (id kOutgoingId, 9), so every outgoing call of
    // one rig uses the same session, or nullptr when SendCallResult is false.
    CSession* SendCall(const std::string& number, const std::string& sdpOffer) override {
        Commands.push_back("SendCall " + number);
        LastSdp = sdpOffer;
        return SendCallResult ? &Outgoing : nullptr;
    }
    bool AcceptCall(int32_t callId, const std::string& sdpAnswer) override {
        Commands.push_back("AcceptCall " + std::to_string(callId));
        LastSdp = sdpAnswer;
        return AcceptResult;
    }
    bool SendRinging(int32_t callId) override {
        Commands.push_back("SendRinging " + std::to_string(callId));
        return true;
    }
    bool RejectCall(int32_t callId, uint8_t reason) override {
        // The reason is appended in decimal after the call id, as in "RejectCall 7 3".
        Commands.push_back("RejectCall " + std::to_string(callId) + " " + std::to_string(reason));
        return RejectResult;
    }
    bool CloseCall(int32_t callId) override {
        Commands.push_back("CloseCall " + std::to_string(callId));
        return CloseResult;
    }
    bool AcceptMediaChange(int32_t callId, const std::string& sdpAnswer) override {
        Commands.push_back("AcceptMediaChange " + std::to_string(callId));
        LastSdp = sdpAnswer;
        return true;
    }
    // The fixed text ends up in the failure log, as in "SendCall to 555 failed: no route".
    std::string SignallingError() const override { return "no route"; }

    TFakeSession Outgoing{kOutgoingId};
    std::vector<std::string> Commands;
    std::string LastSdp;  // the offer or answer of the last command that carried one
    bool SendCallResult = true;
    bool AcceptResult = true;
    bool RejectResult = true;
    bool CloseResult = true;
};

// Records each audio command as one line in Calls, while the terminal factories return nullptr so
// no sound device is ever opened; PlayResult lets StartPlay fail, and Frames is what the control
// reads as the count of recorded frames.
class TFakeController : public CAudioController {
public:
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override { return nullptr; }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool) override { return nullptr; }
    void SetState(int32_t state) override {
        // The base call comes first so that GetState, which tests read, reflects the new state as
        // well as the recorded line.
        CAudioController::SetState(state);
        Calls.push_back("SetState " + std::to_string(state));
    }
    bool StartPlay(int32_t payload, int32_t channels, int32_t timeoutSeconds) override {
        Calls.push_back("StartPlay " + std::to_string(payload) + " " + std::to_string(channels) +
                        " " + std::to_string(timeoutSeconds));
        return PlayResult;
    }
    bool StopPlay() override {
        Calls.push_back("StopPlay");
        return true;
    }
    bool StartRec(int32_t payload) override {
        Calls.push_back("StartRec " + std::to_string(payload));
        return true;
    }
    bool StopRec() override {
        Calls.push_back("StopRec");
        return true;
    }
    bool PlayFreeTone() override {
        Calls.push_back("PlayFreeTone");
        return true;
    }
    bool Ring(const std::string& soundName) override {
        // A call with an empty name is recorded as "Ring ", which tests treat as the ring being
        // stopped.
        Calls.push_back("Ring " + soundName);
        return true;
    }
    void SendDigit(int32_t digit) override {
        Calls.push_back("SendDigit " + std::to_string(digit));
    }
    // Frames stays 0 unless a test sets it, so the recorded count never advances on its own and an
    // active call looks stalled.
    int32_t GetRecordedFrames() override { return Frames; }

    std::vector<std::string> Calls;
    int32_t Frames = 0;
    bool PlayResult = true;
};

// Window host whose window commands do nothing; only the incoming-call dialog, its texts and the
// count of sound panel openings are kept for tests to check.
class TFakeHost : public ISrvFormHost {
public:
    void ShowWindow() override {}
    void HideWindow() override {}
    bool IsWindowVisible() const override { return false; }
    void BringToFront() override {}
    void SelectDevicesPage() override {}
    void OpenSoundControlPanel() override { ++SoundPanelOpened; }
    void SetPollingInterval(int32_t) override {}
    void Quit() override {}
    // Keeps the texts of the last call shown, such as "INCOMING CALL" and the caller's display
    // name followed by the number in parentheses.
    void ShowIncomingCall(const std::string& caption, const std::string& label) override {
        IncomingVisible = true;
        Caption = caption;
        Label = label;
    }
    void CloseIncomingCall() override { IncomingVisible = false; }
    bool IsIncomingCallVisible() const override { return IncomingVisible; }
    void StateChanged() override {}

    bool IncomingVisible = false;
    std::string Caption, Label;
    int SoundPanelOpened = 0;
};

}  // namespace call_control_test
