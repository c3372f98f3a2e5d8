/*
 * Holds the session's transactions in a vector of owned slots, where an empty slot is free for
 * reuse. An incoming message goes through ProcessInterfaceMessage to AssignMessage, which offers a
 * copy to each live transaction and otherwise creates a server transaction for a request; the
 * result then goes to the subclass's request, response or ACK handler. On each tick
 * CheckTransactions reports failures, destroys terminated transactions and, once per kCompactionMs
 * of elapsed time, trims free slots from the end. SavedLength mirrors the vector's length after
 * each change the session makes, and CheckSavedLength refuses to work while the two disagree.
 */
#include "C_TransactionsSession.h"

#include "C_Factory.h"
#include "Definitions.h"

CTransactionsSession::CTransactionsSession(int32_t id) : CSession(id) {}

CTransactionsSession::~CTransactionsSession() {
    DestroySession();
}

// Lookups, additions and tick checks all bail out on a mismatch, so they keep failing as long as
// the lengths differ.
bool CTransactionsSession::CheckSavedLength(const std::string& operation) {
    if (SavedLength == Transactions.size()) return true;
    Log(DiagId, "Warning memory allocation mismatch on " + operation +
                    " \r\nlast saved value: " + std::to_string(SavedLength) + "\r\n" +
                    "length value: " + std::to_string(Transactions.size()));
    SetLastError("memory allocation mismatch");
    return false;
}

// Counts occupied slots only; GetTransactionCount also counts free ones, so slots [A, empty, B]
// give 2 here and 3 there.
int32_t CTransactionsSession::GetLiveTransactionCount() const {
    int32_t count = 0;
    for (const auto& transaction : Transactions)
        if (transaction) ++count;
    return count;
}

CTransaction* CTransactionsSession::AddTransaction(uint8_t protocol, uint8_t direction,
                                                   CMessage* message) {
    // The new transaction becomes the current one, so GetCurrentTransaction finds it afterwards.
    return AddTransaction(protocol, direction, true, message);
}

CTransaction* CTransactionsSession::AddTransaction(uint8_t protocol, uint8_t direction,
                                                   bool remember, CMessage* message) {
    // Records how far the call got; the exception text reports it as the code error number.
    int step = 0;
    // Owns the new transaction until it is moved into its slot, so an exception before then
    // destroys it.
    std::unique_ptr<CTransaction> transaction;
    try {
        if (!CheckSavedLength("AddTransaction")) return nullptr;
        step = 1;
        CFactory* factory = Factory();
        if (factory)
            transaction.reset(factory->CreateTransaction(DiagId, protocol, message, direction));
        if (!transaction) {
            SetLastError("transaction not created -> " +
                         (factory ? factory->TakeLastError() : std::string("no factory")));
            return nullptr;
        }
        step = 2;
        // Reuses the first free slot and appends one only when none is free: slots [A, empty, B]
        // give index 1, while [A, B] grow to three slots and give index 2.
        size_t index = 0;
        while (index < Transactions.size() && Transactions[index])
            ++index;
        if (index == Transactions.size()) Transactions.emplace_back();
        // Saved right after the possible append, so the next CheckSavedLength accepts the new
        // length.
        SavedLength = Transactions.size();
        step = 3;
        // The transaction takes the session's owner and event type; SetOwner keeps these in step
        // later.
        transaction->Owner = Owner;
        transaction->EventType = GetEventType();
        if (remember) CurrentTransactionId = transaction->GetTransactionId();
        step = 4;
        // The raw pointer is taken before the move empties transaction; the session keeps
        // ownership, so the caller must not delete it.
        CTransaction* result = transaction.get();
        Transactions[index] = std::move(transaction);
        if (GetVerbosity() > 3)
            Log(DiagId, "TR ID: " + std::to_string(result->GetID()) +
                            " successfully added at index # " + std::to_string(index) +
                            " - transaction array length: " + std::to_string(Transactions.size()));
        return result;
    } catch (...) {
        transaction.reset();
        const std::string text =
            "Exception on \"AddTransaction\" - code error: #" + std::to_string(step);
        SetLastError(text);
        Log(DiagId, text);
        return nullptr;
    }
}

CTransaction* CTransactionsSession::GetTransaction(const std::string& id) {
    try {
        if (!CheckSavedLength("GetTransaction")) return nullptr;
        for (auto& transaction : Transactions)
            if (transaction && transaction->GetTransactionId() == id) return transaction.get();
        return nullptr;
    } catch (...) {
        SetLastError("Exception on \"GetTransaction\" - tr_id: " + id);
        return nullptr;
    }
}

