// The system's HID devices through hidapi's hidraw backend (never the libusb one, which
// would detach the kernel driver and take the headset's sound card with it) and
// hidraw arrivals and removals through a libudev monitor.
#pragma once

#include "I_HidAccess.h"

class THidApiAccess : public IHidAccess {
public:
    THidApiAccess();
    std::vector<THidDeviceInfo> Enumerate() override;
    THidOpenResult Open(const std::string& path) override;
    std::unique_ptr<IHidMonitor> CreateMonitor() override;

    // True when the report descriptor declares report ids (the first byte of every report
    // is then its id). Descriptor bytes as the kernel gives them.
    static bool UsesReportIds(const std::vector<uint8_t>& descriptor);
};
