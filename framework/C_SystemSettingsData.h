// The process-wide settings as the data layer reads them.
#pragma once

#include <cstdint>
#include <string>

#include "C_Data.h"

class CSystemSettingsData : public CData {
public:
    std::string Realm;
    int32_t RtpBasePort = 0;
    std::string SipUserAgent;
    std::string StaticPublicIP;
    std::string PrimaryLookupUrl;    // public address lookup service; the user agent has none
    std::string SecondaryLookupUrl;  // likewise
    int32_t Verbosity = 1;
    std::string Reserved;
    uint8_t ReservedFlag1 = 0;
    uint8_t ReservedFlag2 = 0;
};
