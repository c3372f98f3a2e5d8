/*
 * Runs SIP call events and text commands on one worker thread, one at a time. The interface
 * handlers set up in the constructor read the session's id on the event thread and post an action;
 * Run carries out the queued actions in order, so the call state (State, CallId, Call,
 * MediaStarted) changes on the worker. Unlink is the exception: it runs in the reject and
 * disconnect handlers themselves, so a session about to be freed is detached at once. Commands
 * come from standard input (ReadCommands) or from Command and go through the same queue. LoggedIn
 * must run before any media can start, because it creates the audio controller; media is tied to a
 * session through OnData, under the interface lock and the session's media lock.
 */
#include "T_CallDriver.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "C_CuffiaMinkiaController.h"
#include "C_Factory.h"
#include "C_RtpPortBroker.h"
#include "C_SipInviteSession.h"
#include "C_SystemMessage.h"
#include "C_UASIPInterface.h"

namespace {

// Play timeout for ordinary calls; the longer one below is used only when a media change's answer
// has Held equal to 3.
constexpr int32_t kPlayTimeoutSeconds = 60;
constexpr int32_t kHeldPlayTimeoutSeconds = 7200;
// Passed to RejectCall and repeated in the CALL_REJECTED line that Hangup prints.
constexpr uint8_t kRejectReason = 3;

// Splits on commas and keeps items whose first character is a digit; atoi reads their leading
// digits. For example, "0,8,abc,9x" gives {0, 8, 9}. An item with a leading space is dropped, and
// an empty list gives no payloads.
std::vector<int32_t> ParseCodecs(const std::string& list) {
    std::vector<int32_t> payloads;
    std::stringstream split(list);
    for (std::string item; std::getline(split, item, ',');)
        if (!item.empty() && std::isdigit(static_cast<unsigned char>(item[0])))
            payloads.push_back(std::atoi(item.c_str()));
    return payloads;
}

}  // namespace

