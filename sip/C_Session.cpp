/*
 * Protocol-independent session state machine driven by a clock. Public commands such as Connect,
 * Accept, Reject, Notify, Disconnect and Terminate check Status, call a virtual Do hook for the
 * protocol, and move Status through SetStatus. Event methods do the same for what the protocol
 * side reports, and they call the application's handlers. Each clock tick runs ProcessClock, which
 * calls CheckTimeout (the countdown for the current status), then CheckStatus (follow-up steps for
 * passing statuses), then CheckTransactions, and stops at the first false. A session that reaches
 * SS_TERMINATED leaves its clock, and IsTerminated reports it ready for destruction only after
 * kDestroyDelaySeconds.
 */
#include "C_Session.h"

#include <cmath>

#include "C_Clock.h"
#include "C_Factory.h"
#include "C_SystemMessage.h"
#include "Definitions.h"

namespace {

// Messages of the CSystemMessage type are commands. Every other message goes to
// ProcessInterfaceMessage.
bool IsSystemMessage(CMessage& message) {
    return dynamic_cast<CSystemMessage*>(&message) != nullptr;
}

}  // namespace

// TerminatedAt starts at the creation time and is stamped again when the session terminates. The
// timeout table is filled from the per-status defaults.
CSession::CSession(int32_t id) : CClocked(id, false), TerminatedAt(Now()) {
    InitTimeouts();
}

CSession::~CSession() {
    DestroySession();
}

void CSession::DestroySession() {
    // The flag makes teardown run once, whether it comes from the destructor or from an explicit
    // call. Exceptions are swallowed because this runs inside the destructor.
    if (FDestroyed) return;
    FDestroyed = true;
    try {
        if (GetVerbosity() > 3) Log(DiagId, "Session \"" + GetName() + "\" destroying ...");
        // Leaves the clock before DoFreeProtocol releases the protocol state.
        if (FListening) {
            FListening = false;
            if (FClock) FClock->RemoveClockListener(this);
        }
        if (DoFreeProtocol())
            Log(DiagId, "Session destroy -> \"DoFreeProtocol\" OK");
        else
            Log(DiagId, "Session destroy -> \"DoFreeProtocol\" failed: " + GetLastError());
        Log(DiagId, "Session \"" + GetName() + "\" destroyed.");
    } catch (...) {
    }
}

void CSession::InitTimeouts() {
    for (uint8_t status = 0; status < SS_COUNT; ++status)
        StatusTimeouts[status] = DefaultStatusTimeout(status);
}

int32_t CSession::GetStatusTimeout(uint8_t status) {
    // A status outside the table gets -1, which CheckTimeout treats as no countdown.
    return status < SS_COUNT ? StatusTimeouts[status] : -1;
}

void CSession::SetStatusTimeout(uint8_t status, int32_t ms) {
    if (status >= SS_COUNT) return;
    StatusTimeouts[status] = ms;
    Log(DiagId, "Timeout status \"" + SessionStatusText(status) + "\" has been set to " +
                    std::to_string(ms) + " msec");
    // Also restarts the running countdown with ms, whatever status is current.
    StatusTimeout = ms;
}

bool CSession::InitSession(CMessage* first) {
    try {
        CFactory* factory = Factory();
        CClock* clock = factory ? factory->GetClock(GetProtocol()) : nullptr;
        // If registration fails, FListening stays false. Start and Stop then skip the clock, but
        // DoInitProtocol still runs.
        if (clock && clock->AddClockListener(this, GetClockInterval())) {
            FListening = true;
            FClock = clock;
            ClockId = clock->GetClockID();
            SetClockID(ClockId);
        }
    } catch (...) {
        Log(DiagId, "exception on AddClockListener");
    }
    try {
        return DoInitProtocol(first);
    } catch (...) {
        SetLastError("Exception on \"Session->DoInitProtocol\"");
        return false;
    }
}

// ---------------------------------------------------------------- status

