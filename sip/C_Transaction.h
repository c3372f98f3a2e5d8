// The protocol-neutral transaction: a clocked message server without a thread of its own
// that counts its timers in ticks of its transport's clock. Messages given to it are
// processed in the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "C_Clocked.h"
#include "T_SessionOwner.h"

class CClock;

class CTransaction : public CClocked {
public:
    explicit CTransaction(int32_t id);
    // Stops it and leaves the clock; a subclass calls Shutdown first in its own destructor.
    ~CTransaction() override;

    int32_t GetQueueTimeThreshold() override { return 2 * GetClockInterval(); }
    // Start and stop listening to the clock.
    bool Start() override;
    bool Stop() override;
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;
    // Keeps the transaction's own copy of the request.
    virtual bool CopyRequest(CMessage* request) = 0;
    // Milliseconds between two ticks of the transaction's timers.
    virtual int32_t GetClockInterval() = 0;
    virtual bool CheckStatus() = 0;
    // True exactly once for a failed transaction, which then counts as terminated.
    virtual bool ConsumeFailure() = 0;
    virtual bool IsTerminated() = 0;
    virtual std::string GetTransactionId();
    // Registers with the clock of the transport id, then InitTransaction.
    virtual bool Init();
    virtual bool IsServer() = 0;
    virtual bool InitTransaction() { return true; }

    uint8_t TransportId = 1;  // selects the transport and the clock
    int32_t SessionId = 0;    // the owning session's diagnostic id; log lines go under it
    TSessionOwner Owner;
    uint8_t EventType = 0;
    bool DumpEnabled = true;  // copied into every message the transaction sends

protected:
    void Shutdown();
    CClock* GetClock();

private:
    bool FShutDown = false;
    bool FListening = false;
};
