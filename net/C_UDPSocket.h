// An IPv4 datagram socket bound to one local address and port, with a receive thread that
// hands each datagram to the owner's callback. The network registry creates and numbers
// the sockets; sending is synchronous, in the caller's thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "C_Factory.h"
#include "C_Loggable.h"
#include "C_RxThread.h"
#include "T_FileDescriptor.h"
#include "T_RxLock.h"

class CUDPSocket : public CLoggable {
public:
    static constexpr int32_t kDefaultBufferSize = 524288;
    // The largest UDP payload over IPv4.
    static constexpr int32_t kMaxDatagramSize = 65507;
    static constexpr std::size_t kMaxAddressLength = 20;

    // `id` is the registry slot; `rxLock` is held around the owner's callbacks.
    CUDPSocket(int32_t id, const TRxLock& rxLock);
    // Stops the socket and joins its receive thread. Never run it inside the socket's own
    // callbacks.
    ~CUDPSocket() override;

    std::string GetDefaultName() const override { return "UDP SCK #" + std::to_string(ID); }
    // The socket takes no messages.
    bool ProcessMessage(CMessage&) override { return false; }

    // Binds once; true when the socket is open, bound, and has its (suspended) thread.
    bool SetBinding(const std::string& address, uint16_t port);
    // The error number of the last binding tried in the calling thread (0 when it bound).
    // A socket that fails to bind is dropped at once, so its owner learns why here.
    static int32_t ThreadBindError();
    static void ClearThreadBindError();
    virtual bool InitSocket();
    virtual void CreateRxThread();
    // Starts receiving; false when the socket is not bound.
    bool Start() override;
    // Ends receiving and closes the socket. A thread blocked in the receive call is
    // released at once; no callback starts after this returns.
    bool Stop() override;
    void DisposeSocket();

    // Sends one datagram; returns the bytes sent. `errorCode` is 0 when all went out.
    int32_t SendTo(const std::string& destination, uint16_t port, int32_t& errorCode,
                   int32_t length, const uint8_t* data);
    void SetBufferSize(int32_t size);
    void ResetBufferSize();
    void SetRxLock(const TRxLock& lock);
    int32_t GetRxThreadID();

    // The owner's callbacks; a callback may be replaced while the socket receives.
    void SetDatagramHandler(TUdpDatagramHandler handler);
    void SetErrorHandler(TUdpErrorHandler handler);

    bool IsActive() const { return Active.load(); }
    std::string GetBindAddress() const { return BindAddress; }
    uint16_t GetBindPort() const { return BindPort; }
    // The port actually bound (differs from the bind port when that was 0).
    uint16_t GetLocalPort() const { return ntohs(LocalAddress.sin_port); }
    int32_t GetMaxMessageSize() const { return MaxMessageSize; }
    // True while the receive thread exists and has not ended; after Stop it may still be
    // finishing (waiting for the owner's lock, which it releases at once).
    bool IsRxThreadRunning();

private:
    void DispatchDatagram(int32_t id, const std::string& address, int32_t length,
                          const uint8_t* data, uint16_t port);
    void DispatchError(int32_t id, const std::string& address, int32_t error, uint16_t port);
    // Applies the buffer sizes; false when the platform refused one of them.
    bool ApplyBufferSizes(bool logFailures);

    std::mutex FHandlersLock;  // guards the two handlers
    TUdpDatagramHandler DatagramHandler;
    TUdpErrorHandler ErrorHandler;
    std::string BindAddress;
    uint16_t BindPort = 0;
    std::recursive_mutex FRxThreadLock;  // guards RxThread and RxLock
    std::unique_ptr<CRxThread> RxThread;
    sockaddr_in LocalAddress{};
    int32_t TxBufferSize = kDefaultBufferSize;
    int32_t RxBufferSize = kDefaultBufferSize;
    TRxLock RxLock;
    std::atomic<bool> Active{false};
    int32_t MaxMessageSize = 0;
    // Sends and the closing of the handle exclude each other, so that no send ever goes
    // to a descriptor number the process has reused.
    std::recursive_mutex FHandleLock;
    TFileDescriptor Handle;
};
