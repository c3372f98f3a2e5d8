/*
 * Implements the one-button headset controller: it picks play and capture terminals by pairing
 * with the HID device's own sound card, links the HID device and turns its button into call
 * actions. Each terminal is sought in order. First comes the sound server's sink or source on the
 * paired card, kept only if a test start succeeds. Next comes the card's own PCM from the
 * enumeration, and last the first device whose name holds one of DeviceNames. LinkDevice replaces
 * any earlier HID device, records LinkResult and LinkError, and wires the button and removal
 * events. SetState forwards the state to ShowState only while a device is linked.
 */
#include "C_Cuffia6012Controller.h"

#include "T_HidApiAccess.h"
#include "T_SoundCardPairing.h"

namespace {

// A terminal is started once with this payload (PCMA) to see that its device opens.
constexpr int32_t kTestPayload = 8;

}  // namespace

CCuffia6012Controller::CCuffia6012Controller(THidEnvironment environment, int32_t id)
    : CAudioController(id), Environment(std::move(environment)) {
    // Without a given access layer the controller owns one. OwnedAccess is declared before
    // HidDevice, so HidDevice is destroyed first and never outlives the access it refers to.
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
    // Tried as fragments in this order, so "USB PNP SOUND" wins over the second name whenever both
    // could match.
    return {"USB PNP SOUND", "C-MEDIA USB HEADPHONE SET"};
}

std::optional<int32_t> CCuffia6012Controller::PairedCard() {
    // The first enumerated HID device of the family decides: when its card is not found, none is
    // returned without trying further devices.
    for (const THidDeviceInfo& info : Environment.Access->Enumerate()) {
        if (TUsbHidDevice::Matches(HidFamilyOf(), info))
            return TSoundCardPairing(Environment.SysRoot).CardOfHidraw(info.Path);
    }
    return std::nullopt;
}

std::optional<int32_t> CCuffia6012Controller::PairedDevice(TDirection direction) {
    const std::optional<int32_t> card = PairedCard();
    if (!card) return std::nullopt;
    const TSoundCardPairing pairing(Environment.SysRoot);
    // Matches the card's id against the PCMs of the last EnumerateDevices, so the caller must have
    // enumerated the direction first.
    return TSoundCardPairing::PcmFor(pairing.CardId(*card), GetDevices(direction));
}

std::optional<TAlsaDevices::TDevice> CCuffia6012Controller::ServerDevice(TDirection direction,
                                                                         int32_t& deviceId) {
    const std::optional<int32_t> card = PairedCard();
    if (!card) return std::nullopt;
    // An injected query from the environment takes precedence over asking the system's server.
    const TSoundServerDevices::TCardDevices server = Environment.ServerDevices
                                                         ? Environment.ServerDevices(*card)
                                                         : TSoundServerDevices::ForCard(*card);
    const std::string pcm = TSoundServerDevices::PcmName(
        direction == TDirection::Playback ? server.Sink : server.Source);
    if (pcm.empty()) return std::nullopt;
    const std::optional<int32_t> listed = PairedDevice(direction);
    // `deviceId` is written only once a server PCM exists. The name is the listed name, else the
    // card's id, else "---".
    deviceId = listed.value_or(TAlsaDevices::kDefaultDevice);
    std::string name = listed ? ListedName(direction, *listed)
                              : TSoundCardPairing(Environment.SysRoot).CardId(*card);
    if (name.empty()) name = kNoDevice;
    return TAlsaDevices::TDevice{pcm, name};
}

bool CCuffia6012Controller::TestStart(CTerminal& terminal, TDirection direction) {
    // Stop runs even when Prepare or Start failed, so the terminal is always left stopped; the
    // test uses payload 8 with one channel.
    const bool prepared = terminal.Prepare();
    const bool started = prepared && terminal.Start(kTestPayload, 1);
    terminal.Stop();
    if (!started)
        Log(ID, GetName() + " - " + (direction == TDirection::Playback ? "play" : "capture") +
                    " device test start failed: " + terminal.GetLastError());
    return started;
}

