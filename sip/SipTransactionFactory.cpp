/*
 * Picks one of four SIP transaction classes from the request's method and the direction. It sets
 * the diagnostic id and transport, gives the transaction its own copy of the request, attaches the
 * factory's logger and registers it with the clock through Init. The unique_ptr owns the
 * transaction throughout, so every failure path destroys it, and only a fully initialised one is
 * released to the caller.
 */
#include "SipTransactionFactory.h"

#include <memory>

#include "C_Factory.h"
#include "C_SIPClientTransaction.h"
#include "C_SIPInviteClientTransaction.h"
#include "C_SIPInviteServerTransaction.h"
#include "C_SIPServerTransaction.h"

CTransaction* NewSipTransaction(int32_t diagId, CMessage* request, uint8_t direction,
                                std::string& error) {
    auto* sip = dynamic_cast<CSipMessage*>(request);
    if (!sip) {
        error = "request not set.";
        return nullptr;
    }
    CFactory* factory = Factory();
    // Without a factory the id is 0.
    const int32_t id = factory ? factory->NewId() : 0;
    const bool invite = sip->Method == METHOD_INVITE;
    std::unique_ptr<CSIPTransaction> transaction;
    if (direction == TR_CLIENT) {
        if (invite)
            transaction = std::make_unique<CSIPInviteClientTransaction>(id);
        else
            transaction = std::make_unique<CSIPClientTransaction>(id);
    } else if (direction == TR_SERVER) {
        if (invite)
            transaction = std::make_unique<CSIPInviteServerTransaction>(id);
        else
            transaction = std::make_unique<CSIPServerTransaction>(id);
    } else {
        error = "invalid transaction direction";
        return nullptr;
    }
    transaction->SessionId = diagId;
    transaction->TransportId = 1;
    if (!transaction->CopyRequest(sip)) {
        error = transaction->GetLastError();
        return nullptr;
    }
    if (factory) factory->AttachLogger(transaction.get());
    if (!transaction->Init()) {
        error = transaction->GetLastError();
        return nullptr;
    }
    return transaction.release();
}