void CSession::SetStatus(uint8_t status) {
    // Setting the same status again does nothing, so the running countdown is not restarted.
    if (status == Status) return;
    const uint8_t old = Status;
    Log(DiagId, "status change from: " + SessionStatusText(old) +
                    " to: " + SessionStatusText(status) +
                    " - status timeout: " + std::to_string(GetStatusTimeout(status)) + " msec");
    PreviousStatus = old;
    Status = status;
    // Entering a status restarts the countdown from that status's table entry.
    StatusTimeout = GetStatusTimeout(status);
    if (status == SS_TERMINATED) {
        // The timestamp starts the destroy delay checked by IsTerminated. The session then stops
        // and leaves its clock so no more ticks reach it.
        TerminatedAt = Now();
        OnTerminate();
        if (IsRunning()) Stop();
        if (FListening) {
            FListening = false;
            CClock* clock = FClock;
            if (clock && clock->RemoveClockListener(this)) {
                if (GetVerbosity() > 3)
                    Log(DiagId, "Session destroy -> \"RemoveClockListener\" OK");
            } else if (GetVerbosity() > 3) {
                Log(DiagId, "Session destroy -> \"RemoveClockListener\" failed: " +
                                (clock ? clock->TakeLastError() : std::string("no clock")));
            }
        }
    }
    // EverConnected stays true once set. IsConnected uses it to keep counting a session as
    // connected while it reconnects or refreshes.
    if (status == SS_CLIENT_CONNECTED || status == SS_SERVER_CONNECTED) EverConnected = true;
}

bool CSession::IsConnected() const {
    switch (Status) {
        case SS_CLIENT_CONNECTED:
        case SS_SERVER_AUTHENTICATED:
        case SS_SERVER_CONNECTED:
            return true;
        case SS_CLIENT_CONNECTING:
        case SS_SERVER_CONNECTING:
        case SS_SERVER_AUTHENTICATING:
            // Example: a refresh moves SS_CLIENT_CONNECTED to SS_CLIENT_CONNECTING, and the
            // session still reports connected because it was connected before.
            return EverConnected;
        default:
            return false;
    }
}

bool CSession::IsTerminated() {
    if (Status != SS_TERMINATED) return false;
    // The times are in days, so multiplying by 86400 gives seconds. The small addition keeps a
    // value such as 5.9999999 from flooring to 5. If kDestroyDelaySeconds were 5, then 5.9 s
    // floors to 5 and gives false, while 6.0 s gives true.
    const double seconds = std::floor((Now() - TerminatedAt) * 86400.0 + 1e-6);
    if (seconds <= static_cast<double>(kDestroyDelaySeconds)) return false;
    if (GetVerbosity() > 2) Log(DiagId, "\"IsTerminated\" -> session ready to be destroyed");
    return true;
}

std::string CSession::TerminatedAtText() const {
    return FormatShortDateTimeFull(TerminatedAt);
}

void CSession::RefuseOnTerminated(const std::string& command) {
    SetLastError("invalid status: " + SessionStatusText(SS_TERMINATED));
    Log(DiagId,
        command + " called on terminated status -> session terminated at " + TerminatedAtText());
}

// ---------------------------------------------------------------- clock

bool CSession::Start() {
    // A terminated session cannot be started again.
    if (Status == SS_TERMINATED) {
        SetLastError("invalid status: " + SessionStatusText(SS_TERMINATED));
        return false;
    }
    const bool ok = CClocked::Start();
    if (FClock && FListening) FClock->EnableClockListener(this);
    if (GetVerbosity() > 3)
        Log(DiagId, ok ? "Session Start OK" : "Session Start failed: " + GetLastError());
    return ok;
}

bool CSession::Stop() {
    if (FClock && FListening) FClock->DisableClockListener(this);
    const bool ok = CClocked::Stop();
    if (GetVerbosity() > 3)
        Log(DiagId, ok ? "Session Stop OK" : "Session Stop failed: " + GetLastError());
    return ok;
}

bool CSession::ProcessClockEvent(int32_t, int32_t period) {
    const uint32_t now = GetTickCount();
    // The first tick, with LastTick at 0, counts as one period. LastTick is kept at 1 or more so
    // that 0 keeps meaning no tick yet. Unsigned subtraction survives wraparound: a LastTick of
    // 0xFFFFFFF0 and a now of 0x10 give an elapsed of 0x20, which is 32 ms.
    const uint32_t elapsed = LastTick == 0 ? static_cast<uint32_t>(period) : now - LastTick;
    LastTick = now == 0 ? 1 : now;
    return ProcessClock(elapsed);
}

bool CSession::ProcessClock(uint32_t elapsed) {
    try {
        if (!IsRunning()) {
            SetLastError("session not running");
            return false;
        }
        return CheckTimeout(elapsed) && CheckStatus() && CheckTransactions(elapsed);
    } catch (...) {
        SetLastError("exception");
        return false;
    }
}

