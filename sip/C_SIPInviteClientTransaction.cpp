/*
 * Runs an INVITE this side sends through the calling, proceeding, completed, terminated and failed
 * states. InitTransaction arms timers A and B and encodes the request. CheckStatus, called
 * repeatedly, retransmits on A with a new interval from NextInterval, fails on B or P, and
 * terminates after D. A response matched by CheckInMessage goes to ProcessMessage: a 1xx leads to
 * proceeding and a 2xx ends the transaction, leaving the ACK to the session. A 3xx to 6xx
 * completes it and is acknowledged from here, again for each retransmission.
 */
#include "C_SIPInviteClientTransaction.h"

#include "C_Factory.h"
#include "I_MessageTransport.h"
#include "TransactionMatching.h"

// The transaction starts in calling even before InitTransaction.
CSIPInviteClientTransaction::CSIPInviteClientTransaction(int32_t id) : CSIPTransaction(id) {
    Status = TS_CALLING;
}

CSIPInviteClientTransaction::~CSIPInviteClientTransaction() {
    Shutdown();
}

bool CSIPInviteClientTransaction::InitTransaction() {
    if (!Request) {
        SetLastError("request not set.");
        return false;
    }
    // A Request must be set first; with none, no timer is armed. Timer A starts at T1 and paces
    // retransmission, while B bounds the wait for any response.
    SetTimer(TIMER_A, kSipTimers.T1);
    SetTimer(TIMER_B, kSipTimers.TimerB);
    RebuildVia(false);
    Request->Encode();
    Status = TS_CALLING;
    if (GetVerbosity() > 3)
        Log(SessionId, "\"InitTransaction\" -> Status: " + GetStatusText() +
                           " Method: " + MethodText() + " Branch: " + BranchText() +
                           " Timers: A=" + std::to_string(GetTimer(TIMER_A)) +
                           " B=" + std::to_string(GetTimer(TIMER_B)));
    return true;
}

bool CSIPInviteClientTransaction::CheckStatus() {
    switch (Status) {
        case TS_CALLING:
            // A and B are checked in the same pass, so one call may retransmit and then fail the
            // transaction. A failed send is only logged; the transaction stays calling and retries
            // on the next A.
            if (TimerExpired(TIMER_A)) {
                SetTimer(TIMER_A, NextInterval());
                Log(SessionId, "\"CheckStatus\" -> TimerA TIME OUT; New TimerA = " +
                                   std::to_string(GetTimer(TIMER_A)) + " Sending request ...");
                if (!TransmitRequest()) Log(SessionId, GetLastError());
            }
            if (TimerExpired(TIMER_B)) {
                Status = TS_FAILED;
                Log(SessionId,
                    "\"CheckStatus\" -> TimerB TIME OUT  Transaction Status: calling "
                    "--> failure .... Transaction ready to be destroyed");
            }
            break;
        case TS_PROCEDING:
            // P is armed on the first 1xx and bounds the wait for a final response.
            if (TimerExpired(TIMER_P)) {
                Status = TS_FAILED;
                Log(SessionId,
                    "\"CheckStatus\" -> TimerP TIME OUT  Transaction Status: proceding "
                    "--> failure .... Transaction ready to be destroyed");
            }
            break;
        case TS_COMPLETED:
            // While D runs, the completed state keeps absorbing retransmitted error responses.
            if (TimerExpired(TIMER_D)) {
                Status = TS_TERMINATED;
                Log(SessionId,
                    "\"CheckStatus\" -> TimerD TIME OUT; Transaction Status --> "
                    "terminated .... Transaction ready to be destroyed");
            }
            break;
        default:
            break;
    }
    // Always true; the outcome is carried by Status.
    return true;
}

bool CSIPInviteClientTransaction::CheckInMessage(CMessage& message) {
    if (!ResponseMatchesRequest(message, Request.get())) return false;
    if (GetVerbosity() > 3) Log(SessionId, "Transaction CheckInMessage OK.");
    return true;
}

bool CSIPInviteClientTransaction::ProcessMessage(CMessage& message) {
    auto* response = dynamic_cast<CSipMessage*>(&message);
    if (!response) return false;
    // A non-SIP message returns false.
    if (response->GetResponseClass() == STATUS_PROVISIONAL)
        return ProcessProvisionalResponse(*response);
    return ProcessFinalResponse(*response);
}

