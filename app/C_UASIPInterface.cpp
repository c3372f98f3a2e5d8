/*
 * Implements the user agent's SIP interface on top of the shared SIP base. It builds invite and
 * register sessions, logs in and out through a single registration session, and places, answers,
 * rejects and closes one call at a time. Application commands and session events both run under
 * the interface's lock. The handlers installed on each session first check that the reporting
 * session is still the current one. Incoming sessions are queued as a system message and decided
 * in ProcessMessage, which sends INVITEs to the call path and admitted REFERs to the click-to-dial
 * path. SessionFreeing clears the three session references so that none outlives its session.
 */
#include "C_UASIPInterface.h"

#include "C_Factory.h"
#include "C_SIPRegisterSession.h"
#include "C_SipInviteSession.h"
#include "C_SystemMessage.h"
#include "C_SystemSettings.h"
#include "Definitions.h"
#include "I_CallSessionDetails.h"
#include "I_ClickToDialDetails.h"
#include "NetworkWatch.h"

namespace {

// Session types as bytes, so they can be used in the switch and in comparisons with
// GetSessionType.
constexpr uint8_t kCall = static_cast<uint8_t>(TSessionType::Call);
constexpr uint8_t kLogin = static_cast<uint8_t>(TSessionType::Login);
constexpr uint8_t kUserImage = static_cast<uint8_t>(TSessionType::UserImage);
// ProcessIncomingSession sets this code on the queued message and ProcessMessage tests it, so both
// must use the same value; the login code is set on the REGISTER parameters.
constexpr int32_t kIncomingSessionCode = 1;
constexpr int32_t kLoginMessageCode = 2;

}  // namespace

// Any exception becomes the last error and a null session, so callers only need to test for null.
std::unique_ptr<CSession> CUASIPInterface::CreateInviteSession() {
    try {
        CFactory* factory = Factory();
        // Without a factory the session gets id 0, which is also the id CheckCallSession compares
        // against.
        auto session = std::make_unique<CSipInviteSession>(factory ? factory->NewId() : 0);
        // Only an INVITE relayed by our PBX may open the microphone without a ring.
        session->SetAutoAnswerSource(Account.ServerAddress);
        return session;
    } catch (...) {
        SetLastError("exception on SIP invite session create");
        return nullptr;
    }
}

CUASIPInterface::CUASIPInterface(int32_t id) : CSIPInterface(id) {}

CUASIPInterface::~CUASIPInterface() {
    // The base part destroys the sessions after this part is gone; until then a session
    // ticking on the clock thread must not call back into it.
    std::lock_guard guard(GetLock());
    // Every list of every session type is walked, and empty slots are skipped.
    for (auto& list : Sessions)
        for (auto& session : list)
            if (session) session->ReleaseEvents();
}

// Wraps OutcomeText, so login handlers and callers get the same text for a reason code.
std::string CUASIPInterface::ReasonText(uint8_t code) {
    return OutcomeText(code);
}

// Returns 2 for call sessions, 1 for login and user image sessions, and 0 for every other type.
int32_t CUASIPInterface::GetSessionListIncrement(uint8_t type) {
    switch (type) {
        case kCall:
            return 2;
        case kLogin:
        case kUserImage:
            return 1;
        default:
            return 0;
    }
}

// Follows the same id and exception rules as CreateInviteSession, but sets no auto-answer source.
std::unique_ptr<CSession> CUASIPInterface::CreateRegisterSession() {
    try {
        CFactory* factory = Factory();
        return std::make_unique<CSIPRegisterSession>(factory ? factory->NewId() : 0);
    } catch (...) {
        SetLastError("exception on SIP register session create");
        return nullptr;
    }
}

// The default asks the base's GetBestLocalAddress; Login compares its answer with
// Account.LocalAddress.
std::string CUASIPInterface::GetBestAddress(const std::string& destination,
                                            std::string& description) {
    return GetBestLocalAddress(destination, description);
}

