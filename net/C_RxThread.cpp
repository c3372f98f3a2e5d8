/*
 * Runs one UDP socket's receive loop on its own time-critical thread. It hands each datagram or
 * receive error to the owner's callbacks, holding the owner's lock when one is given. The
 * constructor starts the thread and returns once the thread has recorded its ID. The thread then
 * blocks until Resume and loops while the socket is active and no stop is requested. The flags
 * FStarted, FResumed, FWaitingForLock and FEnded share FStateLock and FStateChanged. These let
 * WaitQuiet block until the thread has ended or is parked waiting for the owner's lock.
 */
#include "C_RxThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "C_UDPSocket.h"
#include "DateTime.h"
#include "ThreadPriority.h"

namespace {

// The handler warning measures the callback alone (over 250 ms). The lock warning measures from
// before entering the lock to after leaving it (251 ms or more), so it also counts time spent
// waiting for the lock.
constexpr uint32_t kHandlerWarningMs = 250;
constexpr uint32_t kLockedWarningMs = 251;
// After an exception in a turn the thread pauses this long before receiving again; a stop ends the
// pause early.
constexpr auto kFailurePause = std::chrono::milliseconds(500);

}  // namespace

// The thread is created in the body, after every member it reads has been initialised.
CRxThread::CRxThread(CUDPSocket& socket, int fd, TUdpDatagramHandler onDatagram,
                     TUdpErrorHandler onError, const TRxLock& lock)
    : FSocket(socket),
      FFd(fd),
      FSocketID(socket.GetID()),
      FOnDatagram(std::move(onDatagram)),
      FOnError(std::move(onError)),
      Lock(lock) {
    FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
    // The thread exists (and has an identifier) once the constructor returns.
    std::unique_lock guard(FStateLock);
    FStateChanged.wait(guard, [this] { return FStarted; });
}

// The join waits for the receive loop, which checks the stop only between receives.
CRxThread::~CRxThread() {
    Terminate();
    if (FThread.joinable()) FThread.join();
}

// Until this is called the thread receives nothing; a stop also releases this initial wait.
void CRxThread::Resume() {
    std::lock_guard guard(FStateLock);
    FResumed = true;
    FStateChanged.notify_all();
}

void CRxThread::Terminate() {
    FThread.request_stop();
    // Taking the state lock orders the request before any later check of the waiter.
    std::lock_guard guard(FStateLock);
    FStateChanged.notify_all();
}

// Returns at once on the receive thread itself, which would otherwise wait for itself.
// FWaitingForLock means the thread is entering the owner's lock, so a caller that holds that lock
// can go on without a deadlock.
void CRxThread::WaitQuiet() {
    if (std::this_thread::get_id() == FThread.get_id()) return;
    std::unique_lock guard(FStateLock);
    FStateChanged.wait(guard, [this] { return FEnded || FWaitingForLock; });
}

bool CRxThread::HasEnded() const {
    std::lock_guard guard(FStateLock);
    return FEnded;
}

void CRxThread::SetPendingLock(const TRxLock& lock) {
    std::lock_guard guard(FStateLock);
    PendingLock = lock;
}

// Called only after each receive returns and before the lock is entered, so the Leave at the end
// of a turn always matches the lock that was entered.
void CRxThread::TakePendingLock() {
    std::lock_guard guard(FStateLock);
    if (PendingLock) {
        Lock = *PendingLock;
        PendingLock.reset();
    }
}

// Without a lock this only reports whether to go on. True means the lock was entered and the
// caller must Leave it. Checking the stop under FStateLock pairs with Terminate notifying under
// the same lock.
bool CRxThread::EnterLock(const std::stop_token& stop) {
    if (!Lock) return !stop.stop_requested();
    {
        std::lock_guard guard(FStateLock);
        if (stop.stop_requested()) return false;
        // Whoever stops the socket may hold this very lock; it must not wait for us.
        FWaitingForLock = true;
        FStateChanged.notify_all();
    }
    Lock.Enter();
    std::lock_guard guard(FStateLock);
    FWaitingForLock = false;
    return true;
}

void CRxThread::PauseAfterFailure(const std::stop_token& stop) {
    std::unique_lock guard(FStateLock);
    FStateChanged.wait_for(guard, stop, kFailurePause, [] { return false; });
}

