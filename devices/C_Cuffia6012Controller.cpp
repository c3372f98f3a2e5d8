#include "C_Cuffia6012Controller.h"

#include "T_HidApiAccess.h"
#include "T_SoundCardPairing.h"

CCuffia6012Controller::CCuffia6012Controller(THidEnvironment environment, int32_t id)
    : CAudioController(id), Environment(std::move(environment)) {
    if (!Environment.Access) {
        OwnedAccess = std::make_unique<THidApiAccess>();
        Environment.Access = OwnedAccess.get();
    }
}

CCuffia6012Controller::~CCuffia6012Controller() {
    // Here, not in the base destructor, so that FreeDevice still reaches this class.
    Shutdown();
}

std::vector<std::string> CCuffia6012Controller::DeviceNames() const {
    return {"USB PNP SOUND", "C-MEDIA USB HEADPHONE SET"};
}

std::optional<int32_t> CCuffia6012Controller::PairedDevice(TDirection direction) {
    for (const THidDeviceInfo& info : Environment.Access->Enumerate()) {
        if (TUsbHidDevice::Matches(HidFamilyOf(), info))
            return TSoundCardPairing().DeviceIn(info.Path, GetDevices(direction));
    }
    return std::nullopt;
}

std::string CCuffia6012Controller::ListedName(TDirection direction, int32_t device) {
    const std::vector<std::string> names = GetDeviceNames(direction);
    return device >= 0 && static_cast<size_t>(device) < names.size() ? names[device] : kNoDevice;
}

std::unique_ptr<CPlayTerminal> CCuffia6012Controller::CreatePlayTerminal(bool traceEnabled) {
    // Pairing, name and terminal all from one enumeration, so that the number cannot
    // shift in between.
    EnumerateDevices(TDirection::Playback);
    if (const std::optional<int32_t> device = PairedDevice(TDirection::Playback)) {
        SetPlayDeviceName(ListedName(TDirection::Playback, *device));
        return MakePlayTerminal(*device, traceEnabled);
    }
    return CreatePlayTerminalNamed(DeviceNames(), traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CCuffia6012Controller::CreateRecTerminal(bool traceEnabled) {
    EnumerateDevices(TDirection::Capture);
    if (const std::optional<int32_t> device = PairedDevice(TDirection::Capture)) {
        SetRecDeviceName(ListedName(TDirection::Capture, *device));
        return MakeRecTerminal(*device, traceEnabled);
    }
    return CreateRecTerminalNamed(DeviceNames(), traceEnabled);
}

bool CCuffia6012Controller::LinkDevice() {
    try {
        Log(ID, "DoInit start");
        FreeDevice();
        std::unique_ptr<IButtonTimer> timer;
        if (Environment.MakeTimer) timer = Environment.MakeTimer();
        HidDevice = Environment.Access
                        ? std::make_unique<TUsbHidDevice>(*Environment.Access, Environment.Poster,
                                                          std::move(timer))
                        : std::make_unique<TUsbHidDevice>(Environment.Poster);
        Log(ID, "DoInit after .Create");
        // The device's events are posted to the owner: no window messages to let through.
        Log(ID, "DoInit after .processMessages");
        LinkResult = HidDevice->Link(HidFamilyOf());
        Log(ID, "DoInit after .LinkDevice");
        LinkError.clear();
        if (LinkResult == TLinkResult::NoPermission || LinkResult == TLinkResult::OpenFailed) {
            // Present but not usable: say so, instead of passing silently to the next
            // controller.
            LinkError = HidDevice->GetLastError();
            Log(ID, LinkError);
        }
        ConnectEvents(*HidDevice);
        HidDevice->SetOnRemoved([this] { DeviceDetached(); });
        const bool found = LinkResult == TLinkResult::Linked;
        Log(ID, std::string("DoInit after .IsCuffiaActive: ") + (found ? "-1" : "0"));
        SetConnected(found);
        Log(ID, "DoInit end");
        return found;
    } catch (...) {
        Log(ID, GetName() + " -> exception on \"LinkDevice\"");
        return false;
    }
}

void CCuffia6012Controller::FreeDevice() {
    // Joins the device's read thread; its posted events find it gone.
    HidDevice.reset();
}

bool CCuffia6012Controller::StartPlay(int32_t payloadType, int32_t channels,
                                      int32_t timeoutSeconds) {
    StopRing();
    return CAudioController::StartPlay(payloadType, channels, timeoutSeconds);
}

void CCuffia6012Controller::SetState(int32_t state) {
    CAudioController::SetState(state);
    if (HidDevice) ShowState(GetPreviousState(), state);
}

void CCuffia6012Controller::ConnectEvents(TUsbHidDevice& device) {
    device.SetOnHookDown([this](int32_t, int32_t) { ButtonPressed(); });
}

bool CCuffia6012Controller::ClosesCall(int32_t state) {
    switch (state) {
        case CALL_CLICK_TO_DIAL:
        case CALL_CALLING:
        case CALL_EARLY:
        case CALL_ACTIVE:
            return true;
        default:
            return false;
    }
}

void CCuffia6012Controller::ButtonPressed() {
    const int32_t state = GetState();
    if (state == CALL_IDLE) {
        Raise(onBringFormOnForeground);
    } else if (state == CALL_RINGING) {
        Raise(onAcceptCall);
    } else if (ClosesCall(state)) {
        Raise(onCloseCall);
    }
}
