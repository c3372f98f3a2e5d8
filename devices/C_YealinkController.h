// The USB desk telephones (HID family 6: any product of the maker with a telephony
// usage page), handled as the UH36 headsets are. Its product id is shown when detected.
#pragma once

#include "C_YeaUH36Controller.h"

class CYealinkController : public CYeaUH36Controller {
public:
    explicit CYealinkController(THidEnvironment environment, int32_t id = 0)
        : CYeaUH36Controller(std::move(environment), id, TUsbHidDevice::FAMILY_YEALINK) {}

    std::string GetDefaultName() const override { return "Yealink Controller"; }
    std::vector<std::string> DeviceNames() const override { return {"YEALINK"}; }
    std::string FamilyName() const override { return "Yealink"; }
    // "$" and four hex digits; "$0000" before a device was linked.
    std::string ProductIdText() const;
};
