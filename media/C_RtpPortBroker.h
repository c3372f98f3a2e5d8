// Hands out the local UDP ports of RTP sockets, lowest free first, spaced by 3 from the
// base port, and takes them back. One broker serves the whole process.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "C_Loggable.h"

class CRtpPortBroker : public CLoggable {
public:
    explicit CRtpPortBroker(uint16_t basePort, int32_t id = 0);
    // Logs the ports still in use.
    ~CRtpPortBroker() override;

    std::string GetDefaultName() const override { return "PortBroker"; }
    // The broker takes no messages.
    bool ProcessMessage(CMessage&) override { return false; }

    // A port that no one else holds; 0 when none is left or on failure.
    uint16_t GetPort();
    // True when the port belonged to the broker and is now free; a port off the 3-step
    // grid frees the slot below it.
    bool ReleasePort(uint16_t port);

    uint16_t GetBasePort() const { return BasePort; }
    // How many ports are handed out and not yet given back.
    int32_t GetPortsInUse();

private:
    const uint16_t BasePort;
    std::recursive_mutex Lock;  // guards Slots
    // One entry per port ever handed out: true free, false in use. Slot i stands for
    // BasePort + 3 * i.
    std::vector<bool> Slots;
};