std::string CCuffia6012Controller::ListedName(TDirection direction, int32_t device) {
    const std::vector<std::string> names = GetDeviceNames(direction);
    return device >= 0 && static_cast<size_t>(device) < names.size() ? names[device] : kNoDevice;
}

// When the server device's test start fails, the terminal is dropped and the code goes straight to
// the name match, skipping the card's own PCM.
std::unique_ptr<CPlayTerminal> CCuffia6012Controller::CreatePlayTerminal(bool traceEnabled) {
    // Pairing, name and terminal all from one enumeration, so that the number cannot
    // shift in between.
    EnumerateDevices(TDirection::Playback);
    int32_t deviceId = TAlsaDevices::kDefaultDevice;
    if (const auto server = ServerDevice(TDirection::Playback, deviceId)) {
        std::unique_ptr<CPlayTerminal> terminal =
            NewNamedPlayTerminal(*server, deviceId, traceEnabled);
        if (terminal && TestStart(*terminal, TDirection::Playback)) {
            SetPlayDeviceName(server->Name);
            Log(ID, GetName() + " - play device " + server->PcmName);
            return terminal;
        }
        // Not the card's own PCM next: the server holding the card would refuse it as busy.
    } else if (const std::optional<int32_t> device = PairedDevice(TDirection::Playback)) {
        SetPlayDeviceName(ListedName(TDirection::Playback, *device));
        return MakePlayTerminal(*device, traceEnabled);
    }
    return CreatePlayTerminalNamed(DeviceNames(), traceEnabled);
}

std::unique_ptr<CRecAudioTerminal> CCuffia6012Controller::CreateRecTerminal(bool traceEnabled) {
    EnumerateDevices(TDirection::Capture);
    int32_t deviceId = TAlsaDevices::kDefaultDevice;
    if (const auto server = ServerDevice(TDirection::Capture, deviceId)) {
        std::unique_ptr<CRecAudioTerminal> terminal =
            NewNamedRecTerminal(*server, deviceId, traceEnabled);
        if (terminal && TestStart(*terminal, TDirection::Capture)) {
            SetRecDeviceName(server->Name);
            Log(ID, GetName() + " - capture device " + server->PcmName);
            return terminal;
        }
    } else if (const std::optional<int32_t> device = PairedDevice(TDirection::Capture)) {
        SetRecDeviceName(ListedName(TDirection::Capture, *device));
        return MakeRecTerminal(*device, traceEnabled);
    }
    return CreateRecTerminalNamed(DeviceNames(), traceEnabled);
}

// FreeDevice runs first, so any earlier device and its read thread are gone before a new device is
// made. The timer is null when the environment gives no MakeTimer.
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
        // Cleared on every link, then set only for a device that is present but cannot be opened.
        LinkError.clear();
        if (LinkResult == TLinkResult::NoPermission || LinkResult == TLinkResult::OpenFailed) {
            // Present but not usable: say so, instead of passing silently to the next
            // controller.
            LinkError = HidDevice->GetLastError();
            Log(ID, LinkError);
        }
        // Events are connected whatever the link result; only Linked makes Init succeed.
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
    // The ring on the sound card is stopped before the call's audio starts on it.
    StopRing();
    return CAudioController::StartPlay(payloadType, channels, timeoutSeconds);
}

void CCuffia6012Controller::SetState(int32_t state) {
    // The base stores the state first, so GetPreviousState gives the state before this one.
    CAudioController::SetState(state);
    if (HidDevice) ShowState(GetPreviousState(), state);
}

void CCuffia6012Controller::ConnectEvents(TUsbHidDevice& device) {
    // Both arguments of the hook event are ignored; every press goes through ButtonPressed.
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

// Idle brings the window forward, ringing accepts the call, and the states in ClosesCall end it;
// any other state ignores the press.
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