std::string CUASIPInterface::LocalContact() const {
    return Account.Extension + "@" + Account.LocalAddress + ":" + std::to_string(Account.LocalPort);
}

// Gives an empty text when there is no factory or no system settings.
std::string CUASIPInterface::UserAgentText() const {
    CFactory* factory = Factory();
    CSystemSettings* settings = factory ? factory->GetSystemSettings() : nullptr;
    return settings ? settings->GetUserAgent() : std::string();
}

// ---------------------------------------------------------------- login

bool CUASIPInterface::Login() {
    // True only means the REGISTER was handed to the session; the result arrives later through the
    // connected or rejected handler, which calls OnLoginEvent.
    try {
        std::lock_guard guard(GetLock());
        if (Logged) {
            Log(ID, "Login failure: UserAgent already logged");
            SetLastError("Login failure: UserAgent already logged");
            return false;
        }
        // A session kept from an earlier attempt is reused with the handlers it already has.
        if (LoginSession) {
            Log(ID, " Login session already assigned. Status " + LoginSession->GetStatusText());
        } else {
            // Each handler casts the session's int code to the uint8_t reason the login handlers
            // take.
            LoginSession = GetSession(kLogin, nullptr);
            if (!LoginSession) return false;
            LoginSession->OnClientConnected = [this](CSession*, int32_t code, CObject*) {
                ProcessLoginSessionConnected(static_cast<uint8_t>(code));
            };
            LoginSession->OnClientRejected = [this](CSession*, int32_t code, CSystemMessage*) {
                ProcessLoginSessionRejected(static_cast<uint8_t>(code));
            };
            LoginSession->OnDisconnected = [this](CSession*, int32_t code, CObject*) {
                ProcessLoginSessionDisconnected(static_cast<uint8_t>(code));
            };
        }
        std::string description;
        const std::string best = GetBestAddress(Account.ServerAddress, description);
        // A loopback best address means no usable network, so it is treated like an address
        // change.
        if (best != Account.LocalAddress || best == "127.0.0.1") {
            Log(ID, " Warning! Network change or incompatible bind IP ");
            Log(ID, " Best IP changed from " + Account.LocalAddress + " to " + best);
            Log(ID, " resetting... ");
            SetLastError("Network error");
            // The new address is stored first, so a following Login that finds the same best
            // address goes on to register.
            Account.LocalAddress = best;
            CSession* session = LoginSession;
            // The reference is cleared before the disconnect, so the next Login asks for a fresh
            // session.
            LoginSession = nullptr;
            const bool result = session->Disconnect();
            // A session that never sent anything would otherwise stay idle in its
            // slot for good: end it so that the interface destroys it.
            if (session->GetStatus() == SS_IDLE) session->Terminate();
            // Here Login returns the outcome of the disconnect, not of a registration.
            return result;
        }
        Log(ID, best + " detected as best IP for remote host " + Account.ServerAddress);
        Log(ID, "on net interface: " + description);
        // The REGISTER parameters: From and To are both extension@domain, and expires comes from
        // the account.
        CSystemMessage message;
        message.Code = kLoginMessageCode;
        message.SetParamInt("expires", Account.LoginExpires);
        message.SetParam("remote_ip", Account.ServerAddress);
        message.SetParamInt("remote_port", Account.ServerPort);
        message.SetParam("phone_number", Account.Extension);
        message.SetParam("from", Account.Extension + "@" + Account.Domain);
        message.SetParam("to", Account.Extension + "@" + Account.Domain);
        message.SetParam("domain", Account.Domain);
        message.SetParam("contact", LocalContact());
        message.SetParam("agent", UserAgentText());
        Log(ID, "Login user " + Account.UserName + "....");
        // On failure the session's own error text is appended to the interface's last error.
        if (!LoginSession->Connect(&message, Account.UserName, Account.Password)) {
            SetLastError("Login session connect failure -> " + LoginSession->GetLastError());
            return false;
        }
        return true;
    } catch (...) {
        SetLastError("Exception on \"Login\"");
        return false;
    }
}

