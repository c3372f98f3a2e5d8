/*
 * Turns the device's hook and reject events into call actions, chosen by the current call state,
 * and mirrors each call state onto the device's ring and in-call indicators.
 */
#include "C_YeaUH36Controller.h"

void CYeaUH36Controller::ConnectEvents(TUsbHidDevice& device) {
    device.SetOnHookUp([this](int32_t, int32_t) { HookUp(); });
    device.SetOnHookDown([this](int32_t, int32_t) { HookDown(); });
    // Both reject reports go to the same handling, so either key refuses a ringing call and does
    // nothing in any other state.
    device.SetOnReject([this](int32_t, int32_t) { RejectPressed(); });
    device.SetOnRejectKey([this](int32_t, int32_t) { RejectPressed(); });
}

void CYeaUH36Controller::HookUp() {
    const int32_t state = GetState();
    if (state == CALL_IDLE) {
        Raise(onBringFormOnForeground);
        // Lifted with no call: the next hook report is taken as lifting again, not as
        // putting it down.
        if (TUsbHidDevice* device = GetHidDevice()) device->ResetHook();
    } else if (state == CALL_RINGING) {
        // Marks the answer as made by hook before the accept is raised.
        AnsweredByHook = true;
        Raise(onAcceptCall);
    }
}

void CYeaUH36Controller::HookDown() {
    if (ClosesCall(GetState())) Raise(onCloseCall);
}

void CYeaUH36Controller::RejectPressed() {
    if (GetState() == CALL_RINGING) Raise(onRejectCall);
}

void CYeaUH36Controller::ShowState(int32_t, int32_t state) {
    TUsbHidDevice* device = GetHidDevice();
    switch (state) {
        // Outgoing call setup changes neither indicator.
        case CALL_CALLING:
        case CALL_EARLY:
            break;
        case CALL_RINGING:
            device->SetRing(true);
            break;
        default:
            // In-call shows only for CALL_ACTIVE; every other state left here, such as idle, turns
            // it off.
            device->SetInCall(state == CALL_ACTIVE);
            break;
    }
}
