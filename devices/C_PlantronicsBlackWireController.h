// The BlackWire USB headsets (HID family 3): lifting the handset answers a ringing call
// (or brings the window up when idle), putting it down ends the call; the ringer sounds
// while a call rings and the line lamp is on while a call is active.
#pragma once

#include "C_Cuffia6012Controller.h"

class CPlantronicsBlackWireController : public CCuffia6012Controller {
public:
    using CCuffia6012Controller::CCuffia6012Controller;

    std::string GetDefaultName() const override { return "BlackWire Controller"; }
    std::vector<std::string> DeviceNames() const override { return {"3220", "BLACKWIRE", "310"}; }
    int32_t HidFamilyOf() const override { return TUsbHidDevice::FAMILY_BLACKWIRE; }

protected:
    void ConnectEvents(TUsbHidDevice& device) override;
    void ShowState(int32_t previous, int32_t state) override;

private:
    void HookUp();
    void HookDown();
};
