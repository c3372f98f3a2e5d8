/*
 * Base of every transport. The constructor picks the factory's shared recursive lock and settings,
 * falling back to a private lock without a factory. LoadWorkData checks the network, loads the
 * binding and creates the endpoint in turn; the first failure is stored as TransportStatus plus
 * status text and arms a 5000 ms countdown. ProcessClockEvent subtracts each clock period and
 * calls Rebuild when the countdown runs out. Start and Stop touch the endpoint only while the
 * status is NONE or OK. SendProtocolMessage checks state before calling DoSend, and ReceiveMessage
 * forwards incoming messages to the protocol interface of the transport's type.
 */
#include "C_Transport.h"

#include "C_Factory.h"
#include "C_ProtocolInterface.h"
#include "C_SystemSettings.h"
#include "DateTime.h"
#include "Definitions.h"

// SystemLock first points at the private lock, so EnterLock works without a factory; with a
// factory it is replaced. Without a factory, Settings stays null.
CTransport::CTransport(int32_t id) : CCRUD(id, true), SystemLock(&FOwnLock) {
    if (CFactory* factory = Factory()) {
        SystemLock = &factory->GetSystemLock();
        Settings = factory->GetSystemSettings();
    }
}

CTransport::~CTransport() {
    ShutdownTransport();
}

// Each destructor level calls this, so the flag lets only the first call do work. Exceptions from
// Stop are swallowed because this runs inside destructors.
void CTransport::ShutdownTransport() {
    if (FTransportShutDown) return;
    FTransportShutDown = true;
    StopThread();
    try {
        if (IsRunning()) Stop();
    } catch (...) {
    }
    ShutdownEntity();
}

std::string CTransport::GetDefaultName() const {
    // Asked lazily, once the object is whole, so the type is known.
    return TransportTypeText(const_cast<CTransport*>(this)->GetTransportType()) + "_transport";
}

void CTransport::SetStatusText(const std::string& text) {
    std::lock_guard guard(FStatusTextLock);
    StatusText = text;
}

// While the status is OK, any leftover text is ignored and the output is cleared.
bool CTransport::GetStatusText(std::string& text) {
    std::lock_guard guard(FStatusTextLock);
    if (TransportStatus.load() == TRANSPORT_STATUS_OK) {
        text.clear();
        return true;
    }
    text = StatusText;
    return false;
}

bool CTransport::CanUpdate(std::string& reason) {
    reason.clear();
    return true;
}

bool CTransport::CanDelete(std::string& reason) {
    reason = "Transport instance cannot be deleted at runtime";
    return false;
}

// The branches stop at the first failure. With no network, for example, the status becomes 2 and
// neither LoadTransportData nor CreateEndpoint is called.
bool CTransport::LoadWorkData() {
    Log(ID, "Init...");
    FirstInit = false;
    if (!IsNetworkAvailable()) {
        RetryCountdown = kRetryMs;
        SetStatusText("network not available");
        TransportStatus = TRANSPORT_STATUS_NO_NETWORK;
    } else if (!LoadTransportData()) {
        RetryCountdown = kRetryMs;
        SetStatusText(GetLastError());
        TransportStatus = TRANSPORT_STATUS_NO_BINDING;
        Log(ID, "LoadTransportData Failed because of " + GetLastError());
    } else if (CreateEndpoint()) {
        // A zero countdown stops ProcessClockEvent from retrying.
        RetryCountdown = 0;
        SetStatusText("");
        TransportStatus = TRANSPORT_STATUS_OK;
        if (GetVerbosity() > 0) Log(ID, "Init Ok");
    } else {
        RetryCountdown = kRetryMs;
        SetStatusText(GetLastError());
        TransportStatus = TRANSPORT_STATUS_NO_SOCKET;
    }
    // The transport's own status carries a failure; the entity stays working.
    return true;
}

bool CTransport::Start() {
    if (!CCRUD::Start()) return false;
    // A failed initialisation (status 2 to 4) skips StartEndpoint and still returns true, so the
    // entity counts as started and the retry countdown rebuilds it later.
    if (TransportStatus.load() < TRANSPORT_STATUS_NO_NETWORK) {
        const bool ok = StartEndpoint();
        if (ok) {
            if (GetVerbosity() > 0) Log(ID, "Successfully started.");
            SetStatusText("");
            // Statistics restart only after a successful StartEndpoint.
            StatsSince = GetTickCount();
            PacketsReceived = 0;
            BytesReceived = 0;
            PacketsSent = 0;
            BytesSent = 0;
        } else {
            SetStatusText("Starting failed -> " + GetLastError());
            if (GetVerbosity() > 0) Log(ID, "Starting failed -> " + GetLastError());
        }
        return ok;
    }
    std::string text;
    GetStatusText(text);
    if (GetVerbosity() > 0) Log(ID, "Starting failed -> " + text);
    return true;
}

