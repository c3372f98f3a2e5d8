/*
 * Handles the REGISTER session's periodic check. After the base expiry check it counts a
 * keep-alive timer down by the elapsed milliseconds. When the timer runs out it re-arms it and,
 * only while the client is connected, sends a keep-alive datagram through the factory's SIP
 * transport. In any other state it logs instead.
 */
#include "C_SIPRegisterSession.h"

#include "C_Factory.h"
#include "Definitions.h"
#include "I_MessageTransport.h"

CSIPRegisterSession::CSIPRegisterSession(int32_t id) : CSIPExpireSession(id) {
    SessionMethod = METHOD_REGISTER;
}

CSIPRegisterSession::~CSIPRegisterSession() {
    DestroySession();
}

uint8_t CSIPRegisterSession::GetSessionType() {
    return static_cast<uint8_t>(TSessionType::Login);
}

bool CSIPRegisterSession::CheckTransactions(uint32_t elapsed) {
    const bool result = CSIPExpireSession::CheckTransactions(elapsed);
    if (Status == SS_TERMINATED) return result;
    // The countdown starts at 0, so the first check after construction fires at once. With 4000
    // left and 1500 ms elapsed, 2500 remain and nothing is sent.
    if (KeepAliveCountdown > 0) KeepAliveCountdown -= static_cast<int32_t>(elapsed);
    if (KeepAliveCountdown > 0) return result;
    // The timer is re-armed before the status test. While not connected, only the log line repeats
    // every 4 s.
    KeepAliveCountdown = kKeepAliveMs;
    if (Status != SS_CLIENT_CONNECTED) {
        Log(DiagId, "KAlive not sent because session is in " + GetStatusText() + " state");
        return result;
    }
    // Keeps the NAT binding toward the registrar open between refreshes.
    CFactory* factory = Factory();
    IMessageTransport* transport =
        factory ? factory->GetMessageTransport(SIP_PROTOCOL_ID) : nullptr;
    if (!transport || !transport->SendKeepAlive(RemoteAddress, static_cast<uint16_t>(RemotePort))) {
        if (GetVerbosity() > 0)
            Log(DiagId, "KAlive send failed -> " + (transport ? transport->GetTransportError()
                                                              : std::string("no transport")));
    }
    return result;
}
