// A SIP transaction over UDP: one request with its responses, retransmissions and
// time-outs. The four kinds (client and server, INVITE and not) derive from it.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "C_SipMessage.h"
#include "C_Transaction.h"
#include "SipTimers.h"
#include "session_types.h"

// Timer indexes; C is never started.
enum : uint8_t {
    TIMER_A,
    TIMER_B,
    TIMER_C,
    TIMER_D,
    TIMER_E,
    TIMER_F,
    TIMER_G,
    TIMER_H,
    TIMER_I,
    TIMER_J,
    TIMER_K,
    TIMER_P,
    TIMER_COUNT
};

class CSIPTransaction : public CTransaction {
public:
    static constexpr int32_t kTickMs = kSipTimers.TickMs;
    static constexpr int32_t kMaxInterval = kSipTimers.T2;

    explicit CSIPTransaction(int32_t id);
    ~CSIPTransaction() override;

    bool Init() override;
    bool CopyRequest(CMessage* request) override;
    int32_t GetClockInterval() override { return kTickMs; }
    bool ConsumeFailure() override;
    bool IsTerminated() override { return Status == TS_TERMINATED; }
    // The branch of the request's top Via.
    std::string GetTransactionId() override;
    // Server kinds copy the request's Via and CSeq into the response and send it.
    virtual bool SendResponse(CSipMessage& response);

    uint8_t GetStatus() const { return Status; }
    std::string GetStatusText() const { return TransactionStatusText(Status); }
    int32_t GetTimer(int timer) const { return Timers[static_cast<size_t>(timer)]; }
    CSipMessage* GetRequest() const { return Request.get(); }
    const std::string& GetLastResponse() const { return LastResponse; }

protected:
    // Counts a running timer down; true on the tick it expires.
    bool TimerExpired(int timer);
    void SetTimer(int timer, int32_t ticks) { Timers[static_cast<size_t>(timer)] = ticks; }
    // Doubles the retransmission interval and returns it capped at kMaxInterval.
    int32_t NextInterval();
    // Client kinds: (re)transmits the request; false sets the last error.
    bool TransmitRequest();
    // Server kinds: sends the last response again to where the request came from.
    bool SendLastResponse();
    // Encodes, keeps as the last response and sends a response of this transaction.
    bool SendEncodedResponse(CSipMessage& response, const std::string& failureText);
    // Puts a new branch into the request's top Via (unless `keepBranch`) and rebuilds the
    // Via slot as the single Via this side sends.
    void RebuildVia(bool keepBranch);
    std::string MethodText() const;
    std::string BranchText() const;
    bool SendThroughTransport(CSipMessage& message);
    void FillOutgoing(CSipMessage& message);

    uint8_t Status = TS_TRYING;
    std::array<int32_t, TIMER_COUNT> Timers;
    int32_t Interval = kSipTimers.T1;  // ticks; doubled on every retransmission
    std::string LastResponse;
    std::unique_ptr<CSipMessage> Request;
};
