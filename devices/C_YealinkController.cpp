/*
 * Formats the linked device's product id, or zero when none is linked.
 */
#include "C_YealinkController.h"

std::string CYealinkController::ProductIdText() const {
    const TUsbHidDevice* device = GetHidDevice();
    return TUsbHidDevice::HexId(device ? device->GetProductId() : 0);
}