// The handler is copied into a local and called while the lock is still held.
void CUASIPInterface::ProcessLoginSessionConnected(uint8_t reason) {
    try {
        std::lock_guard guard(GetLock());
        if (Logged) return;  // a refresh reports here too
        Logged = true;
        TLoginHandler handler = OnLoginEvent;
        if (handler) handler(true, ReasonText(reason), reason);
    } catch (...) {
        Log(ID, "Exception on \"ProcessLoginSessionConnected\"");
    }
}

// A logout is reported only when the user was logged in; either way the state is cleared, so the
// next Login creates a new session.
void CUASIPInterface::ProcessLoginSessionDisconnected(uint8_t reason) {
    try {
        std::lock_guard guard(GetLock());
        if (Logged) {
            TLogoutHandler handler = OnLogoutEvent;
            if (handler) handler(reason);
        }
        Logged = false;
        LoginSession = nullptr;
    } catch (...) {
        Log(ID, "Exception on \"ProcessLoginSessionDisconnected\"");
    }
}

// While logged in, a rejection is reported as a logout. Before login it is a failed login: for a
// code c this calls OnLoginEvent(false, ReasonText(c), c).
void CUASIPInterface::ProcessLoginSessionRejected(uint8_t reason) {
    try {
        std::lock_guard guard(GetLock());
        if (Logged) {
            TLogoutHandler handler = OnLogoutEvent;
            if (handler) handler(reason);
        } else {
            TLoginHandler handler = OnLoginEvent;
            if (handler) handler(false, ReasonText(reason), reason);
        }
        Logged = false;
        LoginSession = nullptr;
    } catch (...) {
        Log(ID, "Exception on \"ProcessLoginSessionRejected\"");
    }
}

// Every path except an exception leaves Logged false and LoginSession null, even when false is
// returned.
bool CUASIPInterface::Logout() {
    try {
        std::lock_guard guard(GetLock());
        if (!Logged) {
            Log(ID, "Logout failure: UserAgent is not logged at the moment");
            SetLastError("Logout failure: UserAgent is not logged at the moment");
            // A registration still under way would otherwise go on without an owner
            // and log in behind the application's back.
            if (LoginSession && LoginSession->GetStatus() != SS_IDLE) LoginSession->Disconnect();
            LoginSession = nullptr;
            return false;
        }
        // A logged state with no session is made consistent by clearing Logged.
        if (!LoginSession) {
            Log(ID, "Logout failure: UserAgent is logged but login session is NIL");
            SetLastError("Logout failure: UserAgent is logged but login session is NIL");
            Logged = false;
            return false;
        }
        Log(ID, "Logout user " + Account.UserName + "....");
        const bool result = LoginSession->Disconnect();
        // A failed disconnect still clears the login state; only the error text records it.
        if (!result) SetLastError(LoginSession->GetLastError());
        Logged = false;
        LoginSession = nullptr;
        return result;
    } catch (...) {
        SetLastError("Exception on \"Logout\"");
        return false;
    }
}

// ---------------------------------------------------------------- calls

std::string CUASIPInterface::SdpOf(CObject* object) {
    // Gives an empty text for a null object or one that is not a CSystemMessage.
    std::string sdp;
    if (auto* params = dynamic_cast<CSystemMessage*>(object)) params->GetParam("sdp", sdp);
    return sdp;
}

// The log line names the event, for example "call progress dropped: call session not set".
bool CUASIPInterface::IsCurrentCall(CSession* session, const std::string& what) {
    if (!CallSession) {
        Log(ID, what + " dropped: call session not set");
        return false;
    }
    if (session != CallSession) {
        Log(ID, what + " dropped: call session id mismatchs");
        return false;
    }
    return true;
}