bool CSIPInviteClientTransaction::ProcessProvisionalResponse(CSipMessage&) {
    if (Status == TS_CALLING || Status == TS_PROCEDING) {
        // P is set only when leaving calling, so further 1xx responses while proceeding do not
        // extend it. A 1xx in any later state returns false.
        if (Status == TS_CALLING) SetTimer(TIMER_P, kSipTimers.TimerPInvite);
        Status = TS_PROCEDING;
        Log(SessionId, "\"ProcessProvisionalResponse\" -> Transaction Status --> proceding");
        return true;
    }
    Log(SessionId,
        "\"ProcessProvisionalResponse\" -> Unexpected 1xx response in transaction status: " +
            GetStatusText());
    return false;
}

bool CSIPInviteClientTransaction::ProcessFinalResponse(CSipMessage& response) {
    if (response.GetResponseClass() == STATUS_SUCCESS) {
        // A 2xx is also taken in completed, after an error answer; in terminated or failed it
        // returns false.
        if (Status == TS_CALLING || Status == TS_PROCEDING || Status == TS_COMPLETED) {
            // The ACK of a 2xx belongs to the call session.
            Status = TS_TERMINATED;
            Log(SessionId, "\"ProcessFinalResponse\" -> Transaction Status --> Terminated");
            return true;
        }
        Log(SessionId,
            "\"ProcessFinalResponse\" -> Unexpected 2xx response in transaction status: " +
                GetStatusText());
        return false;
    }
    bool send = false;
    if (Status == TS_CALLING || Status == TS_PROCEDING) {
        Status = TS_COMPLETED;
        SetTimer(TIMER_D, kSipTimers.TimerD);
        Log(SessionId, "\"ProcessFinalResponse\" -> Transaction Status --> completed");
        send = true;
    } else if (Status == TS_COMPLETED) {
        send = true;  // a retransmitted final response is acknowledged again
    }
    if (!send) return false;
    if (!SendAck(response)) {
        Log(SessionId, "\"ProcessFinalResponse\" -> " + GetLastError());
        return false;
    }
    return true;
}

// The Request-URI, Via, AUX, From, Contact and the CSeq number come from the original request.
// Call-ID, To (with the peer's tag) and a Route made from the response's Record-Route come from
// the response. Example: CSeq "12 INVITE" becomes "12 ACK".
bool CSIPInviteClientTransaction::SendAck(CSipMessage& response) {
    if (!Request) {
        SetLastError("SendAck failed: request not set.");
        return false;
    }
    CSipMessage ack;
    ack.MessageType = SIP_ACK;
    ack.Method = METHOD_ACK;
    ack.RemoteAddress = response.RemoteAddress;
    ack.RemotePort = response.RemotePort;
    ack.RequestUri = Request->RequestUri;
    ack.SetHeader(HDR_CALL_ID, response.GetHeader(HDR_CALL_ID));
    ack.SetHeader(HDR_TO, response.GetHeader(HDR_TO));
    ack.SetHeader(HDR_VIA, Request->GetHeader(HDR_VIA));
    ack.SetHeader(HDR_AUX, Request->GetHeader(HDR_AUX));
    ack.SetHeader(HDR_FROM, Request->GetHeader(HDR_FROM));
    ack.SetHeader(HDR_CONTACT, Request->GetHeader(HDR_CONTACT));
    ack.SetHeader(HDR_ROUTE, response.GetHeader(HDR_RECORD_ROUTE));
    ack.SetHeader(HDR_CSEQ, ParseCSeq(Request->GetHeader(HDR_CSEQ)).Number + " ACK");
    ack.SetHeader(HDR_MAX_FORWARDS, "70");
    ack.SetHeader(HDR_CONTENT_LENGTH, "0");
    ack.Encode();
    if (GetVerbosity() > 3) Log(SessionId, "Sending ack to " + ack.GetHeader(HDR_TO));
    FillOutgoing(ack);
    // A send failure prefixes the transport's last error.
    if (!SendThroughTransport(ack)) {
        SetLastError("SendAck failed: " + GetLastError());
        return false;
    }
    return true;
}
