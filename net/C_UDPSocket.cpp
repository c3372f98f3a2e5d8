/*
 * Owns one bound IPv4 UDP descriptor and the thread that receives on it. SetBinding creates and
 * binds the descriptor, then creates the thread suspended; Start resumes it. Stop terminates the
 * thread, shuts the descriptor down, waits until the thread no longer uses it, and closes it.
 * Datagrams and errors pass through DispatchDatagram and DispatchError, which copy the current
 * handler under FHandlersLock and call the copy outside it. FHandleLock guards the descriptor and
 * buffer sizes, and FRxThreadLock guards the thread pointer.
 */
#include "C_UDPSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "DateTime.h"

namespace {

// Sends that take longer than this many milliseconds are logged as a warning.
constexpr uint32_t kSendWarningMs = 50;

// Kept per thread, so a bind error is visible only to the thread that called InitSocket, and
// concurrent binds on other threads cannot overwrite it.
thread_local int32_t t_BindError = 0;

std::string Endpoint(const std::string& address, uint16_t port) {
    return address + ":" + std::to_string(port);
}

// Yields -1 when getsockopt fails, and that -1 is what gets logged.
int ReadBufferSize(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

}  // namespace

int32_t CUDPSocket::ThreadBindError() {
    return t_BindError;
}

void CUDPSocket::ClearThreadBindError() {
    t_BindError = 0;
}

CUDPSocket::CUDPSocket(int32_t id, const TRxLock& rxLock) : CLoggable(id, false), RxLock(rxLock) {}

// The thread object is moved out and destroyed outside FRxThreadLock, because its destructor joins
// the thread and may block.
CUDPSocket::~CUDPSocket() {
    try {
        bool hasThread = false;
        {
            std::lock_guard guard(FRxThreadLock);
            hasThread = RxThread != nullptr;
        }
        if (hasThread && Active.load()) Stop();
        std::unique_ptr<CRxThread> thread;
        {
            std::lock_guard guard(FRxThreadLock);
            thread = std::move(RxThread);
        }
        thread.reset();
        {
            std::lock_guard guard(FHandleLock);
            Handle.Close();
        }
        Log(ID, "\"Free\" -> udp socket (" + Endpoint(BindAddress, BindPort) +
                    ") successfully destroyed!");
    } catch (...) {
        // A destructor reports what it can and never throws.
    }
}

bool CUDPSocket::SetBinding(const std::string& address, uint16_t port) {
    try {
        // A socket binds only once: an active socket or an open descriptor refuses a second
        // binding.
        if (Active.load() || Handle.IsValid()) {
            SetLastError("\"SetBinding\" -> socket already bound to " +
                         Endpoint(BindAddress, BindPort));
            return false;
        }
        BindAddress = address.substr(0, kMaxAddressLength);
        BindPort = port;
        if (InitSocket()) {
            CreateRxThread();
            Log(ID, "\"SetBinding\" -> Bind udp socket to address " + Endpoint(BindAddress, port) +
                        " OK");
        } else {
            Log(ID, "\"SetBinding\" -> an error occurred while binding udp socket to address " +
                        Endpoint(BindAddress, port) + "!");
        }
        // Active is set only by a successful InitSocket, so this returns false whenever binding
        // failed.
        return Active.load();
    } catch (...) {
        SetLastError("Exception on \"SetBinding\"");
        return false;
    }
}

bool CUDPSocket::InitSocket() {
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    TFileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.IsValid()) {
        t_BindError = errno;
        const std::string text =
            "\"Init\" -> udp socket creation failed! error: " + std::to_string(errno);
        Log(ID, text);
        SetLastError(text);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(BindPort);
    int bindError = 0;
    // Text that is not a dotted IPv4 address counts as EINVAL, the same as a failed bind.
    // t_BindError is written on every call, so a success clears an earlier error.
    if (::inet_pton(AF_INET, BindAddress.c_str(), &local.sin_addr) != 1) {
        bindError = EINVAL;
    } else if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        bindError = errno;
    }
    t_BindError = bindError;
    if (bindError != 0) {
        const std::string text = "\"Init\" -> bind of " + Endpoint(BindAddress, BindPort) +
                                 " failed! winsock error: " + std::to_string(bindError);
        Log(ID, text);
        SetLastError(text);
        errno = 0;
        return false;
    }
    // LocalAddress records the address actually bound, including the port the kernel chooses when
    // BindPort is 0.
    socklen_t length = sizeof LocalAddress;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&LocalAddress), &length);
    {
        std::lock_guard guard(FHandleLock);
        Handle = std::move(fd);
        ApplyBufferSizes(true);
    }
    // Active is set last, so SendTo, which checks it first, accepts sends only once Handle is in
    // place.
    MaxMessageSize = kMaxDatagramSize;
    Active = true;
    return true;
}