void CUASIPInterface::InstallCallHandlers(CSession* session) {
    // Every handler drops events from any session other than CallSession, so a replaced or
    // released call cannot reach the application.
    session->OnClientProgress = [this](CSession* call, int32_t, CSystemMessage* params) {
        if (!IsCurrentCall(call, "call progress")) return;
        TCallSdpHandler handler = OnCallProgress;
        if (handler) handler(call, SdpOf(params));
    };
    session->OnClientConnected = [this](CSession* call, int32_t, CObject* object) {
        if (!IsCurrentCall(call, "call accepted")) return;
        TCallSdpHandler handler = OnCallAccepted;
        if (handler) handler(call, SdpOf(object));
    };
    session->OnDisconnected = [this](CSession* call, int32_t, CObject*) {
        if (!IsCurrentCall(call, "call disconnected")) return;
        TCallHandler handler = OnCallDisconnected;
        if (handler) handler(call);
        // Events are released and the reference cleared only after the handler has run, so the
        // application still sees the session as the current call.
        call->ReleaseEvents();
        CallSession = nullptr;
    };
    session->OnClientRejected = [this](CSession* call, int32_t reason, CSystemMessage*) {
        if (!IsCurrentCall(call, "call rejected")) return;
        TCallRejectedHandler handler = OnCallRejected;
        if (handler) handler(call, static_cast<uint8_t>(reason));
        call->ReleaseEvents();
        CallSession = nullptr;
    };
    // The media change handler is installed only on sessions that implement ICallSessionDetails.
    if (auto* details = dynamic_cast<ICallSessionDetails*>(session))
        details->SetMediaChangeHandler([this](CSession* call, const std::string& sdp) {
            if (!IsCurrentCall(call, "call media change")) return;
            TCallSdpHandler handler = OnCallMediaChange;
            if (handler) handler(call, sdp);
        });
}

CSession* CUASIPInterface::SendCall(const std::string& number, const std::string& sdpOffer) {
    CSession* session = nullptr;
    try {
        // The clock and receive threads drive the same session under this lock.
        std::lock_guard guard(GetLock());
        // Only one call at a time: a second SendCall fails while any call session is set.
        if (CallSession) {
            SetLastError("User Agent is already busy in an other call");
            return nullptr;
        }
        session = GetSession(kCall, nullptr);
        if (!session) {
            SetLastError(GetName() + " -> " + GetLastError());
            return nullptr;
        }
        // The session becomes current before Connect, so events raised during Connect pass
        // IsCurrentCall.
        CallSession = session;
        InstallCallHandlers(session);
        CSystemMessage message;
        message.SetParam("remote_ip", Account.ServerAddress);
        message.SetParamInt("remote_port", Account.ServerPort);
        message.SetParam("domain", Account.Domain);
        message.SetParam("contact", LocalContact());
        message.SetParam("agent", UserAgentText());
        message.SetParam("from", Account.Extension + "@" + Account.Domain);
        message.SetParam("to", number + "@" + Account.Domain);
        message.SetParam("identity", "");
        message.SetParam("content_type", "application/sdp");
        message.SetParam("party_sdp", sdpOffer);
        if (session->Connect(&message, Account.UserName, Account.Password)) return session;
        SetLastError(GetName() + " -> " + session->GetLastError());
        // Events are released before Terminate, so no handler reports a call that was never
        // placed.
        session->ReleaseEvents();
        session->Terminate();
        CallSession = nullptr;
        return nullptr;
    } catch (...) {
        // The guard is gone once the exception leaves the try block, so the lock is taken again
        // for the same cleanup; a second exception is swallowed.
        try {
            std::lock_guard guard(GetLock());
            if (session) {
                session->ReleaseEvents();
                session->Terminate();
            }
            CallSession = nullptr;
        } catch (...) {
        }
        SetLastError(GetName() + " -> exception on \"SendCall\" to " + number);
        return nullptr;
    }
}

// The call operations act only on the current call, named by its identifier.
bool CUASIPInterface::CheckCallSession(int32_t callId, const char* missingText,
                                       const char* mismatchText) {
    // For example, with the current call's id 7 a callId of 8 sets mismatchText, and with no call
    // set it sets missingText.
    if (CallSession && CallSession->GetID() == callId) return true;
    SetLastError(CallSession ? mismatchText : missingText);
    return false;
}

