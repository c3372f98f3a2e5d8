// The transport the user agent creates for SIP: bound to the best local address toward
// the public network and to an even random port from 6000 to 6998 (or the next port that
// binds), with the system lock as its receive lock.
#pragma once

#include "C_UASipTransport.h"

class CVevevaderVIDivTransport : public CUASipTransport {
public:
    // Any globally routable address: only the route toward it is looked up.
    static constexpr const char* kProbeAddress = "193.0.14.129";

    explicit CVevevaderVIDivTransport(int32_t id);
    ~CVevevaderVIDivTransport() override;

    bool LoadTransportData() override;
    CUDPSocket* GetUdpSocketInstance() override;

protected:
    // The local address toward the probe address; a test may answer another one.
    virtual std::string GetBestAddress();
    // 6000 + 2 x a random number from 0 to 499.
    virtual uint16_t ChooseRandomPort();
};