TCallDriver::TCallDriver(CUASIPInterface& sip, std::string preferredCodecs, bool useLocalCodec,
                         TPrint print)
    : Sip(sip),
      Preferred(ParseCodecs(preferredCodecs)),
      UseLocalCodec(useLocalCodec),
      Print(std::move(print)) {
    // Handlers go in before the worker starts; an event raised in between only queues its action,
    // which the worker runs once it is up.
    InstallHandlers();
    Worker = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TCallDriver::~TCallDriver() {
    // Assigning an empty jthread stops and joins the reader, so no command is posted after this
    // point.
    Reader = {};
    {
        // The interface raises its events under this lock. A call still linked is
        // unlinked before the controller goes.
        std::lock_guard guard(Sip.GetLock());
        // Cleared under the lock so no handler can post to a queue that is about to stop.
        Sip.OnIncomingCall = nullptr;
        Sip.OnCallProgress = nullptr;
        Sip.OnCallAccepted = nullptr;
        Sip.OnCallRejected = nullptr;
        Sip.OnCallDisconnected = nullptr;
        Sip.OnCallMediaChange = nullptr;
        if (auto* invite = dynamic_cast<CSipInviteSession*>(Sip.CallSession))
            invite->OnReInviteResult = nullptr;
        if (Sip.CallSession) Unlink(Sip.CallSession);
    }
    // The last action stops the media; the worker ends once the queue is empty.
    Post([this] { StopMedia(); });
    Worker.request_stop();
    // Joins the worker; only after that can the controller go, because actions use it.
    Worker = {};
    // Audio is cleared before the controller is destroyed, since Unlink reads it without the
    // queue.
    Audio = nullptr;
    Controller.reset();
}

// Maps the static payload numbers listed here to names; any other number comes back as its decimal
// text, e.g. 101 gives "101".
std::string TCallDriver::CodecName(int32_t payload) {
    switch (payload) {
        case 0:
            return "PCMU";
        case 8:
            return "PCMA";
        case 9:
            return "G722";
        case 18:
            return "G729";
        case 117:
            return "L16";
        default:
            return std::to_string(payload);
    }
}

// ---------------------------------------------------------------- the thread

void TCallDriver::Post(std::function<void()> action) {
    {
        std::lock_guard guard(QueueLock);
        Queue.push_back(std::move(action));
    }
    // Notified after the lock is released, so the woken worker does not block on it at once.
    QueueChanged.notify_one();
}

void TCallDriver::Run(std::stop_token stop) {
    for (;;) {
        std::function<void()> action;
        {
            std::unique_lock guard(QueueLock);
            // Wakes when an action arrives or a stop is requested; it returns the predicate's
            // value, so a stop with work still queued carries on.
            QueueChanged.wait(guard, stop, [this] { return !Queue.empty(); });
            if (Queue.empty()) return;  // stopped with nothing left to do
            action = std::move(Queue.front());
            Queue.pop_front();
        }
        // Runs outside the lock, so handlers and commands can post while an action is in progress.
        action();
    }
}

void TCallDriver::ReadCommands() {
    // Replacing an earlier reader stops and joins it first.
    Reader = std::jthread([this](std::stop_token stop) { ReadInput(stop); });
}

// Polls so that the thread can be stopped while no line comes.
void TCallDriver::ReadInput(std::stop_token stop) {
    std::string pending;
    while (!stop.stop_requested()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // The 100 ms timeout lets the stop request be seen; poll errors are retried the same way.
        if (::poll(&input, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        // End of input ends only the reader; the worker and any running call continue.
        if (got <= 0) return;  // end of input: no more commands
        pending.append(buffer, static_cast<size_t>(got));
        // Only complete lines are executed, and a partial line waits in pending. For example,
        // "DIAL 202\r\nACC" runs "DIAL 202" and keeps "ACC"; the '\r' is removed so lines ending
        // in CRLF work.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) Command(line);
        }
    }
}

void TCallDriver::Command(const std::string& line) {
    Post([this, line] { Execute(line); });
}

void TCallDriver::LoggedIn() {
    Post([this] {
        // Set even when Init fails, so later logins do not retry; without a controller calls go on
        // with no media and DTMF fails.
        if (ControllerTried) return;
        ControllerTried = true;
        auto controller = std::make_unique<CCuffiaMinkiaController>();
        controller->SetDevices(CCuffiaMinkiaController::kDefaultAudio,
                               CCuffiaMinkiaController::kDefaultAudio, {});
        if (!controller->Init(false)) {
            Print("AUDIO_INIT result=0 (calls go on without sound)");
            return;
        }
        Controller = std::move(controller);
        // Raw pointer read by Unlink on event threads, which must not touch the unique_ptr.
        Audio = Controller.get();
        Print("AUDIO_INIT result=1 play=" + Controller->GetPlayDeviceName() +
              " rec=" + Controller->GetRecDeviceName());
    });
}

// ---------------------------------------------------------------- events

void TCallDriver::InstallHandlers() {
    Sip.OnIncomingCall = [this](CSession* session, const std::string& number, bool& refuse,
                                bool autoAnswer, const std::string& sdp, const std::string& name) {
        // Every incoming call is accepted for handling; ringing or answering is decided on the
        // worker.
        refuse = false;
        // The id is taken now; the worker compares it with CallId, so an event from a call that
        // has since been replaced is ignored.
        const int32_t id = session->GetID();
        Post([=, this] { Incoming(session, id, number, name, autoAnswer, sdp); });
    };
    Sip.OnCallProgress = [this](CSession* session, const std::string& sdp) {
        const int32_t id = session->GetID();
        Post([=, this] { Progress(session, id, sdp); });
    };
    Sip.OnCallAccepted = [this](CSession* session, const std::string& sdp) {
        const int32_t id = session->GetID();
        Post([=, this] { Accepted(session, id, sdp); });
    };
    Sip.OnCallMediaChange = [this](CSession* session, const std::string& sdp) {
        const int32_t id = session->GetID();
        Post([=, this] { MediaChange(session, id, sdp); });
    };
    Sip.OnCallRejected = [this](CSession* session, uint8_t code) {
        // Unlinked here and not on the worker: after this event the session may be freed, so its
        // OnData and statistics are handled while it still exists.
        const std::string statistics = Unlink(session);
        const int32_t id = session->GetID();
        Post([=, this] { Ended(id, "CALL_REJECTED code=" + std::to_string(code), statistics); });
    };
    Sip.OnCallDisconnected = [this](CSession* session) {
        const std::string statistics = Unlink(session);
        const int32_t id = session->GetID();
        Post([=, this] { Ended(id, "CALL_DISCONNECTED", statistics); });
    };
}

void TCallDriver::Incoming(CSession* session, int32_t id, const std::string& number,
                           const std::string& name, bool autoAnswer, const std::string& sdp) {
    Print("CALL_INCOMING from=" + number + " name=" + name + " auto=" + std::to_string(autoAnswer));
    // Any media of an earlier call is stopped before this call takes over CallId and Call.
    StopMedia();
    State = TState::Incoming;
    CallId = id;
    Call = session;
    AutoAnswer = autoAnswer;
    RemoteSdp = sdp;
    if (Controller) Controller->SetTelephoneEventType(TelephoneEventPayload(sdp));
    // Accept sees State already Incoming, so an auto-answered call is answered without ringing.
    if (autoAnswer) {
        Accept();
        return;
    }
    const bool result = Sip.SendRinging(id);
    Print("RINGING_CALL result=" + std::to_string(result) +
          " error=" + (result ? std::string() : Sip.GetLastError()));
}

void TCallDriver::Progress(CSession* session, int32_t id, const std::string& sdp) {
    // Progress counts only for the call being dialled; once it is accepted, later progress is
    // dropped.
    if (id != CallId || State != TState::Calling) return;
    Print("CALL_PROGRESS sdp=" + std::to_string(!sdp.empty()));
    // Only the first progress that carries SDP starts early media; an empty SDP just prints.
    if (sdp.empty() || MediaStarted) return;
    // Early media: the codec the far end chose, found as an answer would find it.
    const TSdpAnswer answer = Answer(sdp);
    if (answer.Error.empty()) StartMedia(session, answer, kPlayTimeoutSeconds);
}

void TCallDriver::Accepted(CSession* session, int32_t id, const std::string& sdp) {
    if (id != CallId || State != TState::Calling) return;
    State = TState::Active;
    const TSdpAnswer answer = Answer(sdp);
    Print("CALL_ACCEPTED codec=" + (answer.Error.empty() ? CodecName(answer.Payload) : "none"));
    // If early media is already running, it is kept and not restarted.
    if (answer.Error.empty() && !MediaStarted) StartMedia(session, answer, kPlayTimeoutSeconds);
}

void TCallDriver::MediaChange(CSession* session, int32_t id, const std::string& sdp) {
    if (id != CallId || State != TState::Active) return;
    const TSdpAnswer answer = Answer(sdp);
    Print("CALL_MEDIA_CHANGE codec=" + CodecName(answer.Payload) +
          " held=" + std::to_string(answer.Held));
    RemoteSdp = sdp;
    if (Controller) Controller->SetTelephoneEventType(TelephoneEventPayload(sdp));
    // The answer goes first: the peer waits for it, while restarting the sound devices
    // may take a while.
    {
        CSystemMessage message;
        message.SetParam("party_sdp", answer.Sdp);
        std::lock_guard guard(Sip.GetLock());
        // If the session is no longer the interface's call, its end is already handled: neither
        // the re-INVITE answer nor the media restart happens.
        if (Sip.CallSession != session) return;
        if (auto* invite = dynamic_cast<CSipInviteSession*>(session))
            if (!invite->AcceptReInvite(&message))
                Print("REINVITE_ACCEPT result=0 error=" + invite->GetLastError());
    }
    if (answer.Error.empty())
        StartMedia(session, answer,
                   answer.Held == 3 ? kHeldPlayTimeoutSeconds : kPlayTimeoutSeconds);
}

void TCallDriver::Ended(int32_t id, const std::string& line, const std::string& statistics) {
    // The end of a call other than the current one, e.g. one replaced by a newer incoming call, is
    // ignored.
    if (id != CallId) return;
    StopMedia();
    Print(line);
    if (!statistics.empty()) Print(statistics);
    State = TState::Idle;
    CallId = 0;
    Call = nullptr;
}

// ---------------------------------------------------------------- commands

void TCallDriver::Execute(const std::string& line) {
    std::istringstream words(line);
    std::string verb, argument;
    // Only the first two words count, and verbs match case by case. For example, "DIAL 202 x"
    // dials "202", while "dial 202" is reported as an error.
    words >> verb >> argument;
    if (verb == "DIAL") return Dial(argument);
    if (verb == "ACCEPT") return Accept();
    if (verb == "REJECT") return Hangup(true);
    if (verb == "HANGUP") return Hangup(false);
    if (verb == "DTMF") return Dtmf(argument);
    if (verb == "REINVITE") return ReInvite();
    if (verb == "PORTS") return Ports();
    Print("ERROR command: " + line);
}

void TCallDriver::Dial(const std::string& number) {
    if (State != TState::Idle || number.empty()) {
        Print("DIAL_CALL result=0 error=busy or no number");
        return;
    }
    CSession* session = Sip.SendCall(number, BuildOffer(Preferred));
    Print("DIAL_CALL result=" + std::to_string(session != nullptr) +
          " error=" + (session ? std::string() : Sip.GetLastError()));
    if (!session) return;
    State = TState::Calling;
    CallId = session->GetID();
    Call = session;
    // An outgoing call's SDP comes with its progress or accept event, not from here.
    RemoteSdp.clear();
}

void TCallDriver::Accept() {
    if (State != TState::Incoming) {
        Print("ACCEPT_CALL result=0 error=no incoming call");
        return;
    }
    const TSdpAnswer answer = Answer(RemoteSdp);
    // Without a common codec the empty answer makes the session refuse the call (488).
    const bool result = Sip.AcceptCall(CallId, answer.Sdp);
    Print("ACCEPT_CALL result=" + std::to_string(result) +
          " error=" + (result ? answer.Error : Sip.GetLastError()));
    if (!result || !answer.Error.empty()) return;
    State = TState::Active;
    Print("CALL_ACCEPTED codec=" + CodecName(answer.Payload));
    StartMedia(Call, answer, kPlayTimeoutSeconds);
}

void TCallDriver::Hangup(bool reject) {
    bool result = false;
    if (State == TState::Incoming) {
        // Reached for both REJECT and HANGUP while a call is ringing; REJECT during an active call
        // fits neither branch and reports result=0.
        result = Sip.RejectCall(CallId, kRejectReason);
        // The session's disconnect event does not come after a rejection of our own.
        if (result) Ended(CallId, "CALL_REJECTED code=" + std::to_string(kRejectReason), "");
    } else if (!reject && State != TState::Idle) {
        // Closing releases the session's events: no disconnect event follows, so the
        // session is unlinked and its statistics read here.
        std::string statistics;
        {
            std::lock_guard guard(Sip.GetLock());
            // Unlinked only if the session is still current; otherwise its disconnect handler has
            // already done it.
            if (Sip.CallSession == Call) statistics = Unlink(Call);
        }
        // Media stops before the session closes, so no frame is sent to a closed session.
        StopMedia();
        result = Sip.CloseCall(CallId);
        if (result) Ended(CallId, "CALL_CLOSED", statistics);
    }
    Print(std::string(reject ? "REJECT_CALL" : "HANGUP_CALL") + " result=" +
          std::to_string(result) + " error=" + (result ? std::string() : Sip.GetLastError()));
}

void TCallDriver::Dtmf(const std::string& digit) {
    // Maps "0" to "9" to 0 to 9, "*" to 10 and "#" to 11; anything else, including several digits,
    // fails.
    int32_t value = -1;
    if (digit.size() == 1 && std::isdigit(static_cast<unsigned char>(digit[0])))
        value = digit[0] - '0';
    else if (digit == "*")
        value = 10;
    else if (digit == "#")
        value = 11;
    if (value < 0 || !Controller || State != TState::Active) {
        Print("DTMF_CALL result=0");
        return;
    }
    Controller->SendDigit(value);
    Print("DTMF_CALL result=1");
}

// Offers the call's media again (a new SDP version); the peer's final answer is printed
// as REINVITE_RESULT code= (1 accepted, 4 timed out, 5 refused).
void TCallDriver::ReInvite() {
    if (State != TState::Active) {
        Print("REINVITE_CALL result=0 error=no active call");
        return;
    }
    CSystemMessage params;
    params.SetParam("party_sdp", BuildOffer(Preferred));
    bool result = false;
    std::string error = "the call has ended";
    {
        std::lock_guard guard(Sip.GetLock());
        // The session is used only while it is still the interface's call, because an ended one
        // may already be freed.
        auto* invite = Sip.CallSession == Call ? dynamic_cast<CSipInviteSession*>(Call) : nullptr;
        if (invite) {
            // The handler captures a copy of Print and none of the driver's state; the destructor
            // clears it.
            invite->OnReInviteResult = [print = Print](CSipInviteSession*, uint8_t code,
                                                       CSystemMessage*) {
                print("REINVITE_RESULT code=" + std::to_string(code));
            };
            result = invite->SendReInvite(&params);
            error = result ? std::string() : invite->GetLastError();
        }
    }
    Print("REINVITE_CALL result=" + std::to_string(result) + " error=" + error);
}

// The RTP ports the process holds: none once every call has given its ports back.
void TCallDriver::Ports() {
    // Without a factory or broker, "none" is printed instead of a count.
    CFactory* factory = Factory();
    CRtpPortBroker* broker = factory ? factory->GetRtpPortBroker() : nullptr;
    Print("PORTS in_use=" + (broker ? std::to_string(broker->GetPortsInUse()) : "none"));
}

// ---------------------------------------------------------------- media

TSdpAnswer TCallDriver::Answer(const std::string& remoteSdp) const {
    // Every answer uses the same preferred list and local-codec choice set at construction.
    return BuildAnswer(remoteSdp, Preferred, UseLocalCodec);
}

// The number before the first "telephone-event", back to its ":"; -1 without one.
int32_t TCallDriver::TelephoneEventPayload(const std::string& sdp) {
    // Example: "a=rtpmap:101 telephone-event/8000" finds the colon before "101" and returns 101;
    // text between them that is not a number gives -1.
    const size_t at = sdp.find("telephone-event");
    if (at == std::string::npos) return -1;
    const size_t colon = sdp.rfind(':', at);
    if (colon == std::string::npos) return -1;
    std::istringstream number(sdp.substr(colon + 1, at - colon - 1));
    int32_t payload = -1;
    return number >> payload ? payload : -1;
}

bool TCallDriver::StartMedia(CSession* session, const TSdpAnswer& answer, int32_t timeoutSeconds) {
    // Without a controller nothing starts and MediaStarted keeps its value.
    if (!Controller) return false;
    // The state depends on whether this is early media (Calling) or an accepted call (Active).
    Controller->SetState(State == TState::Active ? CTerminalController::CALL_ACTIVE
                                                 : CTerminalController::CALL_EARLY);
    if (!Controller->StartPlay(answer.Payload, answer.Channels, timeoutSeconds) ||
        !Controller->StartRec(answer.Payload)) {
        Print("AUDIO_START result=0");
        return false;
    }
    // The session is linked only while it is still the interface's call: once its end
    // was handled it may be freed.
    bool linked = false;
    {
        std::lock_guard guard(Sip.GetLock());
        // The id check matters as well as the pointer: a freed session's address could be reused
        // by a newer call.
        if (Sip.CallSession == session && session->GetID() == CallId) {
            Controller->SetSendTarget(session);
            auto* invite = dynamic_cast<CSipInviteSession*>(session);
            CCuffiaMinkiaController* controller = Controller.get();
            // The media lock is held while OnData is replaced, so frame delivery never sees it
            // half set; a session that is not an invite session gets an empty lock.
            std::unique_lock media = invite ? std::unique_lock(invite->GetMediaLock())
                                            : std::unique_lock<std::recursive_mutex>();
            session->OnData = [controller](CSession* from, const uint8_t* data,
                                           const TMediaDescriptor& descriptor) {
                controller->PlayFrame(from, data, descriptor);
            };
            linked = true;
        }
    }
    MediaStarted = linked;
    // The devices were opened before the session check, so they are closed again if the call went
    // away in the meantime.
    if (!linked) {
        Controller->StopRec();
        Controller->StopPlay();
    }
    Print("AUDIO_START result=" + std::to_string(linked) + " payload=" +
          std::to_string(answer.Payload) + " channels=" + std::to_string(answer.Channels));
    return linked;
}

void TCallDriver::StopMedia() {
    // Does nothing unless media was started, so the many calls to it on ending and on new calls
    // are harmless.
    if (!Controller || !MediaStarted) return;
    MediaStarted = false;
    // The send target is cleared before the devices stop, so no more frames go to the session.
    Controller->SetSendTarget(static_cast<CSession*>(nullptr));
    Controller->StopRec();
    Controller->StopPlay();
    Controller->SetState(CTerminalController::CALL_IDLE);
}

std::string TCallDriver::Unlink(CSession* session) {
    // The send target first and outside the media lock: the packetiser holds the
    // controller's lock while it sends, and sending takes the media lock.
    if (CCuffiaMinkiaController* controller = Audio)
        controller->SetSendTarget(static_cast<CSession*>(nullptr));
    // Returned as is for sessions that are not invite sessions, which keep no RTP statistics here.
    std::string statistics = "CALL_STATS sent=0 received=0 lost=0 jitter_events=0";
    auto* invite = dynamic_cast<CSipInviteSession*>(session);
    if (!invite) return statistics;
    {
        // OnData is cleared under the media lock so a frame being delivered finishes before the
        // controller is detached.
        std::lock_guard media(invite->GetMediaLock());
        session->OnData = nullptr;
    }
    const TRtpReceiveStatistics received = invite->GetReceiveStatistics();
    return "CALL_STATS sent=" +
           std::to_string(invite->GetPacketsSent(CSipInviteSession::SLOT_AUDIO)) +
           " received=" + std::to_string(received.PacketsReceived) +
           " lost=" + std::to_string(received.LostPackets) +
           " jitter_events=" + std::to_string(received.JitterEvents);
}
