// The matching rules of the transactions, shared by the four kinds.
#pragma once

#include "C_SipMessage.h"

// A response to `request`: same top Via branch and the same whole CSeq text.
bool ResponseMatchesRequest(CMessage& message, const CSipMessage* request);
// A retransmission of `request`: a request with the same non-empty top Via branch, the
// same sent-by and the same method.
bool RequestMatchesRequest(CMessage& message, const CSipMessage* request);
