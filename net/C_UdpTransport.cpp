/*
 * Runs the UDP transport's lifecycle. LoadTransportData reads and checks the binding from the data
 * layer, CreateEndpoint gets a socket from the factory with callbacks that forward to
 * HandleUdpPacket and OnSocketError, and StartEndpoint starts it and restores its buffers.
 * StopEndpoint stops it, and FreeWorkData hands it back to the factory and clears the binding. The
 * calls go in that order: StartEndpoint fails without the socket CreateEndpoint stored. The
 * binding fields and the socket pointer change under BindingLock, while sends hold the system
 * lock.
 */
#include "C_UdpTransport.h"

#include <cerrno>

#include "C_DataLayer.h"
#include "C_Factory.h"
#include "C_UDPSocket.h"
#include "C_UdpTransportData.h"

CUdpTransport::CUdpTransport(int32_t id) : CTransport(id) {}

CUdpTransport::~CUdpTransport() {
    ShutdownTransport();
}

void CUdpTransport::GetAddressText(std::string& text) {
    std::lock_guard guard(BindingLock);
    text = BindAddress + ":" + std::to_string(BindPort);
}

void CUdpTransport::GetBinding(std::string& address, uint16_t& port) {
    std::lock_guard guard(BindingLock);
    address = BindAddress;
    port = BindPort;
}

std::string CUdpTransport::GetDefaultAddress() {
    std::lock_guard guard(BindingLock);
    return AdvertisedHost;
}

bool CUdpTransport::IsNetworkAvailable() {
    CFactory* factory = Factory();
    return factory && factory->IsNetworkAvailable();
}

bool CUdpTransport::LoadTransportData() {
    CFactory* factory = Factory();
    CDataLayer* dataLayer = factory ? factory->GetDataLayer() : nullptr;
    if (!dataLayer) {
        SetLastError("transport data loading -> data layer not set");
        return false;
    }
    CUdpTransportData data;
    if (!dataLayer->LoadTransportData(GetTransportType(), data)) {
        SetLastError("transport data loading -> " + dataLayer->GetLastError());
        return false;
    }
    if (data.BindIP != "0.0.0.0" && !factory->IsLocalAddress(data.BindIP)) {
        SetLastError("loaded ip address \"" + data.BindIP + "\" not present");
        return false;
    }
    std::lock_guard guard(BindingLock);
    BindAddress = data.BindIP;
    BindPort = static_cast<uint16_t>(data.BindPort);
    AdvertisedFlag = data.AdvertisedFlag;
    // GetDefaultAddress reports this first local address of the factory.
    AdvertisedHost = factory->GetLocalAddress(0);
    return true;
}

CUDPSocket* CUdpTransport::RequestSocket(const std::string& address, uint16_t port, bool withLock) {
    CFactory* factory = Factory();
    if (!factory) {
        SetLastError("no factory");
        return nullptr;
    }
    // The bind error is kept per thread, so it is cleared first; a request that fails before any
    // binding then leaves 0 rather than an earlier attempt's error.
    CUDPSocket::ClearThreadBindError();
    // Both callbacks capture this and run in the socket's receive thread.
    CUDPSocket* socket = factory->GetUdpSocket(
        address, port,
        [this](int32_t id, const std::string& from, int32_t length, const uint8_t* bytes,
               uint16_t fromPort) { HandleUdpPacket(id, from, length, bytes, fromPort); },
        [this](int32_t id, const std::string& from, int32_t error, uint16_t fromPort) {
            OnSocketError(id, from, error, fromPort);
        },
        withLock ? TRxLock(SystemLock) : TRxLock());
    // Read at once and in this thread, since only the calling thread's last binding error is
    // visible.
    LastBindError = CUDPSocket::ThreadBindError();
    if (!socket) SetLastError(factory->GetLastError());
    return socket;
}

bool CUdpTransport::PortWasInUse() const {
    // Only EADDRINUSE counts; for example an address missing from the machine fails with another
    // error and ends the port search.
    return LastBindError == EADDRINUSE;
}

CUDPSocket* CUdpTransport::GetUdpSocketInstance() {
    CUDPSocket* socket = RequestSocket(BindAddress, BindPort, true);
    // Small buffers until the transport starts, so nothing piles up meanwhile.
    if (socket) socket->SetBufferSize(kStartBufferSize);
    return socket;
}

bool CUdpTransport::CreateEndpoint() {
    CUDPSocket* socket = GetUdpSocketInstance();
    if (!socket) {
        SetLastError("error on init udp socket -> " + GetLastError());
        return false;
    }
    std::lock_guard guard(BindingLock);
    // Stored under BindingLock because FreeWorkData takes the pointer out under the same lock.
    Socket = socket;
    return true;
}

bool CUdpTransport::StartEndpoint() {
    if (!Socket) {
        SetLastError("udp socket not set");
        return false;
    }
    if (!Socket->Start()) {
        SetLastError("udp socket starting failure -> " + Socket->GetLastError());
        return false;
    }
    // Restores the buffer sizes that GetUdpSocketInstance shrank to kStartBufferSize, and only
    // once Start has succeeded.
    Socket->ResetBufferSize();
    return true;
}

bool CUdpTransport::StopEndpoint() {
    // Reports success whether or not a socket exists or its Stop succeeds.
    if (Socket) Socket->Stop();
    return true;
}

bool CUdpTransport::FreeWorkData() {
    // The socket is taken and cleared under the lock but released after it is dropped, so
    // BindingLock is not held while the factory disposes of it.
    CUDPSocket* socket = nullptr;
    {
        std::lock_guard guard(BindingLock);
        socket = Socket;
        Socket = nullptr;
        BindAddress.clear();
        BindPort = 0;
        AdvertisedHost.clear();
    }
    if (socket) {
        CFactory* factory = Factory();
        if (factory) factory->ReleaseUdpSocket(socket);
    }
    return true;
}

std::string CUdpTransport::GetWorkDataDescription() {
    std::lock_guard guard(BindingLock);
    return "bind ip address: " + BindAddress + "\r\n" + "bind port: " + std::to_string(BindPort) +
           "\r\n";
}

bool CUdpTransport::SendRaw(const std::string& host, uint16_t port, int32_t length,
                            const uint8_t* bytes) {
    std::lock_guard guard(*SystemLock);
    if (!Socket) {
        SetLastError("UDP Socket not set.");
        return false;
    }
    int32_t errorCode = 0;
    const int32_t sent = Socket->SendTo(host, port, errorCode, length, bytes);
    // A short send fails as well as an error code: for example 100 bytes asked for and 80 sent
    // returns false.
    if (sent != length || errorCode != 0) {
        SetLastError("Failure on UDP packet sending to " + host + ":" + std::to_string(port) +
                     " -> " + Socket->GetLastError());
        return false;
    }
    return true;
}

bool CUdpTransport::SendKeepAlive(const std::string& host, uint16_t port) {
    // Six bytes with no terminator, sent through SendRaw, so it fails under the same conditions.
    static constexpr uint8_t kKeepAlive[] = {'K', 'A', 'L', 'I', 'V', 'E'};
    return SendRaw(host, port, static_cast<int32_t>(sizeof kKeepAlive), kKeepAlive);
}