// Both options are attempted even if the first fails; the result is false if either fails. Sizes
// set before binding are applied here from InitSocket.
bool CUDPSocket::ApplyBufferSizes(bool logFailures) {
    std::lock_guard guard(FHandleLock);
    bool ok = true;
    const int tx = TxBufferSize;
    const int rx = RxBufferSize;
    if (::setsockopt(Handle.Get(), SOL_SOCKET, SO_SNDBUF, &tx, sizeof tx) != 0) {
        ok = false;
        if (logFailures) Log(ID, "\"InitSocket\" -> failure while setting TX buffer size!");
    }
    if (::setsockopt(Handle.Get(), SOL_SOCKET, SO_RCVBUF, &rx, sizeof rx) != 0) {
        ok = false;
        if (logFailures) Log(ID, "\"InitSocket\" -> failure while setting RX buffer size!");
    }
    return ok;
}

void CUDPSocket::CreateRxThread() {
    std::lock_guard guard(FRxThreadLock);
    // The callbacks capture this, so the thread must end before the socket goes; the destructor
    // resets RxThread before closing the handle. The descriptor stays owned by Handle.
    RxThread = std::make_unique<CRxThread>(
        *this, Handle.Get(),
        [this](int32_t id, const std::string& address, int32_t length, const uint8_t* data,
               uint16_t port) { DispatchDatagram(id, address, length, data, port); },
        [this](int32_t id, const std::string& address, int32_t error, uint16_t port) {
            DispatchError(id, address, error, port);
        },
        RxLock);
}

// The handler is called outside the lock, so it may itself call SetDatagramHandler, and replacing
// the handler mid-call does not destroy the running function.
void CUDPSocket::DispatchDatagram(int32_t id, const std::string& address, int32_t length,
                                  const uint8_t* data, uint16_t port) {
    TUdpDatagramHandler handler;
    {
        std::lock_guard guard(FHandlersLock);
        handler = DatagramHandler;
    }
    if (handler) handler(id, address, length, data, port);
}

void CUDPSocket::DispatchError(int32_t id, const std::string& address, int32_t error,
                               uint16_t port) {
    TUdpErrorHandler handler;
    {
        std::lock_guard guard(FHandlersLock);
        handler = ErrorHandler;
    }
    if (handler) handler(id, address, error, port);
}

void CUDPSocket::SetDatagramHandler(TUdpDatagramHandler handler) {
    std::lock_guard guard(FHandlersLock);
    DatagramHandler = std::move(handler);
}

void CUDPSocket::SetErrorHandler(TUdpErrorHandler handler) {
    std::lock_guard guard(FHandlersLock);
    ErrorHandler = std::move(handler);
}

bool CUDPSocket::Start() {
    // CLoggable::Start runs even when the socket is inactive and false is returned.
    CLoggable::Start();
    if (!Active.load()) {
        SetLastError("SocketActivated false");
        return false;
    }
    std::lock_guard guard(FRxThreadLock);
    if (RxThread) RxThread->Resume();
    return true;
}

bool CUDPSocket::Stop() {
    try {
        if (!Active.load()) {
            SetLastError("SocketActivated false");
            return false;
        }
        {
            std::lock_guard guard(FRxThreadLock);
            if (RxThread) RxThread->Terminate();
        }
        DisposeSocket();
        std::unique_ptr<CRxThread> ended;
        {
            std::lock_guard guard(FRxThreadLock);
            // A thread still waiting for the owner's lock, or the calling thread itself, has not
            // ended; it is kept here and freed later by the destructor.
            if (RxThread && RxThread->HasEnded()) ended = std::move(RxThread);
        }
        ended.reset();
        Log(ID, "\"Stop\" -> udp socket #" + std::to_string(ID) + " rx successfully terminated!");
        CLoggable::Stop();
        return true;
    } catch (...) {
        SetLastError("Exception on \"Stop\"");
        return false;
    }
}

void CUDPSocket::DisposeSocket() {
    int fd = -1;
    {
        std::lock_guard guard(FHandleLock);
        // Without a descriptor, nothing is shut down and Active is left as it was.
        if (!Handle.IsValid()) return;
        fd = Handle.Get();
    }
    // Active is cleared before shutdown, so new sends are refused from this point.
    Active = false;
    // Shutting the socket down returns a blocked receive at once (closing alone would
    // not); the descriptor is closed only once the thread will not use it again.
    ::shutdown(fd, SHUT_RDWR);
    CRxThread* thread = nullptr;
    {
        std::lock_guard guard(FRxThreadLock);
        thread = RxThread.get();
        // Terminate is repeated so that DisposeSocket also stops the thread when called without
        // Stop.
        if (thread) thread->Terminate();
    }
    // Not under a lock: the thread may be in the owner's callback, sending on this socket.
    if (thread) thread->WaitQuiet();
    int error = 0;
    {
        std::lock_guard guard(FHandleLock);
        error = Handle.Close();
    }
    if (error != 0 && GetVerbosity() > 0)
        Log(ID, "Error on \"DisposeSocket\" code: " + std::to_string(error));
    errno = 0;
}

