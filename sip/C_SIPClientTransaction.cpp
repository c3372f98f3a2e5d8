/*
 * Drives a non-INVITE client transaction through trying, proceeding, completed and terminated, or
 * failed. InitTransaction needs Request set; it arms timers F and E and encodes the request.
 * CheckStatus, run repeatedly, retransmits on E, fails on F and ends on K. Responses that pass
 * CheckInMessage reach ProcessMessage, which sends 1xx and final responses to separate handlers.
 * Each handler moves Status and re-arms the matching timer.
 */
#include "C_SIPClientTransaction.h"

#include "TransactionMatching.h"

CSIPClientTransaction::CSIPClientTransaction(int32_t id) : CSIPTransaction(id) {}

CSIPClientTransaction::~CSIPClientTransaction() {
    Shutdown();
}

bool CSIPClientTransaction::InitTransaction() {
    // Without a request there is nothing to encode or retransmit, so the status is left untouched.
    if (!Request) {
        SetLastError("request not set.");
        return false;
    }
    SetTimer(TIMER_F, kSipTimers.TimerF);
    SetTimer(TIMER_E, kSipTimers.T1);
    // A CANCEL travels in the INVITE's transaction branch.
    RebuildVia(Request->Method == METHOD_CANCEL);
    // Encoding after RebuildVia makes the encoded request carry the rebuilt Via and its branch.
    Request->Encode();
    Status = TS_TRYING;
    if (GetVerbosity() > 3)
        Log(SessionId, "Status: " + GetStatusText() + " Method: " + MethodText() + " Branch: " +
                           BranchText() + " Timers: F=" + std::to_string(GetTimer(TIMER_F)) +
                           " E=" + std::to_string(GetTimer(TIMER_E)));
    return true;
}

bool CSIPClientTransaction::CheckStatus() {
    switch (Status) {
        case TS_TRYING:
        case TS_PROCEDING:
            if (TimerExpired(TIMER_E)) {
                // While trying, the next interval comes from NextInterval; once proceeding, it
                // stays at kMaxInterval. A failed retransmission is only logged, and timer F still
                // ends the transaction.
                SetTimer(TIMER_E, Status == TS_TRYING ? NextInterval() : kMaxInterval);
                Log(SessionId, "\"CheckStatus\" -> TimerE TIME OUT; New TimerE = " +
                                   std::to_string(GetTimer(TIMER_E)) +
                                   " request retransmission .....");
                if (!TransmitRequest()) Log(SessionId, GetLastError());
            }
            // When E and F expire in the same check, the retransmission is still sent before the
            // status becomes failed.
            if (TimerExpired(TIMER_F)) {
                const bool trying = Status == TS_TRYING;
                Status = TS_FAILED;
                Log(SessionId, trying ? "\"CheckStatus\" -> TimerF TIME OUT. Transaction Status "
                                        "--> failure"
                                      : "\"CheckStatus\" -> TimerF TIME OUT  Transaction Status "
                                        "--> failure ");
            }
            break;
        case TS_COMPLETED:
            // In completed only timer K matters. Its expiry marks the transaction terminated.
            if (TimerExpired(TIMER_K)) {
                Status = TS_TERMINATED;
                Log(SessionId,
                    "\"CheckStatus\" -> TimerK TIME OUT; Transaction Status --> "
                    "terminated. Transaction ready to be destroyed");
            }
            break;
        default:
            break;
    }
    // Returns true in every status; failure and termination show only in Status.
    return true;
}

bool CSIPClientTransaction::CheckInMessage(CMessage& message) {
    if (!ResponseMatchesRequest(message, Request.get())) return false;
    if (GetVerbosity() > 3) Log(SessionId, "Transaction CheckInMessage OK.");
    return true;
}

bool CSIPClientTransaction::ProcessMessage(CMessage& message) {
    auto* response = dynamic_cast<CSipMessage*>(&message);
    // A message that is not a SIP message is refused.
    if (!response) return false;
    if (response->GetResponseClass() == STATUS_PROVISIONAL)
        return ProcessProvisionalResponse(*response);
    return ProcessFinalResponse(*response);
}

bool CSIPClientTransaction::ProcessProvisionalResponse(CSipMessage&) {
    // The first 1xx moves trying to proceeding and restarts E at TimerEProceeding. A later 1xx in
    // proceeding resets E to kMaxInterval.
    if (Status == TS_TRYING || Status == TS_PROCEDING) {
        if (Status == TS_TRYING) {
            Status = TS_PROCEDING;
            SetTimer(TIMER_E, kSipTimers.TimerEProceeding);
        } else {
            SetTimer(TIMER_E, kMaxInterval);
        }
        Log(SessionId, "\"ProcessProvisionalResponse\" -> Transaction Status --> proceding");
        return true;
    }
    // A 1xx after completion or failure changes nothing and returns false.
    Log(SessionId,
        "\"ProcessProvisionalResponse\" -> Unexpected 1xx response in transaction status: " +
            GetStatusText());
    return false;
}

bool CSIPClientTransaction::ProcessFinalResponse(CSipMessage&) {
    // Only the first final response completes the transaction. A retransmitted final in completed
    // is logged and gets false.
    if (Status == TS_TRYING || Status == TS_PROCEDING) {
        Status = TS_COMPLETED;
        SetTimer(TIMER_K, kSipTimers.TimerK);
        Log(SessionId, "\"ProcessFinalResponse\" -> Trasaction status --> completed");
        return true;
    }
    Log(SessionId, "\"ProcessFinalResponse\" -> Unexpected final response in transaction status: " +
                       GetStatusText());
    return false;
}