bool CTransactionsSession::AssignMessage(CMessage& message, CTransaction*& transaction) {
    // Cleared first, so every path that finds or creates nothing leaves the caller with null.
    transaction = nullptr;
    try {
        std::unique_ptr<CMessage> copy = CopyMessage(message);
        if (!copy) return false;
        for (auto& candidate : Transactions) {
            if (!candidate) continue;
            if (candidate->SendSyncMessage(copy)) {
                transaction = candidate.get();
                return true;
            }
            // A candidate that refused may have left the pointer empty; with no copy left to
            // offer, the search ends with false and no transaction.
            if (!copy) return false;
        }
        copy.reset();
        // Only a request (type 1) that no transaction took gets a new server transaction, started
        // at once and remembered as current only when IsDialogRequest says so. The result stays
        // false, which tells ProcessInterfaceMessage the request is new.
        if (message.GetMessageType() == 1) {
            transaction =
                AddTransaction(GetProtocol(), TR_SERVER, IsDialogRequest(message), &message);
            if (transaction) transaction->Start();
        }
        return false;
    } catch (...) {
        Log(DiagId, "Exception on \"AssignMessage\" ->SendMessage");
        return false;
    }
}

void CTransactionsSession::ProcessTransactionError(CTransaction* transaction) {
    if (!transaction) return;
    // Read before the try, so the exception log line can still name the transaction.
    const std::string id = std::to_string(transaction->GetID());
    try {
        if (GetVerbosity() > 0)
            Log(DiagId, "\"ProcessTransactionError\" -> Error event from transaction " +
                            transaction->GetName() + " tr_id: " + id);
        // A failure of the subclass handler is only logged; the caller gets no result.
        if (!DoProcessTransactionError(transaction))
            Log(DiagId, "\"ProcessTransactionError\" -> Processing failure: " + GetLastError());
    } catch (...) {
        Log(DiagId, "Exception on \"ProcessTransactionError\" -> tr_id: " + id);
    }
}

bool CTransactionsSession::DoProcessTransactionError(CTransaction*) {
    // A failed transaction counts as a time-out: a client still connecting is rejected, a
    // disconnect in progress ends the session, and a server still setting up is disconnected.
    // Every other state ignores it, and the result is true in all cases.
    switch (Status) {
        case SS_CLIENT_CONNECTING:
        case SS_CLIENT_CONNECT_PROGRESS:
            EventClientRejected(OUTCOME_TIMEOUT, nullptr);
            break;
        case SS_CLIENT_DISCONNECTING:
        case SS_SERVER_DISCONNECTING:
            EventTerminated(OUTCOME_TIMEOUT);
            break;
        case SS_SERVER_CONNECTING:
        case SS_SERVER_AUTHENTICATING:
        case SS_SERVER_CONNECT_PROGRESS:
            EventServerDisconnected(OUTCOME_TIMEOUT);
            break;
        default:
            break;
    }
    return true;
}

bool CTransactionsSession::CheckTransactions(uint32_t elapsed) {
    try {
        // Three passes in order: report failures, destroy terminated transactions, then trim
        // trailing free slots.
        if (!CheckSavedLength("CheckTransactions")) return false;
        // The array may shrink under the loops (a failure can end the session), so the
        // bound is read on every turn.
        for (size_t i = 0; i < Transactions.size(); ++i) {
            CTransaction* transaction = Transactions[i].get();
            if (!transaction) continue;
            try {
                // ConsumeFailure is true only once per failure, so each failure is reported once;
                // a transaction that throws here has its slot freed.
                if (transaction->ConsumeFailure()) ProcessTransactionError(transaction);
            } catch (...) {
                if (i < Transactions.size()) Transactions[i].reset();
                Log(DiagId, "Exception on transaction failure checking at index " +
                                std::to_string(i) + " of " + std::to_string(Transactions.size()));
            }
        }
        // Re-saved because the failure pass may have changed the length, which would otherwise
        // fail the next check.
        SavedLength = Transactions.size();
        for (size_t i = 0; i < Transactions.size(); ++i) {
            CTransaction* transaction = Transactions[i].get();
            if (!transaction || !transaction->IsTerminated()) continue;
            if (GetVerbosity() > 3)
                Log(DiagId, "TR ID:" + std::to_string(transaction->GetID()) +
                                " ready to be terminated ...");
            try {
                // Stopped first so it stops listening to the clock before its destructor runs; the
                // slot is freed even when Stop throws.
                transaction->Stop();
            } catch (...) {
                Log(DiagId, "Exception while free transaction -> stopping transaction ");
            }
            Transactions[i].reset();
        }
        // elapsed is subtracted from a countdown: with the 1000 ms start and an elapsed of 200 per
        // call, the trim runs on every fifth call and the countdown is reset to 1000.
        CompactionCountdown -= static_cast<int32_t>(elapsed);
        if (CompactionCountdown <= 0) {
            CompactionCountdown = kCompactionMs;
            const size_t before = Transactions.size();
            // Only trailing free slots go, so live transactions keep their indexes: [A, empty, B,
            // empty, empty] becomes [A, empty, B].
            while (!Transactions.empty() && !Transactions.back())
                Transactions.pop_back();
            if (Transactions.size() != before) {
                SavedLength = Transactions.size();
                if (GetVerbosity() > 3)
                    Log(DiagId, "\"CheckTransactions\" -> transactions removed - left: " +
                                    std::to_string(Transactions.size()));
            }
        }
        return true;
    } catch (...) {
        Log(DiagId, "Exception on \"CheckTransactions\"");
        return false;
    }
}

