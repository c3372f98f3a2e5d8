/*
 * Casts the incoming message to a SIP message and compares it with a transaction's request. A null
 * request, a message that is not SIP or the wrong message type never matches.
 */
#include "TransactionMatching.h"

bool ResponseMatchesRequest(CMessage& message, const CSipMessage* request) {
    auto* response = dynamic_cast<CSipMessage*>(&message);
    if (!response || !request || response->MessageType != SIP_RESPONSE) return false;
    return response->GetBranch() == request->GetBranch() &&
           response->GetHeader(HDR_CSEQ) == request->GetHeader(HDR_CSEQ);
}

bool RequestMatchesRequest(CMessage& message, const CSipMessage* request) {
    auto* incoming = dynamic_cast<CSipMessage*>(&message);
    if (!incoming || !request || incoming->MessageType != SIP_REQUEST) return false;
    const TViaHeader via = ParseVia(incoming->GetTopVia());
    // An incoming request without a branch never matches, even when the stored request's branch is
    // also empty.
    const std::string& branch = via.Params[VIA_PARAM_BRANCH];
    return !branch.empty() && branch == request->GetBranch() &&
           via.SentBy == request->GetSentBy() && incoming->Method == request->Method;
}