// The thread ID and FStarted are published before the wait for Resume, so the constructor returns
// while the thread is still parked. The loop also ends when the socket becomes inactive. FEnded is
// set on every exit path, since the exceptions of a turn are caught inside.
void CRxThread::Execute(std::stop_token stop) {
    SetCurrentThreadName(("UDP-RX" + std::to_string(FSocketID) + "-THR").c_str());
    SetCurrentThreadPriority(TThreadPriority::TimeCritical);
    {
        std::unique_lock guard(FStateLock);
        FThreadID = static_cast<int32_t>(::gettid());
        FStarted = true;
        FStateChanged.notify_all();
        FStateChanged.wait(guard, stop, [this] { return FResumed; });
    }
    // One buffer is reused for every datagram, so the handler's data is overwritten by the next
    // receive.
    std::vector<uint8_t> buffer(kBufferSize);
    while (!stop.stop_requested() && FSocket.IsActive()) {
        try {
            ReceiveOne(stop, buffer);
        } catch (const std::exception& e) {
            FSocket.Log(FSocketID, "recvfrom Exception: " + std::string(e.what()) + " " +
                                       std::to_string(LastError));
            PauseAfterFailure(stop);
        } catch (...) {
            FSocket.Log(FSocketID, "recvfrom Exception: unknown " + std::to_string(LastError));
            PauseAfterFailure(stop);
        }
    }
    std::lock_guard guard(FStateLock);
    FEnded = true;
    FStateChanged.notify_all();
}

void CRxThread::ReceiveOne(const std::stop_token& stop, std::vector<uint8_t>& buffer) {
    sockaddr_in from{};
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // MSG_TRUNC makes the call return the datagram's real length, so that one longer
    // than the buffer is recognised and never delivered cut short.
    const ssize_t received = ::recvmsg(FFd, &header, MSG_TRUNC);
    // errno is captured at once because TakePendingLock and the later calls may change it.
    const int receiveError = received < 0 ? errno : 0;
    TakePendingLock();
    // Stop releases a blocked receive by shutting the socket down; what comes back then
    // is not for the owner.
    if (stop.stop_requested()) return;

    char text[INET_ADDRSTRLEN] = {};
    std::string address;
    uint16_t port = 0;
    // Sender text is filled only when the kernel wrote a full IPv4 address; otherwise address is
    // empty, port 0 and source ":0".
    if (header.msg_namelen >= sizeof from && from.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr) {
        address = text;
        port = ntohs(from.sin_port);
    }
    const std::string source = address + ":" + std::to_string(port);
    const std::string tag = "RTP " + source;

    // Three cases are errors: a failed receive, a reported length above the buffer size, and the
    // MSG_TRUNC flag. Example: a 3000-byte datagram into a smaller buffer reports 3000, so the
    // owner gets EMSGSIZE and the datagram is dropped.
    if (received < 0 || received > kBufferSize || (header.msg_flags & MSG_TRUNC) != 0) {
        LastError = received < 0 ? receiveError : EMSGSIZE;
        // An interrupted receive is dropped silently and the loop reads again.
        if (LastError == EINTR) return;
        if (!EnterLock(stop)) return;
        if (!stop.stop_requested() && FOnError) {
            try {
                FOnError(FSocketID, address, LastError, port);
            } catch (...) {
                // The owner's failure is its own; the thread keeps receiving.
            }
        }
        if (Lock) Lock.Leave(tag);
        return;
    }

    LastLength = static_cast<int32_t>(received);
    // Taken before EnterLock so that the lock warning includes the wait for the lock.
    const uint32_t lockStart = GetTickCount();
    if (!EnterLock(stop)) return;
    if (!stop.stop_requested() && FOnDatagram) {
        const uint32_t start = GetTickCount();
        try {
            FOnDatagram(FSocketID, address, LastLength, buffer.data(), port);
        } catch (...) {
            FSocket.Log(FSocketID, "Exception on packet received from " + source);
        }
        // Unsigned subtraction gives the right duration even across one wrap of the tick counter.
        const uint32_t took = GetTickCount() - start;
        if (took > kHandlerWarningMs) {
            FSocket.Log(FSocketID, "Warning!! ###" + source + " udp processing time too long: " +
                                       std::to_string(took) + " msec.");
        }
    }
    if (Lock) {
        Lock.Leave(tag);
        const uint32_t took = GetTickCount() - lockStart;
        if (took >= kLockedWarningMs) {
            FSocket.Log(FSocketID, "Warning! " + source + " udp processing time too long: " +
                                       std::to_string(took) + " msec.");
        }
    }
}
