#include "C_SIPInviteServerTransaction.h"

#include "TransactionMatching.h"

CSIPInviteServerTransaction::CSIPInviteServerTransaction(int32_t id) : CSIPTransaction(id) {
    Status = TS_PROCEDING;
}

CSIPInviteServerTransaction::~CSIPInviteServerTransaction() {
    Shutdown();
}

bool CSIPInviteServerTransaction::InitTransaction() {
    SetTimer(TIMER_P, kSipTimers.TimerPInvite);
    Status = TS_PROCEDING;
    if (GetVerbosity() > 3)
        Log(SessionId, "\"InitTransaction\" -> Status: " + GetStatusText() +
                           " Method: " + MethodText() + " Branch: " + BranchText());
    return true;
}

bool CSIPInviteServerTransaction::CheckStatus() {
    switch (Status) {
        case TS_PROCEDING:
            if (TimerExpired(TIMER_P)) {
                Status = TS_FAILED;
                Log(SessionId,
                    "\"CheckStatus\" -> TimerP TIME OUT  Transaction Status: proceding "
                    "--> failure .... Transaction ready to be destroyed");
            }
            break;
        case TS_COMPLETED:
            if (TimerExpired(TIMER_G)) {
                SetTimer(TIMER_G, NextInterval());
                Log(SessionId,
                    "\"CheckStatus\" -> Status: " + GetStatusText() + " Sending final response...");
                if (!SendLastResponse())
                    Log(SessionId, "\"CheckStatus\" -> response (re)transmission failed -> " +
                                       GetLastError() +
                                       " - session id: " + std::to_string(SessionId));
            }
            // H is checked only while still completed, after the G step.
            if (Status == TS_COMPLETED && TimerExpired(TIMER_H)) Status = TS_FAILED;
            break;
        case TS_CONFIRMED:
            if (TimerExpired(TIMER_I)) {
                Status = TS_TERMINATED;
                Log(SessionId,
                    "\"CheckStatus\" -> Timer I TIME OUT Transaction Status confirmed "
                    "----> Terminated");
            }
            break;
        default:
            break;
    }
    return true;
}

bool CSIPInviteServerTransaction::CheckInMessage(CMessage& message) {
    bool taken = RequestMatchesRequest(message, Request.get());
    // While completed, an ACK is matched by Call-ID alone, because it need not carry the INVITE's
    // branch.
    if (!taken && Status == TS_COMPLETED && Request) {
        // The ACK of any final answer, whatever its branch.
        auto* ack = dynamic_cast<CSipMessage*>(&message);
        taken = ack && ack->MessageType == SIP_ACK &&
                ack->GetHeader(HDR_CALL_ID) == Request->GetHeader(HDR_CALL_ID);
    }
    if (taken && GetVerbosity() > 3) Log(SessionId, "Transaction CheckInMessage OK.");
    return taken;
}

bool CSIPInviteServerTransaction::ProcessMessage(CMessage& message) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    return request && ProcessRequest(*request);
}

bool CSIPInviteServerTransaction::ProcessRequest(CSipMessage& request) {
    // An ACK outside completed falls through below and is ignored, since its type is not
    // SIP_REQUEST.
    if (Status == TS_COMPLETED && request.MessageType == SIP_ACK) {
        SetTimer(TIMER_I, kSipTimers.TimerI);
        Status = TS_CONFIRMED;
        Log(SessionId, "\"ProcessRequest\" -> Status completed ----> confirmed");
        return true;
    }
    // A repeated INVITE gets the stored response again only while proceeding or completed, and
    // only once a response exists; otherwise it is ignored with true.
    if ((Status != TS_PROCEDING && Status != TS_COMPLETED) || request.MessageType != SIP_REQUEST ||
        LastResponse.empty())
        return true;
    if (!SendLastResponse()) {
        Log(SessionId, "\"ProcessRequest\" -> response transmission failed -> " + GetLastError() +
                           " session id: " + std::to_string(SessionId));
        return false;
    }
    return true;
}

bool CSIPInviteServerTransaction::SendResponse(CSipMessage& response) {
    if (Request) {
        // The response always carries the request's CSeq, Via and AUX, whatever the session set.
        response.SetHeader(HDR_CSEQ, Request->GetHeader(HDR_CSEQ));
        response.SetHeader(HDR_VIA, Request->GetHeader(HDR_VIA));
        response.SetHeader(HDR_AUX, Request->GetHeader(HDR_AUX));
    }
    if (response.GetResponseClass() == STATUS_PROVISIONAL) return SendProvisionalResponse(response);
    return SendFinalResponse(response);
}

bool CSIPInviteServerTransaction::SendProvisionalResponse(CSipMessage& response) {
    // A provisional response after the final one is dropped, still returning true.
    if (Status != TS_PROCEDING) return true;
    return SendEncodedResponse(response, "Failure on sending provisional response: ");
}

bool CSIPInviteServerTransaction::SendFinalResponse(CSipMessage& response) {
    try {
        // Only the first final response is sent; later ones return true unsent. The state moves to
        // completed before the send, so a failed first send is still retried on G.
        if (Status != TS_PROCEDING) return true;
        SetTimer(TIMER_G, kSipTimers.T1);
        SetTimer(TIMER_H, kSipTimers.TimerH);
        Status = TS_COMPLETED;
        Log(SessionId, "\"SendFinalResponse\" -> Transaction Status --> completed");
        return SendEncodedResponse(response, "Failure on sending final response: ");
    } catch (...) {
        SetLastError("Exception on \"SendFinalResponse\"");
        return false;
    }
}