// Returns the bytes sent and sets errorCode. Empty target gives EDESTADDRREQ; inactive or closed
// socket gives EBADF; bad length, data or address gives EINVAL; a failed sendto gives its errno. A
// short send gives EMSGSIZE: length 100 with 60 sent returns 60.
int32_t CUDPSocket::SendTo(const std::string& destination, uint16_t port, int32_t& errorCode,
                           int32_t length, const uint8_t* data) {
    try {
        const std::string target = destination.substr(0, kMaxAddressLength);
        if (target.empty()) {
            errorCode = EDESTADDRREQ;
            SetLastError("Invalid destination IPaddress.");
            return 0;
        }
        if (!Active.load()) {
            errorCode = EBADF;
            SetLastError("Socket not actived.");
            return 0;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ssize_t sent = -1;
        int sendError = 0;
        const uint32_t start = GetTickCount();
        if (length < 0 || (length > 0 && data == nullptr) ||
            ::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
            sendError = EINVAL;
        } else {
            // Holding FHandleLock across sendto keeps DisposeSocket from closing the descriptor
            // mid-send.
            std::lock_guard guard(FHandleLock);
            if (!Handle.IsValid()) {
                errorCode = EBADF;
                SetLastError("Socket not actived.");
                return 0;
            }
            // MSG_NOSIGNAL makes a send on a shut-down socket fail with EPIPE instead of raising
            // SIGPIPE.
            sent = ::sendto(Handle.Get(), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (sent < 0) sendError = errno;
        }
        // Unsigned subtraction survives tick wrap: a start of 0xFFFFFFF0 and a current tick of
        // 0x10 give 32 ms.
        const uint32_t took = GetTickCount() - start;
        if (took > kSendWarningMs) {
            Log(ID, "warning! send time: " + std::to_string(took) + " msec - dest IP: " + target);
        }
        if (sendError == 0 && sent == length) {
            errorCode = 0;
            return static_cast<int32_t>(sent);
        }
        errorCode = sendError != 0 ? sendError : EMSGSIZE;
        SetLastError("socket error code: " + std::to_string(errorCode));
        errno = 0;
        return sent > 0 ? static_cast<int32_t>(sent) : 0;
    } catch (...) {
        errorCode = EFAULT;
        SetLastError("Exception on \"SendTo\"");
        return 0;
    }
}

// Sizes are stored even without a descriptor, so a later InitSocket applies them. The logged
// values are read back from the socket and may differ from the requested size.
void CUDPSocket::SetBufferSize(int32_t size) {
    int tx = -1;
    int rx = -1;
    {
        std::lock_guard guard(FHandleLock);
        TxBufferSize = size;
        RxBufferSize = size;
        if (!Handle.IsValid()) return;
        ApplyBufferSizes(false);
        tx = ReadBufferSize(Handle.Get(), SO_SNDBUF);
        rx = ReadBufferSize(Handle.Get(), SO_RCVBUF);
    }
    Log(ID, "TX Buffer size set to: " + std::to_string(tx));
    Log(ID, "RX Buffer size set to: " + std::to_string(rx));
}

void CUDPSocket::ResetBufferSize() {
    SetBufferSize(kDefaultBufferSize);
}

// The lock is stored for threads created later. A running thread takes a non-null lock when its
// receive call next returns; a null lock is not passed on, so that thread keeps the lock it has.
void CUDPSocket::SetRxLock(const TRxLock& lock) {
    std::lock_guard guard(FRxThreadLock);
    RxLock = lock;
    if (!RxThread) return;
    if (lock) {
        RxThread->SetPendingLock(lock);
        Log(ID, "Set rx lock ok");
    } else {
        Log(ID, "Set rx lock -> nil");
    }
}

// Returns 0 when there is no receive thread.
int32_t CUDPSocket::GetRxThreadID() {
    std::lock_guard guard(FRxThreadLock);
    return RxThread ? RxThread->GetThreadID() : 0;
}

bool CUDPSocket::IsRxThreadRunning() {
    std::lock_guard guard(FRxThreadLock);
    return RxThread && !RxThread->HasEnded();
}