bool CSession::CheckTimeout(uint32_t elapsed) {
    try {
        // A value of 0 or less means no countdown. After one expiry the value stays at 0 or below,
        // so the timeout fires once unless it is set again.
        if (StatusTimeout <= 0) return true;
        StatusTimeout -= static_cast<int32_t>(elapsed);
        if (StatusTimeout > 0) return true;
        int32_t newTimeout = 0;
        // A hook that returns false declines the default handling. It can re-arm the countdown
        // through newTimeout, for example 30000 for another 30 s. Otherwise the timeout stops.
        if (!DoStatusTimeout(Status, newTimeout)) {
            if (newTimeout > 0) StatusTimeout = newTimeout;
            return true;
        }
        // The timeout in SS_CLIENT_CONNECTED is the routine refresh, so it is not logged as a
        // failure.
        if (GetVerbosity() > 2 && Status != SS_CLIENT_CONNECTED)
            Log(DiagId, "timeout on status: " + GetStatusText());
        switch (Status) {
            case SS_CLIENT_CONNECTING:
            case SS_CLIENT_CONNECT_PROGRESS:
                EventClientRejected(OUTCOME_TIMEOUT, nullptr);
                DoTerminate();
                break;
            case SS_CLIENT_CONNECTED:
                // A refresh that was sent waits in SS_CLIENT_CONNECTING for its answer. A refresh
                // that could not be sent ends in SS_ERROR.
                SetStatus(DoClientRefresh() ? SS_CLIENT_CONNECTING : SS_ERROR);
                break;
            case SS_SERVER_CONNECTING:
            case SS_SERVER_AUTHENTICATED:
            case SS_SERVER_CONNECTED:
                EventServerDisconnected(OUTCOME_TIMEOUT);
                break;
            case SS_SERVER_AUTHENTICATING: {
                SetStatus(SS_SERVER_AUTHENTICATION_FAILED);
                TSessionParamsHandler handler = OnServerConnection;
                if (handler) handler(this, OUTCOME_TIMEOUT, nullptr);
                break;
            }
            // These statuses have no timeout action.
            case SS_TERMINATED:
            case SS_ERROR:
            case SS_SERVER_CONNECT_PROGRESS:
                break;
            default:
                EventTerminated(OUTCOME_TIMEOUT);
                break;
        }
        return true;
    } catch (...) {
        Log(DiagId, "system exception on CheckTimeout");
        return false;
    }
}

bool CSession::CheckStatus() {
    try {
        switch (Status) {
            case SS_ERROR: {
                // An error is reported to the rejected handler if it happened while connecting,
                // and to the disconnected handler otherwise. In both cases the handlers are then
                // dropped and the session terminates on this tick.
                const bool connecting = PreviousStatus == SS_CLIENT_CONNECTING ||
                                        PreviousStatus == SS_CLIENT_CONNECT_PROGRESS;
                if (connecting) {
                    TSessionParamsHandler handler = OnClientRejected;
                    if (handler) handler(this, OUTCOME_ERROR, nullptr);
                } else {
                    TSessionObjectHandler handler = OnDisconnected;
                    if (handler) handler(this, OUTCOME_ERROR, nullptr);
                }
                ReleaseEvents();
                SetStatus(SS_TERMINATED);
                break;
            }
            case SS_CLIENT_REJECTED:
            case SS_CLIENT_DISCONNECTING:
            case SS_SERVER_AUTHENTICATION_FAILED:
            case SS_SERVER_REJECTED:
            case SS_SERVER_DISCONNECTING:
                // Ending statuses wait here, tick after tick, until CanTerminate allows the
                // termination.
                if (CanTerminate()) EventTerminated(OUTCOME_OK);
                break;
            case SS_SERVER_AUTHENTICATED: {
                // Status changes before the handler runs because Accept and Progress require
                // SS_SERVER_CONNECTING, so a handler that calls them at once succeeds.
                SetStatus(SS_SERVER_CONNECTING);
                CSystemMessage params;
                GetIncomingSessionParams(&params);
                TSessionParamsHandler handler = OnServerConnection;
                if (handler) handler(this, OUTCOME_OK, &params);
                break;
            }
            default:
                break;
        }
        return true;
    } catch (...) {
        if (GetVerbosity() > 3)
            Log(DiagId, "Exception on \"CheckStatus\" - status " + GetStatusText());
        return false;
    }
}

