// The UH36 USB headsets (HID family 4) and, through CYealinkController, the USB desk
// telephones of the same maker: the handset or hook switch answers a ringing call and
// ends a call in progress, the reject keys refuse a ringing call; the device rings while
// a call rings and shows "in call" while one is active.
#pragma once

#include <atomic>

#include "C_Cuffia6012Controller.h"

class CYeaUH36Controller : public CCuffia6012Controller {
public:
    using CCuffia6012Controller::CCuffia6012Controller;

    std::string GetDefaultName() const override { return "YeaUH36 Controller"; }
    std::vector<std::string> DeviceNames() const override { return {"UH36", "YEALINK"}; }
    int32_t HidFamilyOf() const override { return HidFamily; }
    // The family's name in the log ("UH36", "Yealink").
    virtual std::string FamilyName() const { return "UH36"; }

    // Whether the ringing call was answered by lifting the handset.
    bool IsAnsweredByHook() const { return AnsweredByHook; }

protected:
    // Lets CYealinkController link its wider family.
    explicit CYeaUH36Controller(THidEnvironment environment, int32_t id, int32_t hidFamily)
        : CCuffia6012Controller(std::move(environment), id), HidFamily(hidFamily) {}

    void ConnectEvents(TUsbHidDevice& device) override;
    void ShowState(int32_t previous, int32_t state) override;

private:
    void HookUp();
    void HookDown();
    void RejectPressed();

    const int32_t HidFamily = TUsbHidDevice::FAMILY_YEA_UH36;
    std::atomic<bool> AnsweredByHook{false};
};
