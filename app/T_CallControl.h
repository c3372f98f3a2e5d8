// Call control: the one call the user agent carries, between the SIP interface (which
// reports call events and carries out call commands), the audio controller of the device
// in use (sound, ring, display status) and the user interface (tray menu, incoming-call
// window, keypad, mailslot commands).
//
// Threads: the call fields belong to the main thread. The SIP interface's reports come on
// SIP threads under the system lock; they never write the fields but post their effect to
// the logic's inbox, which the main thread drains at the start of every tick. Two things
// cannot wait for the inbox and happen on the SIP thread: the admission of an incoming
// call (its out `refuse` is read as soon as the handler returns), and the unlinking of a
// call session from the controller when the call ends, since the interface may free the
// session after that report. Both work on the line state behind FLinkLock only.
//
// Lock order: system lock, then FLinkLock, then the controller's send lock, then the call's
// media lock. FLinkLock is held while a session is linked to or unlinked from the
// controller, so that a SIP thread's unlink never interleaves with the main thread's link.
// No other call goes out under FLinkLock; the SIP interface's commands are called without
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "I_CallSignalling.h"
#include "T_MediaCodec.h"

class CAudioController;
class CSession;
class CUASIPInterface;
class ISrvFormHost;
struct TSdpAnswer;

class TCallControl {
public:
    // The call status; the audio controller shows the same values.
    enum TCallStatus : uint8_t {
        CALL_IDLE = 0,
        CALL_DIAL = 1,  // a dial request waits for the next tick
        CALL_CALLING = 2,
        CALL_EARLY = 3,
        CALL_INCOMING = 4,
        CALL_RINGING = 5,
        CALL_ACTIVE = 6,
        CALL_TERMINATED = 7  // only shown by the controller
    };

    // Ticks (250 ms each) without a new recorded frame before an active call is ended.
    static constexpr int32_t kRecordLockTicks = 24;
    static constexpr int32_t kPlayTimeoutSeconds = 60;
    // A held call receives nothing for long stretches.
    static constexpr int32_t kHeldPlayTimeoutSeconds = 7200;
    static constexpr int32_t kHeldFlag = 3;
    // The reason our own rejections carry (answered 486 Busy Here).
    static constexpr uint8_t kRejectReason = 3;

    struct TEnvironment {
        std::function<void(std::function<void()>)> Post;          // the logic's inbox
        std::function<void(const std::string&)> Monitor;          // a monitor line
        std::function<void(int32_t id, const std::string&)> Log;  // a "SRV_INTERFACE" log line
        // Record lock: ResetTicks := 0, SrvState := reset.
        std::function<void()> RequestReset;
        // SrvState is running; asked on the main thread only.
        std::function<bool()> IsRunning;
        std::function<void()> CallStatusChecked;  // after each CheckCallStatus (level meters)
        ISrvFormHost* Host = nullptr;             // incoming-call window, sound panel
    };

    explicit TCallControl(TEnvironment environment);
    ~TCallControl();
    TCallControl(const TCallControl&) = delete;
    TCallControl& operator=(const TCallControl&) = delete;

    // Main thread. nullptr when there is no SIP interface: incoming calls are refused.
    void SetSignalling(ICallSignalling* signalling);
    // Main thread. nullptr when there is none: incoming calls are refused. A call still
    // linked to the previous controller is unlinked first.
    void SetController(CAudioController* controller);
    void SetCodecs(std::vector<TMediaCodec> codecs, bool useLocalCodec);
    // At account initialisation and before the interface goes; RemoveHandlers also unlinks a
    // call still linked.
    void InstallHandlers(CUASIPInterface& sip);
    void RemoveHandlers(CUASIPInterface& sip);

    // ---- main thread
    void CheckCallStatus();  // each running tick
    bool AcceptIncomingCall();
    bool TerminateCall();
    void SendDtmf(int32_t digit);
    // Places a call on the next tick (status 1), as a click-to-dial request does.
    void Dial(const std::string& number);

    uint8_t GetCallStatus() const { return FCallStatus; }
    uint8_t GetPreviousCallStatus() const { return PreviousCallStatus; }
    int32_t GetCallId() const { return CallId; }
    std::string GetCallNumber() const { return CallNumber; }
    std::string GetCallerName() const { return CallerName; }
    std::string GetRemoteSdp() const { return RemoteSdp; }
    std::string GetLocalSdp() const { return LocalSdp; }
    int32_t GetRecordLockCountdown() const { return RecordLockCountdown; }
    // Idle and the last call's clean-up done (Apply with devices, click-to-dial).
    bool IsIdleAndClean() const;

