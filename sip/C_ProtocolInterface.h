// Owns every session of one protocol: one list per session type, hands each received
// message to the session it belongs to, creates a session when a request starts one,
// and destroys sessions some time after they ended.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "C_Clocked.h"
#include "C_Session.h"
#include "Definitions.h"

class CClock;

class CProtocolInterface : public CClocked {
public:
    static constexpr int kSessionTypeCount = static_cast<int>(TSessionType::UserImage) + 1;
    static constexpr int32_t kClockInterval = 50;
    static constexpr int32_t kCompactionMs = 60000;
    using TIncomingSessionHandler = std::function<void(CSession*, int32_t)>;

    explicit CProtocolInterface(int32_t id);
    ~CProtocolInterface() override;

    // The factory's system lock (a lock of the interface's own without a factory).
    void EnterLock() override { Lock->lock(); }
    void LeaveLock() override { Lock->unlock(); }
    std::recursive_mutex& GetLock() { return *Lock; }
    bool Start() override;
    bool Stop() override;
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;
    bool ProcessMessage(CMessage&) override { return true; }
    // Run after a request has created a session; raises OnIncomingSession.
    virtual bool ProcessIncomingSession(CSession* session);
    virtual int32_t GetClockInterval() { return kClockInterval; }
    virtual int32_t GetSessionListIncrement(uint8_t type);
    virtual std::unique_ptr<CSession> GetSessionInstance(uint8_t type, CMessage* message) = 0;
    virtual bool DecodeProtocolMessage(CMessage& message, uint8_t& type) = 0;
    virtual bool ProcessProtocolMessage(CMessage& message, uint8_t& type) = 0;
    virtual std::unique_ptr<CMessage> CopyMessage(CMessage& message) = 0;
    virtual uint8_t GetProtocol() = 0;

    // Sizes the lists and registers with the protocol's clock; called once.
    bool InitSessionLists();
    // The entry point from the transport; the interface owns the message from here on.
    bool ReceiveProtocolMessage(std::unique_ptr<CMessage> message);
    // A new session of the type in a free slot of its list, initialised with the message
    // (or none); nothing with the last error set.
    CSession* GetSession(uint8_t type, CMessage* message);
    // Offers the message to the sessions of the type (types 1 to 5 for type 0); true when
    // one took it (the message is then gone).
    bool AssignProtocolMessage(std::unique_ptr<CMessage>& message, uint8_t type);
    bool OwnerCallIdExists(int32_t callId);

    int32_t GetSessionListLength(uint8_t type);
    CSession* GetSessionAt(uint8_t type, int32_t index);
    int32_t GetSessionCount(uint8_t type);

    TIncomingSessionHandler OnIncomingSession;

protected:
    // The one way a session leaves its slot: SessionFreeing is told first, then the
    // session is destroyed, all under the interface's lock.
    void FreeSession(uint8_t type, size_t index);
    // The owner clears every reference it keeps to `session`, which is about to be
    // destroyed.
    virtual void SessionFreeing(CSession* /*session*/) {}
    // A request that needed a session got none (no free slot, no session class): the
    // protocol may answer it so that the peer stops retransmitting.
    virtual void SessionRefused(CMessage& /*request*/) {}
    // Tenths of a millisecond since `start`.
    static int64_t ElapsedTenths(std::chrono::steady_clock::time_point start);

    std::array<std::vector<std::unique_ptr<CSession>>, kSessionTypeCount> Sessions;
    int32_t CompactionCountdown = kCompactionMs;
    std::recursive_mutex* Lock;

private:
    std::recursive_mutex FOwnLock;
    CClock* FClock = nullptr;
};
