/*
 * Runs the single call's state machine on the main thread's tick and turns the SIP interface's
 * reports into main-thread steps. The handlers that InstallHandlers sets run on SIP threads. They
 * admit incoming calls, free the line and unlink an ending session at once, then post the rest
 * (OfferArrived, ProgressArrived, CallEnded and the like) to the inbox. CheckCallStatus then acts
 * on FCallStatus: it places a dial request, offers an incoming call, watches an active call's
 * recording, or cleans up a call whose end was seen. FLine, behind FLinkLock, is the state both
 * sides share, and every posted step checks it before acting.
 */
#include "T_CallControl.h"

#include <charconv>

#include "C_AudioController.h"
#include "C_SdpSession.h"
#include "C_SipInviteSession.h"
#include "C_UASIPInterface.h"
#include "I_SrvFormHost.h"

namespace {

constexpr const char* kIncomingCaption = "INCOMING CALL";

// Calling or early is an outgoing call that has not been answered yet. CallEnded cleans such a
// call up at once instead of leaving it to the tick.
bool IsOutgoingPhase(uint8_t status) {
    return status == TCallControl::CALL_CALLING || status == TCallControl::CALL_EARLY;
}

// Incoming, ringing or active: the call needs its clean-up tick once it ends.
bool NeedsCleanUp(uint8_t status) {
    return status == TCallControl::CALL_INCOMING || status == TCallControl::CALL_RINGING ||
           status == TCallControl::CALL_ACTIVE;
}

// Strips spaces, tabs and line ends at both ends, so " 101 " gives "101"; an empty or all-blank
// text gives an empty string.
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

TCallControl::TCallControl(TEnvironment environment) : Environment(std::move(environment)) {}

// Unlink takes FLinkLock and calls into the controller and the session; the catch keeps any throw
// inside the destructor.
TCallControl::~TCallControl() {
    try {
        Unlink();
    } catch (...) {
    }
}

// ---------------------------------------------------------------- set-up

void TCallControl::SetSignalling(ICallSignalling* signalling) {
    // Signalling is read on the main thread only, so it is set outside the lock; FCanAnswer is the
    // copy the SIP threads read under FLinkLock.
    Signalling = signalling;
    std::lock_guard guard(FLinkLock);
    FCanAnswer = signalling != nullptr;
}

void TCallControl::SetController(CAudioController* controller) {
    // Setting the same controller again leaves a linked call as it is.
    if (controller == Controller) return;
    std::lock_guard guard(FLinkLock);
    Unlink();  // the link belongs to the controller going away
    Controller = controller;
    // Controller serves the main thread and FLinkController serves the SIP threads and Link; both
    // change together under the lock.
    FLinkController = controller;
}

void TCallControl::SetCodecs(std::vector<TMediaCodec> codecs, bool useLocalCodec) {
    // Payloads() turns these codecs, in this order, into the payload list used for offers and
    // answers.
    Codecs = std::move(codecs);
    UseLocalCodec = useLocalCodec;
}

void TCallControl::InstallHandlers(CUASIPInterface& sip) {
    // The handlers are replaced under the interface's own lock, so a report running under that
    // lock never sees them half installed.
    std::lock_guard system(sip.GetLock());
    // Each handler captures this, so RemoveHandlers must clear them before this object is
    // destroyed.
    sip.OnIncomingCall = [this](CSession* session, const std::string& number, bool& refuse,
                                bool autoAnswer, const std::string& sdp, const std::string& name) {
        ProcessIncomingCall(session, number, refuse, autoAnswer, sdp, name);
    };
    sip.OnClickToDial = [this](const std::string& number) { ProcessClickToDial(number); };
    // Answered from the line state alone, without touching the main-thread fields.
    sip.CanClickToDial = [this] { return CanTakeClickToDial(); };
    sip.OnCallProgress = [this](CSession* session, const std::string& sdp) {
        ProcessCallProgress(session, sdp);
    };
    sip.OnCallAccepted = [this](CSession* session, const std::string& sdp) {
        ProcessCallAccepted(session, sdp);
    };
    sip.OnCallRejected = [this](CSession* session, uint8_t reason) {
        ProcessCallRejected(session, reason);
    };
    sip.OnCallDisconnected = [this](CSession* session) { ProcessCallDisconnected(session); };
    sip.OnCallMediaChange = [this](CSession* session, const std::string& sdp) {
        ProcessMediaChange(session, sdp);
    };
    // Remembered so that PlaceCall can send under the same lock; it is set after every handler is
    // in place.
    FSystemLock = &sip.GetLock();
}

void TCallControl::RemoveHandlers(CUASIPInterface& sip) {
    try {
        {
            std::lock_guard system(sip.GetLock());
            sip.OnIncomingCall = nullptr;
            sip.OnClickToDial = nullptr;
            sip.CanClickToDial = nullptr;
            sip.OnCallProgress = nullptr;
            sip.OnCallAccepted = nullptr;
            sip.OnCallRejected = nullptr;
            sip.OnCallDisconnected = nullptr;
            sip.OnCallMediaChange = nullptr;
            // The interface may free the call's session once it is gone from here.
            Unlink();
            FSystemLock = nullptr;
        }
        // No report comes any more: a call in progress is over, and nothing may be left
        // for a clean-up tick that a stopped system never runs.
        if (FCallStatus != CALL_IDLE) {
            Log(CallId, "Call ended: SIP interface removed");
            EndLocally();
        }
        // EndLocally leaves the status idle, but a call that rang or was active on the last tick
        // still has PreviousCallStatus set. It is cleaned up here because no further tick will run
        // for it.
        if (NeedsCleanUp(PreviousCallStatus)) CleanUpEndedCall();
        // Reset so that a later install does not clean this call up a second time.
        PreviousCallStatus = CALL_IDLE;
        // Frees the line whatever holds it, including an unsent dial request, so the next install
        // starts with a free line.
        std::lock_guard guard(FLinkLock);
        FLine = kLineFree;
    } catch (...) {
        Log(0, "Exception on \"RemoveHandlers\"");
    }
}

// ---------------------------------------------------------------- the tick

void TCallControl::CheckCallStatus() {
    // Posted reports have already been applied by the time this runs, so the switch acts on the
    // current status.
    try {
        switch (FCallStatus) {
            // CleanUpEndedCall does its main work only when the last tick saw incoming, ringing or
            // active, so it runs once for each ended call.
            case CALL_IDLE:
                CleanUpEndedCall();
                break;
            case CALL_DIAL:
                PlaceCall();
                break;
            case CALL_INCOMING:
                OfferIncomingCall();
                break;
            case CALL_ACTIVE:
                // An incoming-call window still open once the call is active has no further use.
                if (Environment.Host && Environment.Host->IsIncomingCallVisible())
                    Environment.Host->CloseIncomingCall();
                CheckRecordLock();
                break;
            // These phases wait for a report; the tick does nothing in them.
            case CALL_CALLING:
            case CALL_EARLY:
            case CALL_RINGING:
            case CALL_TERMINATED:
                break;
        }
    } catch (...) {
        Log(CallId, "Exception on \"CheckCallStatus\"");
    }
    // Recorded after the step, even after an exception. For example, active on this tick and idle
    // on the next makes the next tick's CleanUpEndedCall run.
    PreviousCallStatus = FCallStatus;
    std::function<void()> checked = Environment.CallStatusChecked;
    if (checked) checked();
}

void TCallControl::CleanUpEndedCall() {
    // Runs once for each ended call, on the first idle tick after incoming, ringing or active.
    if (NeedsCleanUp(PreviousCallStatus)) {
        Log(CallId, "Call close transition detected.");
        // A call that ended while ringing gets Ring(""), as every other path that leaves ringing
        // does.
        if (PreviousCallStatus == CALL_RINGING && Controller) Controller->Ring("");
        RemoteSdp.clear();
        SetDisplayStatus(CALL_IDLE);
        if (Controller) {
            Controller->StopPlay();
            Controller->StopRec();
        }
        Unlink();
    }
    // These two run on every idle tick, so a window or display status left over from any path is
    // put back to idle.
    if (Environment.Host && Environment.Host->IsIncomingCallVisible())
        Environment.Host->CloseIncomingCall();
    // The display is set only when the controller shows something other than idle.
    if (Controller && Controller->GetState() != CALL_IDLE) SetDisplayStatus(CALL_IDLE);
}

void TCallControl::PlaceCall() {
    const std::string number = CallNumber;
    // The offer lists every configured payload.
    const std::string offer = BuildOffer(Payloads());
    CSession* session = nullptr;
    int32_t id = 0;
    {
        // Under the system lock no report of the new call can come before the line names it.
        std::unique_lock<std::recursive_mutex> system;
        // FSystemLock is null before InstallHandlers and after RemoveHandlers; the call is then
        // sent without it.
        if (FSystemLock) system = std::unique_lock(*FSystemLock);
        session = Signalling ? Signalling->SendCall(number, offer) : nullptr;
        if (session) {
            id = session->GetID();
            std::lock_guard guard(FLinkLock);
            // The line moves from kLineDialling to the new call's id, so the reports for that id
            // are taken as this call's.
            if (FLine == kLineDialling) FLine = id;
        }
    }
    // On failure everything returns to idle and the dialling line is freed, so another dial or an
    // incoming call can take the line.
    if (!session) {
        Monitor("send call to " + number + " failed");
        Log(0, "SendCall to " + number + " failed: " +
                   (Signalling ? Signalling->SignallingError() : std::string("no SIP interface")));
        FreeLine(kLineDialling);
        CallId = 0;
        SetCallStatus(CALL_IDLE);
        RemoteSdp.clear();
        LocalSdp.clear();
        CallNumber.clear();
        return;
    }
    Monitor("Calling " + number + "....");
    Log(id, "Calling number  " + number + "....");
    CallSession = session;
    CallId = id;
    LocalSdp = offer;
    // From here the tick waits for a progress, accepted or end report.
    SetCallStatus(CALL_CALLING);
}

void TCallControl::OfferIncomingCall() {
    // AutoAnswer comes from the incoming report; the call is accepted on its first tick, without
    // ringing.
    if (AutoAnswer) {
        Monitor(AcceptIncomingCall() ? "Accept OK" : "Accept failure");
        return;
    }
    // The status is set before SendRinging, so this runs once: the next tick sees ringing and
    // waits.
    SetCallStatus(CALL_RINGING);
    Monitor("Ringing");
    // A failed ringing message is only logged; the call still rings here.
    if (!Signalling || !Signalling->SendRinging(CallId))
        Log(CallId,
            "SendRinging failed: " + (Signalling ? Signalling->SignallingError() : std::string()));
    SetDisplayStatus(CALL_RINGING);
    if (Environment.Host)
        Environment.Host->ShowIncomingCall(kIncomingCaption, CallerName + " (" + CallNumber + ")");
}

// Counts ticks with no new recorded frame. Each change in the count restarts the countdown at
// kRecordLockTicks. With 24 ticks of 250 ms, six seconds of an unchanged count closes the call.
void TCallControl::CheckRecordLock() {
    if (!Controller) return;
    const int32_t frames = Controller->GetRecordedFrames();
    if (frames != RecordedFramesLast) {
        RecordedFramesLast = frames;
        RecordLockCountdown = kRecordLockTicks;
        return;
    }
    --RecordLockCountdown;
    Log(CallId,
        "Audio recording lock detected. Countdown counter: " + std::to_string(RecordLockCountdown));
    if (RecordLockCountdown > 0) return;
    Log(CallId, "Final lock. Closing call and resetting devices.");
    // The call is closed first, then the environment resets the devices.
    TerminateCall();
    std::function<void()> reset = Environment.RequestReset;
    if (reset) reset();
}

// ---------------------------------------------------------------- user actions

bool TCallControl::AcceptIncomingCall() {
    // step records how far the accept got, for the exception log.
    int32_t step = 0;
    try {
        // Only an offered call can be accepted; anything else returns false and changes nothing.
        if (FCallStatus != CALL_INCOMING && FCallStatus != CALL_RINGING) return false;
        step = 1;
        if (Controller) Controller->Ring("");
        step = 2;
        // Matches the remote offer against the configured payloads: Sdp goes to AcceptCall, and
        // Payload and Channels start the audio.
        const TSdpAnswer answer = Answer(RemoteSdp);
        LocalSdp = answer.Sdp;
        step = 3;
        // An empty answer (no common codec) makes the session refuse the offer.
        if (!Signalling || !Signalling->AcceptCall(CallId, LocalSdp)) {
            // Left offered, the caller would wait on a phone that no longer rings.
            Log(CallId, "AcceptCall failed: " +
                            (Signalling ? Signalling->SignallingError() : std::string()) +
                            ". Rejecting call");
            if (Signalling) Signalling->RejectCall(CallId, kRejectReason);
            // EndLocally frees the line and sets idle whatever RejectCall returned.
            EndLocally();
            return false;
        }
        step = 4;
        // The status is set before Link and StartAudio, so a failed start below goes through
        // TerminateCall's active branch and closes the call.
        SetCallStatus(CALL_ACTIVE);
        SetDisplayStatus(CALL_ACTIVE);
        // Link returns false without linking when the line no longer holds CallId, that is, when
        // the call's end was already reported.
        Link(CallSession, CallId);
        step = 5;
        // The accepting side plays with the answer's channel count; the outgoing and re-offer
        // paths use 1.
        if (StartAudio(answer.Payload, answer.Channels, kPlayTimeoutSeconds)) {
            Monitor("call accepted");
            Log(CallId, "Call accepted sent to " + CallNumber +
                            " - call status: " + StatusName(FCallStatus));
            return true;
        }
        step = 6;
        Log(CallId, "Audio start failure. Cannot accept call");
        // An audio failure closes the now active call and opens the sound settings for the user.
        TerminateCall();
        if (Environment.Host) Environment.Host->OpenSoundControlPanel();
        return false;
    } catch (...) {
        Log(CallId, "Exception. Log var: " + std::to_string(step));
        return false;
    }
}

bool TCallControl::TerminateCall() {
    try {
        // An offered call is rejected and a placed or active call is closed; idle, dial and
        // terminated have nothing to end and return false unchanged.
        switch (FCallStatus) {
            case CALL_INCOMING:
            case CALL_RINGING: {
                const bool result = Signalling && Signalling->RejectCall(CallId, kRejectReason);
                // Idle at once, without waiting for an end report. A later CallEnded for this id
                // finds idle and only frees the line, and the next tick still sees the previous
                // ringing status and cleans up.
                SetCallStatus(CALL_IDLE);
                SetDisplayStatus(CALL_IDLE);
                if (Controller) Controller->Ring("");
                Monitor("Rejecting incoming call");
                if (result) Monitor("Rejected");
                // FreeLine clears the line only while it still holds this call.
                FreeLine(CallId);
                return result;
            }
            case CALL_CALLING:
            case CALL_EARLY:
            case CALL_ACTIVE: {
                if (Controller) {
                    Controller->StopRec();
                    Controller->StopPlay();
                }
                SetDisplayStatus(CALL_IDLE);
                // Closing releases the session's reports, and the interface may free it.
                Unlink();
                const bool result = Signalling && Signalling->CloseCall(CallId);
                if (result)
                    Monitor("Call closed");
                else
                    Log(CallId, "CloseCall failed: " +
                                    (Signalling ? Signalling->SignallingError() : std::string()) +
                                    ". Call ended here");
                // The call is over here either way: a failed close must not leave a call
                // that nothing can end.
                SetCallStatus(CALL_IDLE);
                FreeLine(CallId);
                return result;
            }
            case CALL_IDLE:
            case CALL_DIAL:
            case CALL_TERMINATED:
                return false;
        }
        return false;
    } catch (...) {
        Log(CallId, "Exception");
        return false;
    }
}

void TCallControl::SendDtmf(int32_t digit) {
    try {
        // Digits outside 0 to kMaxDigit, or a missing controller, drop the request without a log.
        if (digit < 0 || digit > CTerminalController::kMaxDigit || !Controller) return;
        Controller->SendDigit(digit);
    } catch (...) {
        Log(CallId, "Exception on \"SendDtmf\"");
    }
}

void TCallControl::Dial(const std::string& number) {
    try {
        if (number.empty()) return;
        // IsRunning may be unset; then only a missing interface stops the dial.
        std::function<bool()> running = Environment.IsRunning;
        if (!Signalling || (running && !running())) {
            Monitor("Cannot call " + number + ": User Agent not running");
            return;
        }
        // The line is taken now rather than on the tick, so an incoming call that arrives before
        // the call is placed is refused as busy.
        if (!TakeLine(kLineDialling)) {
            Monitor("Cannot call " + number + ": a call is in progress");
            return;
        }
        // Called directly because this is the main thread; click-to-dial posts the same step.
        DialRequested(number, "Dial request - Number to call ");
    } catch (...) {
        Log(0, "Exception on \"Dial\"");
    }
}

bool TCallControl::IsIdleAndClean() const {
    // Also false while the last call waits for its clean-up tick, or while a SIP thread holds the
    // line for a queued call or dial request.
    if (FCallStatus != CALL_IDLE || NeedsCleanUp(PreviousCallStatus)) return false;
    std::lock_guard guard(FLinkLock);
    return FLine == kLineFree;
}

// ---------------------------------------------------------------- reports (SIP threads)

void TCallControl::ProcessIncomingCall(CSession* session, const std::string& number, bool& refuse,
                                       bool autoAnswer, const std::string& remoteSdp,
                                       const std::string& displayName) {
    // Starts as refused, so every early return and any exception refuse the call.
    refuse = true;
    if (!session) return;
    const int32_t id = session->GetID();
    bool taken = false;
    try {
        Log(id, "Incoming call from: " + number);
        std::string why;
        {
            // The checks and the taking of the line happen inside one lock, so two reports cannot
            // both take a free line.
            std::lock_guard guard(FLinkLock);
            if (!FCanAnswer)
                why = "no SIP interface";
            else if (!FLinkController)
                why = "no audio device";
            else if (FLine != kLineFree)
                why = "busy";
            else
                FLine = id;
        }
        if (!why.empty()) {
            Log(id, "Incoming call refused (busy here): " + why);
            return;
        }
        taken = true;
        // The fields belong to the main thread; the call waits in the inbox, behind the
        // reports of the previous call, and the tick that takes it cleans that call up first.
        if (!Post([=, this] {
                OfferArrived(session, id, number, autoAnswer, remoteSdp, displayName);
            })) {
            // With no inbox no tick would ever offer the call, so the line is given back and the
            // call refused.
            FreeLine(id);
            Log(id, "Incoming call refused (busy here): no inbox");
            return;
        }
        refuse = false;
    } catch (...) {
        // The line is freed only if this report took it.
        if (taken) FreeLine(id);
        refuse = true;
        Log(id, "Exception on \"ProcessIncomingCall\"");
    }
}

bool TCallControl::CanTakeClickToDial() const {
    std::lock_guard guard(FLinkLock);
    // True only when a signalling interface is set and neither a call nor a dial request holds the
    // line.
    return FCanAnswer && FLine == kLineFree;
}

void TCallControl::ProcessClickToDial(const std::string& number) {
    try {
        if (number.empty()) {
            Log(0, "Click to dial ignored: no number to call");
            return;
        }
        // The line is taken on the SIP thread, so an incoming call that comes before the posted
        // step runs is refused as busy.
        if (!TakeLine(kLineDialling)) {
            Log(0, "Click to dial ignored: a call is in progress");
            return;
        }
        // If the post fails nothing would ever place the call, so the dialling line is freed.
        if (!Post([=, this] { DialRequested(number, "Click to dial event - Number to call "); }))
            FreeLine(kLineDialling);
    } catch (...) {
        FreeLine(kLineDialling);
        Log(0, "Exception on \"ProcessClickToDial\"");
    }
}

void TCallControl::ProcessCallProgress(CSession* session, const std::string& sdp) {
    if (!session) return;
    const int32_t id = session->GetID();
    // Only posted; ProgressArrived checks the id against CallId on the main thread.
    Post([=, this] { ProgressArrived(session, id, sdp); });
}

void TCallControl::ProcessCallAccepted(CSession* session, const std::string& sdp) {
    if (!session) return;
    const int32_t id = session->GetID();
    Post([=, this] { AcceptedArrived(session, id, sdp); });
}

void TCallControl::ProcessCallRejected(CSession* session, uint8_t) {
    if (!session) return;
    const int32_t id = session->GetID();
    // Unlinking and freeing happen here, before the interface may free the session; the field
    // changes wait for the inbox.
    UnlinkIfLinked(session);
    FreeLine(id);
    Post([=, this] { CallEnded(id, true); });
}

void TCallControl::ProcessCallDisconnected(CSession* session) {
    if (!session) return;
    const int32_t id = session->GetID();
    UnlinkIfLinked(session);
    FreeLine(id);
    Post([=, this] { CallEnded(id, false); });
}

void TCallControl::ProcessMediaChange(CSession* session, const std::string& sdp) {
    if (!session) return;
    const int32_t id = session->GetID();
    // Posted without the session: MediaChangeArrived works from the id and never links.
    Post([=, this] { MediaChangeArrived(id, sdp); });
}

// ---------------------------------------------------------------- reports (main thread)

void TCallControl::OfferArrived(CSession* session, int32_t id, const std::string& number,
                                bool autoAnswer, const std::string& remoteSdp,
                                const std::string& displayName) {
    try {
        if (!LineIs(id)) return;  // the caller gave up before the tick came
        std::function<bool()> running = Environment.IsRunning;
        if (running && !running()) {
            // The refuse flag was already answered false, so an offer that can no longer be taken
            // is rejected here.
            RefuseQueuedOffer(id, "User Agent not running");
            return;
        }
        // Any status but idle means another call still holds the fields.
        if (FCallStatus != CALL_IDLE) {
            RefuseQueuedOffer(id, "busy");
            return;
        }
        // The previous call's clean-up runs now and Previous is reset, so no later tick's clean-up
        // wipes this call's fields, window or display.
        if (NeedsCleanUp(PreviousCallStatus)) CleanUpEndedCall();
        PreviousCallStatus = CALL_IDLE;
        CallId = id;
        SetCallStatus(CALL_INCOMING);
        CallNumber = number;
        RemoteSdp = remoteSdp;
        LocalSdp.clear();
        CallerName = displayName;
        CallSession = session;
        AutoAnswer = autoAnswer;
        // The offer's telephone-event payload goes to the controller for DTMF.
        PassTelephoneEvent(remoteSdp);
    } catch (...) {
        Log(id, "Exception on \"ProcessIncomingCall\"");
    }
}

// Only for offers already admitted, whose line holds this id; FreeLine checks the id.
void TCallControl::RefuseQueuedOffer(int32_t id, const std::string& why) {
    Log(id, "Incoming call refused (busy here): " + why);
    if (Signalling) Signalling->RejectCall(id, kRejectReason);
    FreeLine(id);
}

void TCallControl::DialRequested(const std::string& number, const char* origin) {
    try {
        // Does nothing once the line no longer holds the dial request, for example after
        // RemoveHandlers freed it.
        if (!LineIs(kLineDialling)) return;
        // A call already in the fields drops the request and gives the line back.
        if (FCallStatus != CALL_IDLE) {
            FreeLine(kLineDialling);
            return;
        }
        if (NeedsCleanUp(PreviousCallStatus)) CleanUpEndedCall();
        PreviousCallStatus = CALL_IDLE;
        // CallId stays 0 until PlaceCall gets the new session's id, and CallEnded ignores id 0.
        CallId = 0;
        // The next tick sees CALL_DIAL and places the call.
        SetCallStatus(CALL_DIAL);
        CallNumber = number;
        RemoteSdp.clear();
        LocalSdp.clear();
        CallSession = nullptr;
        Log(0, origin + number);
        Monitor(origin + number);
    } catch (...) {
        FreeLine(kLineDialling);
        Log(0, "Exception on \"ProcessClickToDial\"");
    }
}

void TCallControl::ProgressArrived(CSession* session, int32_t id, const std::string& sdp) {
    try {
        // Reports for another call, or those arriving after the call was answered or ended, are
        // dropped.
        if (id != CallId || !IsOutgoingPhase(FCallStatus)) return;
        Monitor("Call progress");
        Log(id, "Call progress received from " + CallNumber +
                    " - call status: " + StatusName(FCallStatus));
        RemoteSdp = sdp;
        SetCallStatus(CALL_EARLY);
        SetDisplayStatus(CALL_EARLY);
        PassTelephoneEvent(sdp);
        // Progress without SDP has no early media, so the controller plays its free tone locally.
        if (sdp.empty()) {
            if (Controller) Controller->PlayFreeTone();
            return;
        }
        // Early media: the answer only tells which codec the far end chose.
        const TSdpAnswer answer = Answer(sdp);
        if (!answer.Error.empty()) {
            Log(id, "Early media not played: " + answer.Error);
            return;
        }
        // Link is skipped when the line no longer holds id, that is, when the end was already
        // reported.
        Link(session, id);
        // The result is not checked: early media that fails to start leaves the call in progress.
        StartAudio(answer.Payload, 1, kPlayTimeoutSeconds);
    } catch (...) {
        Log(id, "Exception");
    }
}

void TCallControl::AcceptedArrived(CSession* session, int32_t id, const std::string& sdp) {
    try {
        // A second accepted report for the same call, arriving once it is active, fails the phase
        // check.
        if (id != CallId || !IsOutgoingPhase(FCallStatus)) return;
        Monitor("Call accepted");
        Log(id, "Call progress received from " + CallNumber +
                    " - call status: " + StatusName(FCallStatus));
        RemoteSdp = sdp;
        SetCallStatus(CALL_ACTIVE);
        SetDisplayStatus(CALL_ACTIVE);
        PassTelephoneEvent(sdp);
        const TSdpAnswer answer = Answer(sdp);
        // An answer error leaves the call active with no audio started.
        if (!answer.Error.empty()) {
            Log(id, "Call audio not started: " + answer.Error);
            return;
        }
        Link(session, id);
        StartAudio(answer.Payload, 1, kPlayTimeoutSeconds);
    } catch (...) {
        Log(id, "Exception");
    }
}

void TCallControl::CallEnded(int32_t id, bool rejected) {
    try {
        // Id 0 never names a placed call, and a different id is a late report for an earlier call.
        if (id == 0 || id != CallId) return;
        // The SIP thread already freed the line; FreeLine clears it only while it holds id, so a
        // newer call's line is kept.
        FreeLine(id);
        const std::string from = CallNumber + " - call status: " + StatusName(FCallStatus);
        if (IsOutgoingPhase(FCallStatus)) {
            // Never answered: nothing rang or showed, so it is cleaned up at once.
            Monitor(rejected ? "Call rejected" : "Call disconnected");
            Log(id, (rejected ? "Call reject received from " : "Call disconnect received from ") +
                        from);
            RemoteSdp.clear();
            SetCallStatus(CALL_IDLE);
            SetDisplayStatus(CALL_IDLE);
            Unlink();
            if (Controller) {
                Controller->StopPlay();
                Controller->StopRec();
            }
        } else if (NeedsCleanUp(FCallStatus)) {
            // Incoming, ringing or active: only the status is set here. When a caller hangs up
            // while ringing, for example, the next tick sees the previous status ringing and stops
            // the ring and the window.
            Monitor(rejected ? "Call rejected" : "Call disconnected");
            Log(id, (rejected ? "Call reject received from " : "Call disconnect received from ") +
                        from);
            SetCallStatus(CALL_IDLE);  // the next tick cleans up
        }
    } catch (...) {
        Log(id, "Exception");
    }
}

void TCallControl::MediaChangeArrived(int32_t id, const std::string& sdp) {
    try {
        // Only re-offers for the current active call are handled.
        if (id != CallId || FCallStatus != CALL_ACTIVE) return;
        PassTelephoneEvent(sdp);
        RemoteSdp = sdp;
        const TSdpAnswer answer = Answer(sdp);
        if (answer.Error.empty()) {
            // A held answer, with Held equal to kHeldFlag, plays with a 7200 s timeout (two hours)
            // instead of 60 s.
            StartAudio(answer.Payload, 1,
                       answer.Held == kHeldFlag ? kHeldPlayTimeoutSeconds : kPlayTimeoutSeconds);
            Log(id, "New media codec: " + std::to_string(answer.Payload) +
                        " mediaType:" + std::to_string(answer.Held));
        } else {
            Log(id, "New media refused: " + answer.Error);
        }
        // The answer is sent even after an error, and an empty Sdp then refuses only this offer.
        if (Signalling && !Signalling->AcceptMediaChange(id, answer.Sdp))
            Log(id, "AcceptReInvite failed: " + Signalling->SignallingError());
    } catch (...) {
        Log(id, "Exception");
    }
}

// ---------------------------------------------------------------- helpers

void TCallControl::SetCallStatus(uint8_t status) {
    // Each active call watches its own recording from a fresh countdown.
    if (status == CALL_ACTIVE && FCallStatus != CALL_ACTIVE) {
        // -1 is set so that the call's first tick takes a fresh frame count and restarts the
        // countdown instead of counting down, unless the controller itself reports -1.
        RecordLockCountdown = kRecordLockTicks;
        RecordedFramesLast = -1;
    }
    FCallStatus = static_cast<TCallStatus>(status);
}

void TCallControl::SetDisplayStatus(uint8_t status) {
    if (Controller) Controller->SetState(status);
}

// Ring, capture and playback stop first, then the display, the link and the line. FreeLine uses
// CallId, so it frees the line only while it holds this call.
void TCallControl::EndLocally() {
    if (Controller) {
        Controller->Ring("");
        Controller->StopRec();
        Controller->StopPlay();
    }
    SetDisplayStatus(CALL_IDLE);
    Unlink();
    // Freed before the status is cleared, while CallId still names the call.
    FreeLine(CallId);
    SetCallStatus(CALL_IDLE);
}

std::vector<int32_t> TCallControl::Payloads() const {
    // Payload numbers in codec order; codecs with payloads 8 and 0 give {8, 0}.
    std::vector<int32_t> payloads;
    payloads.reserve(Codecs.size());
    for (const TMediaCodec& codec : Codecs)
        payloads.push_back(codec.Payload);
    return payloads;
}

TSdpAnswer TCallControl::Answer(const std::string& remoteSdp) const {
    return BuildAnswer(remoteSdp, Payloads(), UseLocalCodec);
}

// Because of &&, capture is not tried when playback fails.
bool TCallControl::StartAudio(int32_t payload, int32_t channels, int32_t timeoutSeconds) {
    if (!Controller) return false;
    return Controller->StartPlay(payload, channels, timeoutSeconds) &&
           Controller->StartRec(payload);
}

void TCallControl::PassTelephoneEvent(const std::string& sdp) {
    // -1 reaches the controller when the SDP has no telephone-event.
    if (Controller) Controller->SetTelephoneEventType(TelephoneEventPayload(sdp));
}

// Names for the log; any value outside the enum gives "Unknown".
std::string TCallControl::StatusName(uint8_t status) {
    switch (status) {
        case CALL_IDLE:
            return "idle";
        case CALL_CALLING:
            return "calling";
        case CALL_EARLY:
            return "early";
        case CALL_INCOMING:
            return "incoming";
        case CALL_RINGING:
            return "ringing";
        case CALL_ACTIVE:
            return "active";
        case CALL_TERMINATED:
            return "terminated";
        default:
            return "Unknown";
    }
}

int32_t TCallControl::TelephoneEventPayload(const std::string& sdp) {
    // Only the first "telephone-event" counts. For "a=rtpmap:101 telephone-event/8000", the last
    // ':' before it follows rtpmap, the text between is "101 ", trimmed to "101", giving 101.
    const size_t at = sdp.find("telephone-event");
    if (at == std::string::npos) return -1;
    const size_t colon = sdp.rfind(':', at);
    // With no colon before the match, the number is taken from the start of the SDP.
    const size_t start = colon == std::string::npos ? 0 : colon + 1;
    const std::string text = Trimmed(sdp.substr(start, at - start));
    int32_t payload = -1;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, payload);
    // Anything but a whole number there, such as "", "abc" or "10x", gives -1.
    if (text.empty() || error != std::errc() || stop != end) return -1;
    return payload;
}

