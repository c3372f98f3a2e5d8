// A session that owns transactions: it routes each protocol message to the transaction
// it belongs to, creates a server transaction for a new request, and on every tick
// reports failed transactions and destroys ended ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "C_Session.h"
#include "C_Transaction.h"

class CTransactionsSession : public CSession {
public:
    static constexpr int32_t kCompactionMs = 1000;

    explicit CTransactionsSession(int32_t id);
    ~CTransactionsSession() override;

    // A new transaction for `message` (remembered as the current one), not yet started;
    // nothing with the last error set.
    CTransaction* AddTransaction(uint8_t protocol, uint8_t direction, CMessage* message);
    CTransaction* AddTransaction(uint8_t protocol, uint8_t direction, bool remember,
                                 CMessage* message);
    CTransaction* GetTransaction(const std::string& id);
    CTransaction* GetCurrentTransaction() { return GetTransaction(CurrentTransactionId); }
    // Offers a copy of the message to the transactions: true when one took it; false with
    // `transaction` set to a new server transaction for a request none took.
    bool AssignMessage(CMessage& message, CTransaction*& transaction);
    void ProcessTransactionError(CTransaction* transaction);
    int32_t GetTransactionCount() const { return static_cast<int32_t>(Transactions.size()); }
    int32_t GetLiveTransactionCount() const;
    bool Stop() override;
    void SetOwner(const TSessionOwner& owner) override;

protected:
    bool CanTerminate() override { return Transactions.empty(); }
    bool CheckTransactions(uint32_t elapsed) override;
    bool ProcessInterfaceMessage(CMessage& message) override;
    bool DoTerminate() override;
    bool DoEventTerminated(uint8_t outcome) override;
    bool DoFreeProtocol() override;
    virtual bool DoProcessTransactionError(CTransaction* transaction);
    virtual bool ProcessIncomingRequest(CMessage& request, CTransaction* transaction) = 0;
    virtual bool ProcessResponse(CMessage& response, CTransaction* transaction) = 0;
    virtual bool ProcessAckMessage(CMessage&, CTransaction*) { return true; }
    virtual bool ProcessUnassignedResponse(CMessage&) { return false; }
    virtual bool IsDialogRequest(CMessage&) { return true; }
    // False (with the log line and last error) when the array length changed behind the
    // session's back.
    bool CheckSavedLength(const std::string& operation);
    void FreeTransactions(const std::string& operation);

    std::vector<std::unique_ptr<CTransaction>> Transactions;  // an empty slot is free
    size_t SavedLength = 0;
    std::string CurrentTransactionId;
    int32_t CompactionCountdown = kCompactionMs;
};
