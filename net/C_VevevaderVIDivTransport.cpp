/*
 * A SIP transport that takes the binding loaded by CUASipTransport, then replaces the address with
 * the local one routing toward the probe address and the port with an even random one. Its
 * GetUdpSocketInstance walks upward from that port until a socket binds. The port generator is
 * shared by every instance and guarded by its own mutex.
 */
#include "C_VevevaderVIDivTransport.h"

#include <mutex>
#include <random>

#include "C_UDPSocket.h"
#include "NetworkWatch.h"

CVevevaderVIDivTransport::CVevevaderVIDivTransport(int32_t id) : CUASipTransport(id) {}

CVevevaderVIDivTransport::~CVevevaderVIDivTransport() {
    ShutdownTransport();
}

std::string CVevevaderVIDivTransport::GetBestAddress() {
    return GetBestLocalAddress(kProbeAddress);
}

uint16_t CVevevaderVIDivTransport::ChooseRandomPort() {
    static std::mutex generatorLock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard guard(generatorLock);
    // A draw of 0 gives 6000 and 499 gives 6998; the result is always even.
    return static_cast<uint16_t>(6000 + 2 * std::uniform_int_distribution<int>(0, 499)(generator));
}

bool CVevevaderVIDivTransport::LoadTransportData() {
    if (!CUASipTransport::LoadTransportData()) return false;
    const std::string address = GetBestAddress();
    const uint16_t port = ChooseRandomPort();
    std::lock_guard guard(BindingLock);
    BindAddress = address;
    BindPort = port;
    return true;
}

CUDPSocket* CVevevaderVIDivTransport::GetUdpSocketInstance() {
    Log(ID, "GetUdpSocketInstance - begin with port:" + std::to_string(BindPort));
    CUDPSocket* found = nullptr;
    // A 32-bit counter, so passing 65535 ends the loop instead of wrapping to 0; the loop also
    // stops at the first socket obtained.
    for (uint32_t port = BindPort; port <= 65535 && !found; ++port) {
        Log(ID, "GetUdpSocketInstance - Now trying port:" + std::to_string(port));
        found = RequestSocket(BindAddress, static_cast<uint16_t>(port), true);
        if (found) {
            // Port 0 lets the system choose; the port actually bound is the one to use.
            std::lock_guard guard(BindingLock);
            BindPort = port == 0 ? found->GetLocalPort() : static_cast<uint16_t>(port);
        } else if (!PortWasInUse()) {
            // Any other error (no such address, no socket) fails on every port alike.
            Log(ID, "GetUdpSocketInstance - giving up: " + GetLastError());
            break;
        }
    }
    Log(ID, "GetUdpSocketInstance - end");
    return found;
}