bool CUASIPInterface::AcceptCall(int32_t callId, const std::string& sdpAnswer) {
    try {
        std::lock_guard guard(GetLock());
        if (!CheckCallSession(callId, "NULL call session", "call id mismatch")) return false;
        CSystemMessage message;
        message.SetParam("contact", LocalContact());
        message.SetParam("agent", UserAgentText());
        message.SetParam("party_sdp", sdpAnswer);
        // Accepting leaves CallSession set; the call ends later through the disconnected handler
        // or CloseCall.
        const bool result = CallSession->Accept(&message);
        if (!result) SetLastError("CallSession->" + CallSession->GetLastError());
        return result;
    } catch (...) {
        SetLastError("Exception on \"AcceptCall\"");
        return false;
    }
}

bool CUASIPInterface::SendRinging(int32_t callId) {
    try {
        std::lock_guard guard(GetLock());
        if (!CheckCallSession(callId, "call session not set", "call session id mismatchs"))
            return false;
        CSystemMessage message;
        message.SetParam("contact", LocalContact());
        message.SetParam("agent", UserAgentText());
        // The ringing response carries an empty SDP.
        message.SetParam("party_sdp", "");
        const bool result = CallSession->Progress(&message);
        if (!result) SetLastError(GetName() + " -> " + CallSession->GetLastError());
        return result;
    } catch (...) {
        SetLastError("Exception on \"SendRinging\"");
        return false;
    }
}

bool CUASIPInterface::RejectCall(int32_t callId, uint8_t reason) {
    try {
        std::lock_guard guard(GetLock());
        if (!CheckCallSession(callId, "NULL call session", "call id mismatch")) return false;
        CSession* session = CallSession;
        // The events are released and the reference cleared whether or not Reject succeeds, so no
        // later event of this call reaches the application.
        const bool result = session->Reject(reason);
        if (!result) SetLastError("CallSession->" + session->GetLastError());
        session->ReleaseEvents();
        CallSession = nullptr;
        return result;
    } catch (...) {
        SetLastError("Exception on \"RejectCall\"");
        return false;
    }
}

bool CUASIPInterface::CloseCall(int32_t callId) {
    try {
        std::lock_guard guard(GetLock());
        if (!CheckCallSession(callId, "NULL call session", "call id mismatch")) return false;
        CSession* session = CallSession;
        // Same rule as RejectCall: the call is forgotten even when Disconnect fails.
        const bool result = session->Disconnect();
        if (!result) SetLastError("CallSession->" + session->GetLastError());
        session->ReleaseEvents();
        CallSession = nullptr;
        return result;
    } catch (...) {
        SetLastError("Exception on \"CloseCall\"");
        return false;
    }
}

bool CUASIPInterface::AcceptMediaChange(int32_t callId, const std::string& sdpAnswer) {
    try {
        std::lock_guard guard(GetLock());
        if (!CheckCallSession(callId, "NULL call session", "call id mismatch")) return false;
        // Only an invite session can answer a re-offer; other call sessions set the error below.
        auto* invite = dynamic_cast<CSipInviteSession*>(CallSession);
        if (!invite) {
            SetLastError("call session takes no re-offer");
            return false;
        }
        CSystemMessage message;
        message.SetParam("party_sdp", sdpAnswer);
        const bool result = invite->AcceptReInvite(&message);
        if (!result) SetLastError("CallSession->" + invite->GetLastError());
        return result;
    } catch (...) {
        SetLastError("Exception on \"AcceptMediaChange\"");
        return false;
    }
}

// A freed session leaves no reference behind, whichever way it ended.
void CUASIPInterface::SessionFreeing(CSession* session) {
    // Each reference is tested separately, so any of them that points at the session is cleared.
    if (session == LoginSession) LoginSession = nullptr;
    if (session == CallSession) CallSession = nullptr;
    if (session == ClickToDialSession) ClickToDialSession = nullptr;
}

// ---------------------------------------------------------------- incoming
// sessions

