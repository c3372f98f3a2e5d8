/*
 * Maps the headset's hook events to controller events, and the call state to the headset's ringer
 * and line lamp. ConnectEvents routes the hook callbacks, ignoring their two integer arguments, to
 * HookUp and HookDown. Each of these picks an event from the current call state. ShowState
 * receives the previous and the new state.
 */
#include "C_PlantronicsBlackWireController.h"

void CPlantronicsBlackWireController::ConnectEvents(TUsbHidDevice& device) {
    device.SetOnHookUp([this](int32_t, int32_t) { HookUp(); });
    device.SetOnHookDown([this](int32_t, int32_t) { HookDown(); });
}

void CPlantronicsBlackWireController::HookUp() {
    const int32_t state = GetState();
    if (state == CALL_RINGING) {
        Raise(onAcceptCall);
    } else if (state == CALL_IDLE) {
        Raise(onBringFormOnForeground);
    }
}

void CPlantronicsBlackWireController::HookDown() {
    // Only states that ClosesCall accepts raise onCloseCall; the others ignore the hook.
    if (ClosesCall(GetState())) Raise(onCloseCall);
}

void CPlantronicsBlackWireController::ShowState(int32_t previous, int32_t state) {
    TUsbHidDevice* device = GetHidDevice();
    // Leaving the ringing state silences the ringer before the new state's indication is set.
    if (previous == CALL_RINGING && state != CALL_RINGING) device->SetRinger(false);
    switch (state) {
        case CALL_CALLING:
        // Calling and early states leave the lamp as it was.
        case CALL_EARLY:
            break;
        case CALL_RINGING:
            device->SetRinger(true);
            break;
        case CALL_ACTIVE:
            device->SetLine(true);
            break;
        default:
            device->SetLine(false);
            break;
    }
}