// Endpoint failures and exceptions are only logged; the result is always CCRUD::Stop's.
bool CTransport::Stop() {
    try {
        if (TransportStatus.load() < TRANSPORT_STATUS_NO_NETWORK) {
            if (StopEndpoint()) {
                if (GetVerbosity() > 0) Log(ID, "Successfully stopped");
            } else if (GetVerbosity() > 0) {
                Log(ID, "Stop failed -> " + GetLastError());
            }
        } else if (GetVerbosity() > 0) {
            std::string text;
            GetStatusText(text);
            Log(ID, "Stop failed -> " + text);
        }
    } catch (...) {
        Log(ID, "Exception on \"Stop\"");
    }
    return CCRUD::Stop();
}

// Only Start's result counts. LoadWorkData always returns true and records failure in
// TransportStatus, which Start then reads.
bool CTransport::Rebuild() {
    Stop();
    FreeWorkData();
    LoadWorkData();
    return Start();
}

bool CTransport::ProcessClockEvent(int32_t clockId, int32_t period) {
    const bool result = CCRUD::ProcessClockEvent(clockId, period);
    const uint8_t status = TransportStatus.load();
    // Only the failure statuses 2 to 4 count down. With a period of 1000 ms, 5000 reaches 0 on the
    // fifth tick; a failing rebuild re-arms it to 5000.
    if (status >= TRANSPORT_STATUS_NO_NETWORK && status <= TRANSPORT_STATUS_NO_SOCKET &&
        RetryCountdown > 0) {
        RetryCountdown -= period;
        if (RetryCountdown <= 0) Rebuild();
    }
    return result;
}

bool CTransport::SendProtocolMessage(int32_t callerId, CMessage* message) {
    int step = 0;
    try {
        if (!message) {
            SetLastError("message not set");
            return false;
        }
        // The message is marked outgoing before any check, so it stays marked even when the send
        // is refused.
        message->Direction = DIRECTION_OUTGOING;
        step = 1;
        // A stopped transport is started on demand. Because Start returns true after a failed
        // initialisation, that case is caught by the status checks below.
        if (!IsRunning() && !Start()) {
            SetLastError("SendProtocolMessage failed -> Transport layer stopped -> start failed " +
                         GetLastError());
            return false;
        }
        step = 2;
        const uint8_t status = TransportStatus.load();
        if (status == TRANSPORT_STATUS_NONE) {
            SetLastError("Transport wrong status: \"status_none\"");
            return false;
        }
        step = 3;
        if (status != TRANSPORT_STATUS_OK) {
            std::string text;
            GetStatusText(text);
            SetLastError(text);
            return false;
        }
        step = 4;
        bool restart = false;
        if (DoSend(callerId, *message, restart)) return true;
        step = 5;
        if (restart) {
            // The error is saved before Rebuild and restored afterwards, since Rebuild's steps can
            // overwrite the last error.
            const std::string error = GetLastError();
            Rebuild();
            SetLastError(error);
        }
        return false;
    } catch (...) {
        SetLastError("Exception on \"SendProtocolMessage\" error code: " + std::to_string(step));
        return false;
    }
}

bool CTransport::ReceiveMessage(std::unique_ptr<CMessage> message) {
    // When any check below fails, the message is destroyed here on return; only a successful
    // hand-off transfers it.
    if (!message) return false;
    message->Direction = DIRECTION_INCOMING;
    if (!IsRunning()) {
        SetLastError("interface not running");
        return false;
    }
    if (!IsWorking()) {
        SetLastError("interface crud action executing");
        return false;
    }
    CFactory* factory = Factory();
    // The interface is chosen by transport type, so each type reaches only its own protocol
    // interface.
    CProtocolInterface* protocol =
        factory ? factory->GetProtocolInterface(GetTransportType()) : nullptr;
    if (!protocol) {
        SetLastError("interface not set");
        return false;
    }
    if (!protocol->ReceiveProtocolMessage(std::move(message))) {
        SetLastError("Error on sending message to protocol interface " + protocol->GetName() +
                     " -> " + protocol->GetLastError());
        return false;
    }
    return true;
}