bool CTransactionsSession::ProcessInterfaceMessage(CMessage& message) {
    if (GetVerbosity() > 3) Log(DiagId, "\"ProcessMessage\" -> before AssignMessage");
    CTransaction* transaction = nullptr;
    // For a request no transaction took, AssignMessage has already created and started the server
    // transaction by the time this returns.
    const bool assigned = AssignMessage(message, transaction);
    const uint8_t type = message.GetMessageType();
    if (GetVerbosity() > 3)
        Log(DiagId, "\"ProcessMessage\" -> " + message.GetLogText() +
                        " - msg type: " + MessageTypeText(static_cast<TMessageType>(type)) +
                        " - assigned: " + (assigned ? "true" : "false"));
    switch (static_cast<TMessageType>(type)) {
        case TMessageType::Request:
            // A request some transaction took is left to it; only a new request reaches
            // ProcessIncomingRequest.
            if (assigned) return true;
            if (!transaction) {
                Log(DiagId,
                    "\"ProcessMessage\" -> request message processing failure: "
                    "transaction not allocated");
                return false;
            }
            if (!ProcessIncomingRequest(message, transaction)) {
                Log(DiagId,
                    "\"ProcessMessage\" -> request message processing failure: " + GetLastError());
                return false;
            }
            return true;
        case TMessageType::Response:
            if (assigned) {
                if (!ProcessResponse(message, transaction)) {
                    Log(DiagId, "\"ProcessMessage\" -> response message processing failure: " +
                                    GetLastError());
                    return false;
                }
                return true;
            }
            // A response no transaction took goes to ProcessUnassignedResponse, which refuses it
            // unless a subclass overrides it.
            if (!ProcessUnassignedResponse(message)) {
                Log(DiagId, "\"ProcessMessage\" -> failure: response not assigned to transaction");
                return false;
            }
            return true;
        case TMessageType::Ack:
            // An ACK no transaction took is refused without calling the handler.
            return assigned && ProcessAckMessage(message, transaction);
        default:
            return false;
    }
}

bool CTransactionsSession::Stop() {
    // Each transaction is stopped in its own try, so one that throws does not keep the rest from
    // stopping or skip the session's own Stop.
    for (size_t i = 0; i < Transactions.size(); ++i) {
        try {
            if (Transactions[i]) Transactions[i]->Stop();
        } catch (...) {
            Log(DiagId,
                " -> StopTransactions -> exception on \" stop transaction #\"" + std::to_string(i));
        }
    }
    return CSession::Stop();
}

void CTransactionsSession::SetOwner(const TSessionOwner& owner) {
    // Pushes the new owner and the event type to every live transaction, as AddTransaction does
    // for new ones.
    CSession::SetOwner(owner);
    try {
        for (auto& transaction : Transactions)
            if (transaction) {
                transaction->Owner = owner;
                transaction->EventType = GetEventType();
            }
    } catch (...) {
        Log(DiagId, "Exception on SetOwner");
    }
}

// Destroys each transaction, logging the operation text and the index of any that throws, then
// empties the array and saves length 0, so CheckSavedLength passes again.
void CTransactionsSession::FreeTransactions(const std::string& operation) {
    for (size_t i = 0; i < Transactions.size(); ++i) {
        try {
            Transactions[i].reset();
        } catch (...) {
            Log(DiagId, GetName() + operation + std::to_string(i));
        }
    }
    Transactions.clear();
    SavedLength = 0;
}

// Once this has run the array is empty, so CanTerminate becomes true.
bool CTransactionsSession::DoTerminate() {
    FreeTransactions(" -> DoTerminate -> exception on \" free transaction #\"");
    return true;
}

bool CTransactionsSession::DoEventTerminated(uint8_t) {
    FreeTransactions(" -> exception on \"DoEventTerminated\"");
    return true;
}

bool CTransactionsSession::DoFreeProtocol() {
    try {
        // Freeing the protocol frees the transactions the same way that terminating does.
        return DoTerminate();
    } catch (...) {
        Log(DiagId, "Exception on \"DoFreeProtocol\"");
        return false;
    }
}