// ---------------------------------------------------------------- the line and the link

bool TCallControl::TakeLine(int32_t id) {
    std::lock_guard guard(FLinkLock);
    // A held line is never taken over, whether it holds a call id or a dial request.
    if (FLine != kLineFree) return false;
    FLine = id;
    return true;
}

void TCallControl::FreeLine(int32_t id) {
    std::lock_guard guard(FLinkLock);
    // A late free for an earlier call leaves a newer call's line held.
    if (FLine == id) FLine = kLineFree;
}

bool TCallControl::LineIs(int32_t id) {
    std::lock_guard guard(FLinkLock);
    return FLine == id;
}

bool TCallControl::Link(CSession* session, int32_t id) {
    std::lock_guard guard(FLinkLock);
    // A line that no longer holds the call means its end was reported: the session may be
    // gone.
    if (!session || !FLinkController || FLine != id) return false;
    // Already linked to this session: nothing changes, so progress followed by accepted for the
    // same call links once.
    if (FLinked == session) return true;
    // Any other linked session is unlinked first, so at most one session is linked.
    Unlink();
    // The controller keeps the link too, so that it unlinks itself before it is freed.
    FLinkController->LinkSession(session);
    FLinked = session;
    return true;
}

void TCallControl::Unlink() {
    std::lock_guard guard(FLinkLock);
    if (!FLinked) return;
    // The send target first and outside the media lock: the packetiser holds the
    // controller's send lock while it sends, and sending takes the media lock.
    if (FLinkController) FLinkController->UnlinkSession(FLinked);
    // Only invite sessions have a media lock; OnData is cleared while holding it, and other
    // sessions are cleared without one.
    auto* invite = dynamic_cast<CSipInviteSession*>(FLinked);
    std::unique_lock<std::recursive_mutex> media;
    if (invite) media = std::unique_lock(invite->GetMediaLock());
    FLinked->OnData = nullptr;
    FLinked = nullptr;
}

void TCallControl::UnlinkIfLinked(CSession* session) {
    // FLinkLock is recursive, so Unlink can take it again inside this lock, as it also does in
    // SetController and Link.
    std::lock_guard guard(FLinkLock);
    if (FLinked == session) Unlink();
}

// ---------------------------------------------------------------- environment

bool TCallControl::Post(std::function<void()> action) {
    std::function<void(std::function<void()>)> post = Environment.Post;
    // Returns false with no inbox; callers then free the line or refuse the call.
    if (!post) return false;
    post(std::move(action));
    return true;
}

void TCallControl::Monitor(const std::string& line) {
    // Without a monitor or log callback the line is dropped.
    std::function<void(const std::string&)> monitor = Environment.Monitor;
    if (monitor) monitor(line);
}

void TCallControl::Log(int32_t id, const std::string& line) {
    std::function<void(int32_t, const std::string&)> log = Environment.Log;
    if (log) log(id, line);
}