bool CUASIPInterface::ProcessIncomingSession(CSession* session) {
    try {
        // The interface has no thread: the session is decided about at its next
        // tick.
        std::unique_ptr<CMessage> message = std::make_unique<CSystemMessage>();
        auto* params = static_cast<CSystemMessage*>(message.get());
        params->Code = kIncomingSessionCode;
        params->SetAttachment(session);
        if (!SendMessage(message)) {
            // Not queued (the interface is not running): nobody will ever start it.
            Log(ID, "incoming session not queued -> " + GetLastError());
            // Refused with OUTCOME_REJECTED and terminated, so its slot is freed; the method still
            // returns true.
            session->Reject(OUTCOME_REJECTED);
            session->Terminate();
        }
    } catch (...) {
        Log(ID, "Exception on \"incoming session\"");
    }
    return true;
}

bool CUASIPInterface::ProcessProtocolMessage(CMessage& message, uint8_t& type) {
    // Only a REFER request is handled here; responses and other methods go to the base dispatch
    // unchanged.
    auto* sip = dynamic_cast<CSipMessage*>(&message);
    if (!sip || sip->MessageType != SIP_REQUEST || sip->Method != METHOD_REFER)
        return CSIPInterface::ProcessProtocolMessage(message, type);
    // The type is set to Unknown first, so a refused REFER leaves Unknown in the out parameter.
    type = static_cast<uint8_t>(TSessionType::Unknown);
    std::string why;
    if (!AdmitsClickToDial(*sip, why)) {
        // Dropped without an answer, as the dispatch drops every request it does not admit:
        // a REFER from anyone but our PBX must never make the phone dial.
        SetLastError("REFER from " + sip->RemoteAddress + " dropped: " + why);
        return false;
    }
    // An admitted REFER is given the call type; ProcessMessage tells it apart from an INVITE by
    // its method.
    type = kCall;
    return true;
}

bool CUASIPInterface::AdmitsClickToDial(const CSipMessage& request, std::string& why) const {
    // The checks run in order: sender address, To tag, then extension. An empty server address
    // refuses every REFER.
    if (Account.ServerAddress.empty() || request.RemoteAddress != Account.ServerAddress) {
        why = "not from the registrar";
        return false;
    }
    const std::string& to = request.GetHeader(HDR_TO);
    if (!ExtractTag(to).empty()) {
        why = "To has a tag but no dialog matches";
        return false;
    }
    // An empty extension never admits. For example, with extension "201" a tagless To from the
    // server whose request URI user is "201" is admitted.
    const bool named =
        !Account.Extension.empty() &&
        (request.RequestUri.User == Account.Extension || ParseSipUri(to).User == Account.Extension);
    if (!named) {
        why = "not addressed to extension " + Account.Extension;
        return false;
    }
    return true;
}

bool CUASIPInterface::ProcessMessage(CMessage& message) {
    try {
        auto* params = dynamic_cast<CSystemMessage*>(&message);
        // Other messages are ignored and reported as handled.
        if (!params || params->Code != kIncomingSessionCode) return true;
        auto* session = dynamic_cast<CSession*>(params->GetAttachment());
        if (!session) return true;
        // The lock is taken only once there is a session to decide about.
        std::lock_guard guard(GetLock());
        auto* sip = dynamic_cast<CSIPSession*>(session);
        uint8_t method = sip ? sip->GetSessionMethod() : 0;
        // A call session's method is the BYE it sends in its dialog, not the INVITE that
        // created it.
        if (dynamic_cast<CSipInviteSession*>(session)) method = METHOD_INVITE;
        // Anything other than a call-type session with INVITE or REFER is refused here.
        if (session->GetSessionType() != kCall ||
            (method != METHOD_INVITE && method != METHOD_REFER)) {
            // Nobody here handles it: refuse it and end it, so that its slot is
            // freed.
            session->Reject(OUTCOME_REJECTED);
            session->Terminate();
            return true;
        }
        if (method == METHOD_INVITE) {
            // CallSession is not set yet; until ProcessIncomingCallOffered sets it, the call
            // handlers drop this session's events.
            InstallCallHandlers(session);
            session->OnServerConnection = [this](CSession* offered, int32_t code, CSystemMessage*) {
                ProcessIncomingCallOffered(offered, code);
            };
            session->SetConnectionEvent();
            return true;
        }
        // A new click-to-dial request replaces the older one, which is ended and cut off from its
        // events.
        if (ClickToDialSession) {
            ClickToDialSession->Terminate();
            ClickToDialSession->ReleaseEvents();
        }
        ClickToDialSession = session;
        session->OnServerConnection = [this](CSession* offered, int32_t code, CSystemMessage*) {
            ProcessClickToDialOffered(offered, code);
        };
        session->OnDisconnected = [this](CSession* ended, int32_t, CObject*) {
            ProcessClickToDialDisconnected(ended);
        };
        // The offered handler runs when the session reports its connection.
        session->SetConnectionEvent();
        return true;
    } catch (...) {
        Log(ID, "Exception on \"ProcessMessage\"");
        return false;
    }
}

