/*
 * Sets a fixed binding: every IPv4 address, port 5060, no advertised flag, and the factory's first
 * local address as the advertised host. GetUdpSocketInstance then tries ports upward and keeps the
 * first one that binds.
 */
#include "C_UASipTransport.h"

#include "C_Factory.h"

CUASipTransport::CUASipTransport(int32_t id) : CSipTransport(id) {}

CUASipTransport::~CUASipTransport() {
    ShutdownTransport();
}

bool CUASipTransport::LoadTransportData() {
    CFactory* factory = Factory();
    std::lock_guard guard(BindingLock);
    BindAddress = "0.0.0.0";
    BindPort = 5060;
    AdvertisedFlag = 0;
    AdvertisedHost = factory ? factory->GetLocalAddress(0) : std::string();
    return true;
}

CUDPSocket* CUASipTransport::GetUdpSocketInstance() {
    // A 32-bit counter lets the loop end after 65535; a 16-bit one would wrap to 0. If 5060 is
    // taken and 5061 binds, BindPort becomes 5061.
    for (uint32_t port = BindPort; port <= 65535; ++port) {
        if (CUDPSocket* socket = RequestSocket(BindAddress, static_cast<uint16_t>(port), false)) {
            std::lock_guard guard(BindingLock);
            BindPort = static_cast<uint16_t>(port);
            return socket;
        }
        // Another port helps only when this one was taken.
        if (!PortWasInUse()) break;
    }
    return nullptr;
}
