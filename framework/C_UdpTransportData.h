// The bind address of a UDP transport, as the data layer reads it.
#pragma once

#include <cstdint>
#include <string>

#include "C_Data.h"

class CUdpTransportData : public CData {
public:
    std::string BindIP = "0.0.0.0";  // "0.0.0.0" means any local address
    int32_t BindPort = 0;
    std::string AdvertisedHost;
    uint8_t AdvertisedFlag = 0;
};
