// The user agent's SIP transport: reads no configuration; binds to every address from
// port 5060 upwards, taking the first port that binds.
#pragma once

#include "C_SipTransport.h"

class CUASipTransport : public CSipTransport {
public:
    explicit CUASipTransport(int32_t id);
    ~CUASipTransport() override;

    bool LoadTransportData() override;
    CUDPSocket* GetUdpSocketInstance() override;
};