void CUASIPInterface::ProcessIncomingCallOffered(CSession* session, int32_t code) {
    // Only a successful offer is decided here; other codes are ignored.
    if (code != OUTCOME_OK) return;
    // The handler decides first: a call it refuses as busy must not end the call in
    // progress.
    bool refuse = true;
    TIncomingCallHandler handler = OnIncomingCall;
    if (handler) {
        refuse = false;
        auto* details = dynamic_cast<ICallSessionDetails*>(session);
        handler(session, session->GetRemoteUser(), refuse,
                details ? details->AutoAnswerOffered() : false,
                details ? details->GetRemoteSdp() : std::string(),
                details ? details->GetCallerDisplayName() : std::string());
    }
    if (refuse) {
        // The caller hears busy (486): the line is taken or nobody can answer now.
        session->Reject(OUTCOME_BUSY);
        session->ReleaseEvents();
        // The reference is cleared only if this session had already become the current call.
        if (CallSession == session) CallSession = nullptr;
        return;
    }
    if (CallSession && CallSession != session) {
        Log(ID, "Incoming call while another call still active. Close it.");
        // The older call is closed through CloseCall, so its events are released and the reference
        // cleared before the new call takes its place.
        CloseCall(CallSession->GetID());
    }
    CallSession = session;
}

void CUASIPInterface::ProcessClickToDialOffered(CSession* session, int32_t code) {
    if (code != OUTCOME_OK) return;
    // A stale click-to-dial session is refused without touching the current one.
    if (session != ClickToDialSession) {
        session->Reject(OUTCOME_REJECTED);
        return;
    }
    auto* details = dynamic_cast<IClickToDialDetails*>(session);
    const std::string number = details ? details->GetNumberToCall() : std::string();
    TClickToDialCheck canDial = CanClickToDial;
    std::string why;
    // The first failing check gives the reason: no number, then not logged, then an active call or
    // a false answer from CanClickToDial.
    if (number.empty())
        why = "no valid number to call";
    else if (!Logged)
        why = "not logged";
    else if (CallSession || (canDial && !canDial()))
        why = "a call is in progress";
    if (!why.empty()) {
        // Answered 488: the PBX learns at once that no call will follow.
        Log(ID, "Click to dial refused: " + why);
        session->Reject(OUTCOME_REJECTED);
        session->ReleaseEvents();
        ClickToDialSession = nullptr;
        return;
    }
    // If Accept fails, OnClickToDial is not called and the session stays as ClickToDialSession.
    if (!session->Accept(nullptr)) return;
    TClickToDialHandler handler = OnClickToDial;
    if (handler) handler(number);
}

void CUASIPInterface::ProcessClickToDialDisconnected(CSession* session) {
    // Only the current click-to-dial session clears the reference; an older one ending changes
    // nothing.
    if (session != ClickToDialSession) return;
    session->ReleaseEvents();
    ClickToDialSession = nullptr;
}
