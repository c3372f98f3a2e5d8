/*
 * Drives a server transaction from trying through proceding and completed, to terminated or
 * failed. InitTransaction sets trying. SendResponse copies the request's CSeq, Via and aux headers
 * and routes by response class. CheckStatus, called periodically, applies timers P and J. A
 * retransmitted request that CheckInMessage matches reaches ProcessRequest, which resends the last
 * response.
 */
#include "C_SIPServerTransaction.h"

#include "TransactionMatching.h"

CSIPServerTransaction::CSIPServerTransaction(int32_t id) : CSIPTransaction(id) {}

CSIPServerTransaction::~CSIPServerTransaction() {
    Shutdown();
}

bool CSIPServerTransaction::InitTransaction() {
    Status = TS_TRYING;
    if (GetVerbosity() > 3)
        Log(SessionId, "\"InitTransaction\" -> Status: " + GetStatusText() +
                           " Method: " + MethodText() + " Branch: " + BranchText());
    return true;
}

bool CSIPServerTransaction::CheckStatus() {
    // Timer P only matters after a provisional answer. Once a final answer moves the status to
    // completed, only timer J is checked.
    if (Status == TS_PROCEDING && TimerExpired(TIMER_P)) {
        Status = TS_FAILED;
        Log(SessionId,
            "\"CheckStatus\" -> Timer_P TIME OUT  Transaction Status: proceding --> "
            "failure .... Transaction ready to be destroyed");
    } else if (Status == TS_COMPLETED && TimerExpired(TIMER_J)) {
        Status = TS_TERMINATED;
        Log(SessionId,
            "\"CheckStatus\" -> TimerJ TIME OUT; Status -> completed --> terminated "
            ".... Transaction ready to be destroyed");
    }
    return true;
}

bool CSIPServerTransaction::CheckInMessage(CMessage& message) {
    if (!RequestMatchesRequest(message, Request.get())) return false;
    if (GetVerbosity() > 3) Log(SessionId, "Transaction CheckInMessage OK.");
    return true;
}

bool CSIPServerTransaction::ProcessMessage(CMessage& message) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    return request && ProcessRequest(*request);
}

bool CSIPServerTransaction::ProcessRequest(CSipMessage&) {
    // Without an answer yet there is nothing to repeat: the retransmission is absorbed.
    if ((Status != TS_PROCEDING && Status != TS_COMPLETED) || LastResponse.empty()) return true;
    if (!SendLastResponse()) {
        Log(SessionId, "\"ProcessRequest\" -> response transmission failure -> " + GetLastError() +
                           " - session id: " + std::to_string(SessionId));
        return false;
    }
    return true;
}

bool CSIPServerTransaction::SendResponse(CSipMessage& response) {
    // Copying CSeq and Via lets the peer match the response to its request. Without a stored
    // request the response keeps the headers it already has.
    if (Request) {
        response.SetHeader(HDR_CSEQ, Request->GetHeader(HDR_CSEQ));
        response.SetHeader(HDR_VIA, Request->GetHeader(HDR_VIA));
        response.SetHeader(HDR_AUX, Request->GetHeader(HDR_AUX));
    }
    // A 1xx takes the provisional path. Every other class, 2xx through 6xx, takes the final path.
    if (response.GetResponseClass() == STATUS_PROVISIONAL) return SendProvisionalResponse(response);
    return SendFinalResponse(response);
}

bool CSIPServerTransaction::SendProvisionalResponse(CSipMessage& response) {
    // Responses arriving in completed or a later state are dropped, yet still report success.
    if (Status != TS_TRYING && Status != TS_PROCEDING) return true;
    // P is armed only on the first provisional answer. Further 1xx responses in proceding leave
    // its deadline unchanged.
    if (Status == TS_TRYING) SetTimer(TIMER_P, kSipTimers.TimerPNonInvite);
    Status = TS_PROCEDING;
    Log(SessionId, "\"SendProvisionalResponse\" -> Transaction Status --> proceding");
    return SendEncodedResponse(response, "Failure on sending provisional response: ");
}

bool CSIPServerTransaction::SendFinalResponse(CSipMessage& response) {
    try {
        if (Status != TS_TRYING && Status != TS_PROCEDING) return true;
        // J is armed before the send, so the transaction still ends on J even when the send fails.
        SetTimer(TIMER_J, kSipTimers.TimerJ);
        Status = TS_COMPLETED;
        Log(SessionId, "\"SendFinalResponse\" -> Transaction Status --> completed -  Timer J " +
                           std::to_string(GetTimer(TIMER_J)));
        return SendEncodedResponse(response, "Failure on sending final response: ");
    } catch (...) {
        SetLastError("Exception on \"SendFinalResponse\"");
        return false;
    }
}
