// The registry of the machine's local IPv4 addresses and of every UDP socket of the
// process: sockets live in numbered slots (the slot is the socket's ID) that are reused
// once a socket is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_Loggable.h"
#include "T_InterfaceAddress.h"
#include "T_RxLock.h"

class CUDPSocket;

class CNetworkInterface : public CLoggable {
public:
    struct TLocalAddress {
        std::string Address;
        int32_t MaskLength = 0;  // 0 when unknown
    };

    // `source` lists the interface addresses; the machine's own by default.
    explicit CNetworkInterface(TAddressSource source = ReadInterfaceAddresses);
    // Destroys the sockets still registered, with a warning each.
    ~CNetworkInterface() override;

    std::string GetDefaultName() const override { return "NET_INTERFACE"; }
    // The registry takes no messages.
    bool ProcessMessage(CMessage&) override { return false; }

    bool Init();
    // Rebuilds both address lists; false (lists unchanged) when they cannot be read.
    bool RefreshAddresses();
    bool RefreshIfStarted();
    int32_t GetLocalAddressCount();
    std::string GetLocalAddress(int32_t index);
    int32_t GetMaskLength(int32_t index);
    std::vector<TLocalAddress> GetLocalAddresses();
    std::vector<TLocalAddress> GetAdapterAddresses();
    bool IsLocalAddress(const std::string& address);
    // Refreshes the list; true when it holds an address other than a loopback one.
    bool IsNetworkAvailable();
    std::string GetHostName();

    // A new unbound socket in the first free slot; nothing before Init.
    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port, const TRxLock& rxLock);
    // Stops and destroys a registered socket and frees its slot.
    bool DropUDPSocket(CUDPSocket* socket);
    int32_t GetSocketCount();

    bool Start() override;
    bool Stop() override;
    void Cleanup();
    bool IsStarted();

private:
    void LogOperation(const std::string& operation, const std::string& text);
    // Destroys the dropped sockets whose receive thread has ended since.
    void DestroyFinished();

    TAddressSource FSource;
    std::recursive_mutex Lock;  // guards everything below
    // One entry per slot; an empty entry is reusable. SocketCount is its size.
    std::vector<std::unique_ptr<CUDPSocket>> Sockets;
    // Dropped sockets whose receive thread still waits for its owner's lock (held by
    // whoever dropped them); destroyed once the thread has ended.
    std::vector<std::unique_ptr<CUDPSocket>> FFinishing;
    bool Started = false;
    std::string HostName;
    std::vector<TLocalAddress> LocalAddresses;
    std::vector<TLocalAddress> AdapterAddresses;
};