// ---------------------------------------------------------------- messages

bool CSession::ProcessMessage(CMessage& message) {
    // In finished statuses SkipMessage decides whether a message is dropped. Messages it keeps are
    // processed normally.
    switch (Status) {
        case SS_TERMINATED:
        case SS_ERROR:
        case SS_CLIENT_REJECTED:
        case SS_SERVER_AUTHENTICATION_FAILED:
        case SS_SERVER_REJECTED:
            if (SkipMessage(message)) {
                Log(DiagId, "Message processing skipped --> invalid session status");
                return false;
            }
            break;
        default:
            break;
    }
    if (IsSystemMessage(message))
        return ProcessCommandMessage(static_cast<CSystemMessage&>(message));
    return ProcessInterfaceMessage(message);
}

// Queues a copy and leaves params with the caller. The factory's copy is used when there is a
// factory, Clone otherwise. Null params fail with "no parameters".
bool CSession::QueueCommand(CSystemMessage* params, const std::string& failureText) {
    CFactory* factory = Factory();
    std::unique_ptr<CMessage> copy;
    if (params)
        copy = factory ? std::unique_ptr<CMessage>(factory->CopySystemMessage(*params))
                       : params->Clone();
    if (!copy) {
        SetLastError(failureText + "no parameters");
        return false;
    }
    if (!SendMessage(copy)) {
        SetLastError(failureText + GetLastError());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- commands

bool CSession::Connect(CSystemMessage* params, const std::string& user,
                       const std::string& credential) {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Connect");
            return false;
        }
        // Stored before DoClientConnect so the hook can use them.
        User = user;
        Credential = credential;
        bool result;
        if (Status == SS_IDLE || Status == SS_CLIENT_CONNECTED || Status == SS_SERVER_CONNECTED) {
            result = DoClientConnect(params);
            SetStatus(result ? SS_CLIENT_CONNECTING : SS_ERROR);
        } else {
            SetLastError("invalid status: " + GetStatusText());
            result = false;
        }
        // The error is saved because Start may overwrite it, and restored on failure. The clock is
        // started even when the connect failed.
        const std::string error = GetLastError();
        Start();
        if (!result) SetLastError(error);
        return result;
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::Progress(CSystemMessage* params) {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Progress");
            return false;
        }
        // Provisional progress is only valid while an incoming connection waits for an answer.
        if (Status != SS_SERVER_CONNECTING && Status != SS_SERVER_CONNECT_PROGRESS) {
            SetLastError("invalid status: " + GetStatusText());
            return false;
        }
        const bool result = DoServerProgress(params);
        SetStatus(result ? SS_SERVER_CONNECT_PROGRESS : SS_ERROR);
        return result;
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::Accept(CSystemMessage* params) {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Accept");
            return false;
        }
        if (GetVerbosity() > 2) Log(DiagId, "\"Accept\" -> current status: " + GetStatusText());
        if (Status != SS_SERVER_CONNECTING && Status != SS_SERVER_CONNECT_PROGRESS) {
            SetLastError("invalid status: " + GetStatusText());
            return false;
        }
        if (DoServerAccept(params)) {
            SetStatus(SS_SERVER_CONNECTED);
            return true;
        }
        // Keeps the error from DoServerAccept across SetStatus(SS_ERROR) and restores it for the
        // caller.
        const std::string error = GetLastError();
        SetStatus(SS_ERROR);
        if (GetVerbosity() > 0) Log(DiagId, GetName() + " -> DoAccept failed -> " + error);
        SetLastError(error);
        return false;
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::Reject(int32_t code) {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Reject");
            return false;
        }
        if (GetVerbosity() > 3) Log(DiagId, "\"Reject\" -> current status: " + GetStatusText());
        // Connections not yet answered are refused through DoServerReject. Established ones go
        // through Disconnect, after which Status is set again here. All other statuses are
        // refused.
        switch (Status) {
            case SS_IDLE:
            case SS_SERVER_CONNECTING:
            case SS_SERVER_AUTHENTICATING:
            case SS_SERVER_AUTHENTICATED:
            case SS_SERVER_CONNECT_PROGRESS: {
                const bool result = DoServerReject(code);
                SetStatus(result ? SS_SERVER_REJECTED : SS_ERROR);
                ReleaseEvents();
                return result;
            }
            case SS_CLIENT_CONNECTED:
            case SS_SERVER_CONNECTED: {
                const bool result = Disconnect();
                SetStatus(result ? SS_CLIENT_DISCONNECTING : SS_ERROR);
                ReleaseEvents();
                return result;
            }
            default:
                SetLastError("invalid status: " + GetStatusText());
                return false;
        }
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::UpdateConnection(CSystemMessage* params) {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("UpdateConnection");
            return false;
        }
        if (GetVerbosity() > 2)
            Log(DiagId, "\"UpdateConnection\" -> current status: " + GetStatusText());
        // Only an established client session refreshes directly. In other statuses CanQueueCommand
        // decides whether the update waits in the queue.
        if (Status == SS_CLIENT_CONNECTED) {
            SetUpdateConnectionParams(params);
            const bool result = DoClientRefresh();
            SetStatus(result ? SS_CLIENT_CONNECTING : SS_ERROR);
            return result;
        }
        if (CanQueueCommand(params))
            return QueueCommand(params, "failure on queueing update connection message -> ");
        SetLastError("invalid status: " + GetStatusText());
        return false;
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::Notify(CSystemMessage* params) {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Notify");
            return false;
        }
        if (Status == SS_IDLE || Status == SS_ERROR) {
            SetLastError("invalid status: " + GetStatusText());
            return false;
        }
        // In established statuses AcceptNotify filters the notification, and a declined one
        // returns true without sending anything. In every other status that is not refused above,
        // the notification is queued.
        if (Status == SS_CLIENT_CONNECTED || Status == SS_SERVER_CONNECTED)
            return AcceptNotify(params) ? DoNotify(params) : true;
        return QueueCommand(params, "failure on queueing notify message -> ");
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::Disconnect() {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Disconnect");
            return false;
        }
        bool result;
        switch (Status) {
            case SS_CLIENT_CONNECTING:
            case SS_CLIENT_CONNECT_PROGRESS:
                result = DoClose();
                break;
            case SS_CLIENT_CONNECTED:
            case SS_SERVER_CONNECTED:
                result = DoClientDisconnect();
                break;
            // A session that is already disconnecting only drops its handlers and reports success.
            case SS_CLIENT_DISCONNECTING:
                ReleaseEvents();
                return true;
            default:
                SetLastError("invalid status: " + GetStatusText());
                return false;
        }
        SetStatus(result ? SS_CLIENT_DISCONNECTING : SS_ERROR);
        ReleaseEvents();
        return result;
    } catch (...) {
        ReleaseEvents();
        SetLastError("system exception");
        return false;
    }
}