    // ---- the SIP interface's reports (SIP threads, under the system lock)
    void ProcessIncomingCall(CSession* session, const std::string& number, bool& refuse,
                             bool autoAnswer, const std::string& remoteSdp,
                             const std::string& displayName);
    void ProcessClickToDial(const std::string& number);
    // Whether a click-to-dial request would be taken now: no call holds the line. Asked
    // before the request is confirmed to the PBX.
    bool CanTakeClickToDial() const;
    void ProcessCallProgress(CSession* session, const std::string& sdp);
    void ProcessCallAccepted(CSession* session, const std::string& sdp);
    void ProcessCallRejected(CSession* session, uint8_t reason);
    void ProcessCallDisconnected(CSession* session);
    void ProcessMediaChange(CSession* session, const std::string& sdp);

    static std::string StatusName(uint8_t status);
    // The number before the first "telephone-event", back to its ":"; -1 without one.
    static int32_t TelephoneEventPayload(const std::string& sdp);

private:
    // The line as the SIP threads see it (behind FLinkLock).
    static constexpr int32_t kLineFree = 0;
    static constexpr int32_t kLineDialling = -1;  // a dial request not yet sent

    // ---- main-thread steps of the reports
    void OfferArrived(CSession* session, int32_t id, const std::string& number, bool autoAnswer,
                      const std::string& remoteSdp, const std::string& displayName);
    void DialRequested(const std::string& number, const char* origin);
    void ProgressArrived(CSession* session, int32_t id, const std::string& sdp);
    void AcceptedArrived(CSession* session, int32_t id, const std::string& sdp);
    void CallEnded(int32_t id, bool rejected);
    void MediaChangeArrived(int32_t id, const std::string& sdp);

    // ---- CheckCallStatus steps
    void CleanUpEndedCall();
    void PlaceCall();
    void OfferIncomingCall();
    void CheckRecordLock();
    void RefuseQueuedOffer(int32_t id, const std::string& why);

    // The one setter of the status: a call that becomes active starts a fresh record-lock
    // countdown.
    void SetCallStatus(uint8_t status);
    void SetDisplayStatus(uint8_t status);
    // Ends the call here whatever the far end was told: fields, audio and the line.
    void EndLocally();
    TSdpAnswer Answer(const std::string& remoteSdp) const;
    std::vector<int32_t> Payloads() const;
    // Playback, then capture; false when either fails or there is no controller.
    bool StartAudio(int32_t payload, int32_t channels, int32_t timeoutSeconds);
    void PassTelephoneEvent(const std::string& sdp);

    // ---- the line and the link (any thread, FLinkLock)
    // True and the line taken for `id` when it was free.
    bool TakeLine(int32_t id);
    void FreeLine(int32_t id);
    bool LineIs(int32_t id);
    // Links the session to the controller while the line still holds `id`.
    bool Link(CSession* session, int32_t id);
    void Unlink();
    // On a SIP thread, before the interface may free the session.
    void UnlinkIfLinked(CSession* session);

    // False when there is no inbox to take it.
    bool Post(std::function<void()> action);
    void Monitor(const std::string& line);
    void Log(int32_t id, const std::string& line);

    TEnvironment Environment;
    ICallSignalling* Signalling = nullptr;   // main thread
    CAudioController* Controller = nullptr;  // main thread

    // ---- call fields (main thread)
    int32_t CallId = 0;
    TCallStatus FCallStatus = CALL_IDLE;
    TCallStatus PreviousCallStatus = CALL_IDLE;
    std::string CallNumber;
    std::string CallerName;
    std::string RemoteSdp;
    std::string LocalSdp;
    bool AutoAnswer = false;
    CSession* CallSession = nullptr;  // only used while the line holds CallId
    int32_t RecordedFramesLast = -1;
    int32_t RecordLockCountdown = kRecordLockTicks;
    std::vector<TMediaCodec> Codecs;
    bool UseLocalCodec = false;

    // ---- shared with the SIP threads
    mutable std::recursive_mutex FLinkLock;
    int32_t FLine = kLineFree;                    // the call the SIP side knows as ours
    CSession* FLinked = nullptr;                  // the session linked to FLinkController
    CAudioController* FLinkController = nullptr;  // the controller, for the SIP threads
    bool FCanAnswer = false;                      // a signalling interface is set
    std::recursive_mutex* FSystemLock = nullptr;  // the SIP interface's, while installed
};
