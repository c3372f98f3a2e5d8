/*
 * Shared machinery of a SIP transaction: it owns a copy of the request, counts its timers down in
 * clock ticks, doubles a retransmission interval up to a cap, and sends messages through the
 * transport that the factory returns for TransportId. Client kinds send and resend the stored
 * request with TransmitRequest. Server kinds send a response once with SendEncodedResponse, which
 * keeps its encoded text, and resend that text with SendLastResponse. Errors go to the last error,
 * and some of them also move Status to TS_FAILED, which ConsumeFailure turns into TS_TERMINATED
 * once.
 */
#include "C_SIPTransaction.h"

#include <algorithm>

#include "C_Factory.h"
#include "I_MessageTransport.h"
#include "SipMessageCopy.h"

CSIPTransaction::CSIPTransaction(int32_t id) : CTransaction(id) {
    // Every timer starts at -1. TimerExpired counts down only values of 1 or more, so an unstarted
    // timer never fires.
    Timers.fill(-1);
}

CSIPTransaction::~CSIPTransaction() {
    Shutdown();
}

bool CSIPTransaction::CopyRequest(CMessage* request) {
    auto* sip = dynamic_cast<CSipMessage*>(request);
    if (!sip) {
        SetLastError("request not set.");
        return false;
    }
    // The transaction owns the duplicate through Request. The name depends on the method and the
    // side, so it can only be set once the request is held.
    Request = DuplicateSipMessage(*sip);
    SetName(MethodText() + (IsServer() ? "_Server_TR" : "_Client_TR"));
    return true;
}

bool CSIPTransaction::Init() {
    if (!CTransaction::Init()) return false;
    if (GetVerbosity() > 3) Log(SessionId, MethodText() + " transaction Init OK.");
    return true;
}

bool CSIPTransaction::ConsumeFailure() {
    // Only a failed transaction is consumed. Moving it to TS_TERMINATED means the failure is
    // reported once, and later calls return false.
    if (Status != TS_FAILED) return false;
    Status = TS_TERMINATED;
    return true;
}

std::string CSIPTransaction::GetTransactionId() {
    return Request ? Request->GetBranch() : std::string();
}

std::string CSIPTransaction::MethodText() const {
    return Request ? std::string(MethodName(Request->Method)) : std::string();
}

std::string CSIPTransaction::BranchText() const {
    return Request ? Request->GetBranch() : std::string();
}

// A running timer holds the ticks it has left. Each call takes one off, and the call that finds 1
// sets the timer to 0 and returns true. Values of 0 (expired) and -1 (not started) stay as they
// are and never fire. Example: after SetTimer(TIMER_F, 3), the calls go 3→2 (false), 2→1 (false),
// 1→0 (true).
bool CSIPTransaction::TimerExpired(int timer) {
    int32_t& value = Timers[static_cast<size_t>(timer)];
    if (value > 1) {
        --value;
        return false;
    }
    if (value == 1) {
        value = 0;
        return true;
    }
    return false;
}

// Interval itself may go past the cap, but the returned value never does. Example: with a cap of 8
// and Interval 3, calls return 6, then 8 (Interval 12, clamped), then 8 again with Interval left
// at 12.
int32_t CSIPTransaction::NextInterval() {
    // Doubling stops once past the cap, so the interval never overflows.
    if (Interval < kMaxInterval) Interval *= 2;
    return std::min(Interval, kMaxInterval);
}

void CSIPTransaction::RebuildVia(bool keepBranch) {
    if (!Request) return;
    TViaHeader via = ParseVia(Request->GetTopVia());
    if (!keepBranch) {
        CFactory* factory = Factory();
        // Without a factory, a fixed branch text is written.
        via.Params[VIA_PARAM_BRANCH] = factory ? factory->NewBranch() : "z9hG4bK00000000";
    }
    Request->SetHeader(HDR_AUX, "");
    Request->SetHeader(HDR_VIA, BuildVia(via));
}