bool CSession::Terminate() {
    try {
        if (Status == SS_TERMINATED) {
            RefuseOnTerminated("Terminate");
            return false;
        }
        // Handlers are dropped and the clock is stopped before DoTerminate, and Status becomes
        // SS_TERMINATED whatever DoTerminate returns.
        ReleaseEvents();
        Stop();
        const bool result = DoTerminate();
        SetStatus(SS_TERMINATED);
        return result;
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::SendData(const uint8_t* data, const TMediaDescriptor& descriptor) {
    try {
        if (Status == SS_TERMINATED) {
            SetLastError("invalid status: " + SessionStatusText(SS_TERMINATED));
            Log(DiagId, "Send data called on terminated status -> session terminated at " +
                            TerminatedAtText());
            return false;
        }
        return DoSendData(data, descriptor);
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

bool CSession::SetConnectionEvent(bool authenticationRequired, const std::string& user,
                                  const std::string& credential) {
    try {
        // Records how the incoming connection must be authenticated, starts the clock and runs
        // EventServerConnection. It returns true even when that connection is rejected.
        if (Status == SS_TERMINATED) return false;
        AuthenticationRequired = authenticationRequired;
        User = user;
        Credential = credential;
        Start();
        bool rejected = false;
        EventServerConnection(rejected);
        return true;
    } catch (...) {
        SetLastError("system exception");
        return false;
    }
}

void CSession::SetOwner(const TSessionOwner& owner) {
    Owner = owner;
    Log(DiagId, "Owner has ben set to " + ProtocolText(GetProtocol()) + " " +
                    SessionTypeText(static_cast<TSessionType>(GetSessionType())) + " session");
    // A zero call id is not passed on to the protocol.
    if (owner.OwnerCallId != 0) DoSetOwnerCallID(owner.OwnerCallId);
}

bool CSession::GetSessionInfo(CSystemMessage* params) {
    if (!params) return false;
    params->SetParam("from", GetRemoteUser());
    params->SetParam("to", GetLocalUser());
    params->SetParamInt("protocol", GetProtocol());
    params->SetParamInt("session_type", GetSessionType());
    params->SetParamInt("session_status", Status);
    return true;
}

// Clearing every handler means no further callbacks reach the application.
void CSession::ReleaseEvents() {
    OnClientProgress = nullptr;
    OnClientConnected = nullptr;
    OnServerConnection = nullptr;
    OnClientRejected = nullptr;
    OnDisconnected = nullptr;
    OnData = nullptr;
    OnCommand = nullptr;
}

// ---------------------------------------------------------------- events

bool CSession::EventClientProgress(CSystemMessage* params) {
    if (Status != SS_CLIENT_CONNECTING && Status != SS_CLIENT_CONNECT_PROGRESS) {
        SetLastError("invalid status");
        return false;
    }
    if (!DoClientProgress()) {
        SetStatus(SS_ERROR);
        return false;
    }
    SetStatus(SS_CLIENT_CONNECT_PROGRESS);
    // Calling a local copy keeps the callable alive if the handler clears the member, for example
    // through ReleaseEvents, while it runs.
    TSessionParamsHandler handler = OnClientProgress;
    if (handler) handler(this, 0, params);
    return true;
}

bool CSession::EventClientConnected(CObject* object) {
    if (GetVerbosity() > 3)
        Log(DiagId, "\"EventClientConnected\" -> current status: " + GetStatusText());
    if (Status != SS_CLIENT_CONNECTING && Status != SS_CLIENT_CONNECT_PROGRESS) {
        Log(DiagId, "\"EventClientConnected\" -> Failed: invalid status");
        return false;
    }
    if (!DoClientConnected()) {
        SetStatus(SS_ERROR);
        return false;
    }
    SetStatus(SS_CLIENT_CONNECTED);
    TSessionObjectHandler handler = OnClientConnected;
    if (handler) handler(this, 0, object);
    return true;
}

bool CSession::EventClientRejected(uint8_t reason, CSystemMessage* params) {
    if (Status != SS_CLIENT_CONNECTING && Status != SS_CLIENT_CONNECT_PROGRESS &&
        Status != SS_CLIENT_DISCONNECTING) {
        SetLastError("\"EventClientRejected\" processing failure - invalid status (" +
                     GetStatusText() + ")");
        return false;
    }
    if (!DoClientRejected()) {
        SetStatus(SS_ERROR);
        return false;
    }
    SetStatus(SS_CLIENT_REJECTED);
    TSessionParamsHandler handler = OnClientRejected;
    if (handler) handler(this, reason, params);
    // After a rejection no more events are delivered.
    ReleaseEvents();
    return true;
}

bool CSession::EventTerminated(uint8_t outcome) {
    try {
        if (GetVerbosity() > 3)
            Log(DiagId, "\"EventTerminated\" -> Current status: " + GetStatusText() +
                            " - outcome: " + OutcomeText(outcome) + " session stopping ...");
        Stop();
        // The session is always stopped, but it becomes terminated only if DoEventTerminated
        // agrees.
        if (DoEventTerminated(outcome)) SetStatus(SS_TERMINATED);
        return true;
    } catch (...) {
        Log(DiagId, GetName() + " -> Exception on \"EventTerminated\"");
        return false;
    }
}

bool CSession::EventServerConnection(bool& rejected) {
    rejected = false;
    try {
        if (GetVerbosity() > 3)
            Log(DiagId, "\"EventServerConnection\" -> current status: " + GetStatusText());
        // An incoming connection is taken only when idle or already established. An established
        // session takes one as a renewal of the existing connection.
        if (Status != SS_IDLE && Status != SS_CLIENT_CONNECTED && Status != SS_SERVER_CONNECTED) {
            rejected = true;
            Log(DiagId, "\"EventServerConnection\" -> session rejected: invalid status");
            return false;
        }
        // Saves the error before SetStatus(SS_ERROR) so the logged reason is the hook's own.
        auto reject = [&] {
            rejected = true;
            const std::string error = GetLastError();
            SetStatus(SS_ERROR);
            Log(DiagId, "\"EventServerConnection\" -> session rejected: " + error);
            return false;
        };
        if (!DoServerConnection()) return reject();
        // Read before the status changes, so FirstConnection is true only for a connection that
        // started from SS_IDLE.
        const bool wasIdle = Status == SS_IDLE;
        if (AuthenticationRequired) {
            if (!DoServerAuthentication()) return reject();
            FirstConnection = wasIdle;
            SetStatus(SS_SERVER_AUTHENTICATING);
        } else {
            FirstConnection = wasIdle;
            // Without authentication the session goes straight to SS_SERVER_AUTHENTICATED. The
            // next CheckStatus moves it to SS_SERVER_CONNECTING and raises OnServerConnection.
            SetStatus(SS_SERVER_AUTHENTICATED);
        }
        return true;
    } catch (...) {
        rejected = true;
        Log(DiagId, "Exception on \"EventServerConnection\" -> session rejected");
        return false;
    }
}

bool CSession::EventServerAuthentication(uint8_t outcome) {
    if (GetVerbosity() > 3)
        Log(DiagId, "\"EventServerAuthentication\" -> outcome: " + OutcomeText(outcome) +
                        " current status: " + GetStatusText());
    // An outcome is accepted during authentication, and also from a connected session that
    // authenticates again.
    if (Status != SS_SERVER_AUTHENTICATING && Status != SS_SERVER_CONNECTED) {
        SetLastError("invalid status");
        return false;
    }
    if (outcome == OUTCOME_OK) {
        SetStatus(SS_SERVER_AUTHENTICATED);
        return true;
    }
    SetStatus(SS_SERVER_AUTHENTICATION_FAILED);
    TSessionParamsHandler handler = OnServerConnection;
    if (handler) handler(this, outcome, nullptr);
    ReleaseEvents();
    return true;
}

bool CSession::EventServerDisconnected(uint8_t reason) {
    if (GetVerbosity() > 3)
        Log(DiagId, "\"EventServerDisconnected\" -> reason: " + OutcomeText(reason) +
                        " - current status: " + GetStatusText());
    bool result = true;
    switch (Status) {
        case SS_CLIENT_CONNECTED:
        case SS_SERVER_CONNECTED:
        case SS_SERVER_CONNECTING:
        case SS_SERVER_AUTHENTICATING:
        case SS_SERVER_AUTHENTICATED:
        case SS_SERVER_CONNECT_PROGRESS: {
            const bool established = Status == SS_CLIENT_CONNECTED || Status == SS_SERVER_CONNECTED;
            // A timeout skips the protocol hooks. Otherwise an established session calls
            // DoServerDisconnected and one not yet answered calls DoServerCanceled.
            if (reason == OUTCOME_TIMEOUT) {
                SetStatus(SS_SERVER_DISCONNECTING);
            } else {
                result = established ? DoServerDisconnected() : DoServerCanceled();
                SetStatus(result ? SS_SERVER_DISCONNECTING : SS_ERROR);
            }
            TSessionObjectHandler handler = OnDisconnected;
            if (handler) handler(this, reason, nullptr);
            ReleaseEvents();
            return result;
        }
        default:
            // In other statuses the protocol still gets DoServerDisconnected, but the call reports
            // failure and Status is unchanged.
            DoServerDisconnected();
            if (GetVerbosity() > 3)
                Log(DiagId, "\"EventServerDisconnected\" -> failure: invalid status");
            return false;
    }
}

bool CSession::EventData(const uint8_t* data, const TMediaDescriptor& descriptor) {
    try {
        // Data is delivered only in statuses where the session is set up or being set up.
        switch (Status) {
            case SS_IDLE:
            case SS_TERMINATED:
            case SS_ERROR:
            case SS_CLIENT_REJECTED:
            case SS_CLIENT_DISCONNECTING:
            case SS_SERVER_AUTHENTICATION_FAILED:
            case SS_SERVER_DISCONNECTING:
                return false;
            default:
                break;
        }
        TSessionDataHandler handler = OnData;
        if (handler) handler(this, data, descriptor);
        return true;
    } catch (...) {
        Log(DiagId, "Exception on \"EventData\"");
        return false;
    }
}

bool CSession::EventCommand(CSystemMessage* params) {
    // Without a handler the command is not delivered, and the call returns false.
    TSessionCommandHandler handler = OnCommand;
    if (!handler) {
        Log(DiagId, "Command event not raised -> event handler not assigned");
        return false;
    }
    handler(this, params);
    return true;
}
