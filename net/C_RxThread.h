// The receive thread of one UDP socket: it blocks in the receive call and hands each
// datagram, or each receive error, to the socket's owner, holding the owner's lock while
// the owner's callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "C_Factory.h"
#include "T_RxLock.h"

class CUDPSocket;

class CRxThread {
public:
    // Datagrams longer than this are not delivered but reported as receive errors.
    static constexpr int32_t kBufferSize = 32768;

    // Starts the thread suspended: it receives nothing until Resume. `fd` stays owned by
    // the socket, which closes it only once the thread will not use it again (WaitQuiet).
    CRxThread(CUDPSocket& socket, int fd, TUdpDatagramHandler onDatagram, TUdpErrorHandler onError,
              const TRxLock& lock);
    // Asks the thread to end and joins it.
    ~CRxThread();
    CRxThread(const CRxThread&) = delete;
    CRxThread& operator=(const CRxThread&) = delete;

    void Resume();
    // Asks the thread to end; a suspended thread wakes and ends. No callback starts
    // after this returns.
    void Terminate();
    // After Terminate and the release of a blocked receive: waits until the thread has
    // ended, or is waiting for the owner's lock, or is the calling thread itself. In each
    // case it will not touch the descriptor again, and it ends on its own (a lock waiter
    // as soon as the lock is free), so the descriptor may be closed.
    void WaitQuiet();
    bool HasEnded() const;
    // The lock the thread takes over when its receive call next returns.
    void SetPendingLock(const TRxLock& lock);
    // The kernel's thread identifier.
    int32_t GetThreadID() const { return FThreadID.load(); }

private:
    void Execute(std::stop_token stop);
    void ReceiveOne(const std::stop_token& stop, std::vector<uint8_t>& buffer);
    // Takes the owner's lock unless terminating; false leaves it untaken.
    bool EnterLock(const std::stop_token& stop);
    void TakePendingLock();
    void PauseAfterFailure(const std::stop_token& stop);

    CUDPSocket& FSocket;
    const int FFd;
    const int32_t FSocketID;
    TUdpDatagramHandler FOnDatagram;
    TUdpErrorHandler FOnError;
    TRxLock Lock;                        // the lock in use; only the thread touches it
    std::optional<TRxLock> PendingLock;  // guarded by FStateLock
    int32_t LastLength = 0;
    int32_t LastError = 0;

    mutable std::mutex FStateLock;
    std::condition_variable_any FStateChanged;
    bool FStarted = false;
    bool FResumed = false;
    bool FWaitingForLock = false;
    bool FEnded = false;
    std::atomic<int32_t> FThreadID{0};
    std::jthread FThread;  // last: it starts once everything above exists
};