void CSIPTransaction::FillOutgoing(CSipMessage& message) {
    // Stamps an outgoing message with this transaction's owner, event type and dump flag, so the
    // transport gets them along with the message.
    message.Direction = DIRECTION_OUTGOING;
    message.Owner = Owner;
    message.EventType = EventType;
    message.DumpEnabled = DumpEnabled;
}

bool CSIPTransaction::SendThroughTransport(CSipMessage& message) {
    CFactory* factory = Factory();
    // The transport is looked up by TransportId on every send and is not cached.
    IMessageTransport* transport = factory ? factory->GetMessageTransport(TransportId) : nullptr;
    if (!transport) {
        SetLastError("transport not set");
        return false;
    }
    if (transport->SendProtocolMessage(SessionId, &message)) return true;
    SetLastError(transport->GetTransportError());
    return false;
}

bool CSIPTransaction::TransmitRequest() {
    if (!Request) {
        SetLastError("Request retransmission failure: request not set.");
        Status = TS_FAILED;
        return false;
    }
    if (Request->RemoteAddress.empty()) {
        SetLastError("Request retransmission failure: destination IP not set.");
        Status = TS_FAILED;
        return false;
    }
    // The request is encoded only while RawText is empty. Retransmissions reuse the first
    // encoding, so later edits to the request fields are not sent unless RawText is cleared.
    if (Request->RawText.empty()) {
        Request->Encode();
        if (Request->RawText.empty()) {
            SetLastError("Request retransmission failure: " + Request->GetLastError());
            Status = TS_FAILED;
            return false;
        }
    }
    FillOutgoing(*Request);
    if (Request->Method == METHOD_REGISTER)
        Log(SessionId,
            std::string("REGISTER transmission - dump_enabled: ") + (DumpEnabled ? "YES" : "NO"));
    // A transport failure here records the error but leaves Status unchanged, unlike the checks
    // above.
    if (!SendThroughTransport(*Request)) {
        SetLastError("Request retransmission failure on sending packet: " + GetLastError());
        return false;
    }
    return true;
}

bool CSIPTransaction::SendLastResponse() {
    if (LastResponse.empty()) {
        SetLastError("response to be send not set.");
        Status = TS_FAILED;
        return false;
    }
    if (!Request) {
        SetLastError("request not set.");
        Status = TS_FAILED;
        return false;
    }
    if (Request->RemoteAddress.empty()) {
        SetLastError("unknown destination -> " + Request->GetLastError());
        Status = TS_FAILED;
        return false;
    }
    // Wraps the kept raw text in a bare response and addresses it to where the request came from.
    CSipMessage response;
    response.RawText = LastResponse;
    response.MessageType = SIP_RESPONSE;
    response.Method = Request->Method;
    response.RemoteAddress = Request->RemoteAddress;
    response.RemotePort = Request->RemotePort;
    FillOutgoing(response);
    if (!SendThroughTransport(response)) {
        Status = TS_FAILED;
        return false;
    }
    return true;
}

bool CSIPTransaction::SendEncodedResponse(CSipMessage& response, const std::string& failureText) {
    std::string text;
    // On an encoding failure LastResponse keeps its previous text, so SendLastResponse still
    // resends the earlier response.
    if (!response.Encode(text) || text.empty()) {
        SetLastError(failureText + response.GetLastError());
        return false;
    }
    LastResponse = text;
    // A response with no address of its own goes back to the request's source.
    if (Request && response.RemoteAddress.empty()) {
        response.RemoteAddress = Request->RemoteAddress;
        response.RemotePort = Request->RemotePort;
    }
    FillOutgoing(response);
    return SendThroughTransport(response);
}

// The base version always refuses. Only kinds that override it can respond.
bool CSIPTransaction::SendResponse(CSipMessage&) {
    SetLastError("The client transaction cannot send responses");
    Log(SessionId,
        "Warning!!!! SendResponse failed -> the client transaction cannot send responses");
    return false;
}
