/*
 * Drives the user agent through states from one tick to the next: SystemPolling first runs the
 * work that other threads posted into an inbox, then one step for the current state. The main
 * chain goes INIT_HW, INIT_ACCOUNT, STARTING, RUNNING. Errors wait in HW_ERROR and then retry.
 * Shutdown takes one step per tick: FREE_ACCOUNT_A, FREE_ACCOUNT_B, FREE_HW, SHUT_DOWN, and the
 * shutdown type picks where that ends. Device, SIP, USB and network reports reach the logic only
 * through Post, so state changes happen on the tick's thread. Monitor lines wait under their own
 * lock until the window takes them. Every change is reported to the host through ISrvFormHost.
 */
#include "T_SrvFormLogic.h"

#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <strings.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "C_AudioController.h"
#include "C_CuffiaMinkiaController.h"
#include "C_PlantronicsBlackWireController.h"
#include "C_SystemSettingsData.h"
#include "C_Transport.h"
#include "C_TxtLogger.h"
#include "C_UADataLayer.h"
#include "C_UAFactory.h"
#include "C_UASIPInterface.h"
#include "C_YealinkController.h"
#include "I_HidAccess.h"
#include "I_TransportBinding.h"
#include "T_CallControl.h"
#include "T_MailslotServer.h"
#include "T_SettingsModel.h"
#include "Utilities.h"

namespace {

// The tag that Log passes to the logger with every line.
constexpr const char* kLogName = "SRV_INTERFACE";
// Converts TDateTime differences, which SecondsSince treats as days, into seconds: a difference of
// 0.001 days is 86.4 s.
constexpr double kSecondsPerDay = 86400.0;

// Strips spaces, tabs, CR and LF from both ends. For "  ab \n", first is 2 and last is 3, so
// substr(2, 2) gives "ab". Text made only of these characters, or empty text, gives an empty
// string.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "hh.nn.ss": the time of day that starts each monitor line (8 characters).
std::string MonitorTime() {
    // The full date is decoded, but only the hour, minute and second go into the text, for example
    // "09.05.07".
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    DecodeDateTime(Now(), year, month, day, hour, minute, second, millisecond);
    char text[16];
    std::snprintf(text, sizeof(text), "%02d.%02d.%02d", hour, minute, second);
    // The cap keeps the prefix at 8 characters even if a field ever prints more than two digits.
    return std::string(text).substr(0, 8);
}

// The USB devices whose arrival restarts the chain, so that their controller is chosen.
bool IsSupportedUsbDevice(uint16_t vendor, uint16_t product) {
    constexpr uint16_t kPlantronics = 0x047F;
    constexpr uint16_t kYealink = 0x6993;
    // Every product of the first vendor constant counts, but only two product ids of the other
    // vendor do.
    if (vendor == kYealink) return true;
    return vendor == kPlantronics && (product == 0xC023 || product == 0xC056);
}

// The four states that StartShutDown's chain passes through after it is accepted. Suspend, Resume
// and Terminate use this to adjust a shutdown already under way instead of starting another one.
bool InShutdownSequence(TSrvState state) {
    return state == SRV_FREE_ACCOUNT_A || state == SRV_FREE_ACCOUNT_B || state == SRV_FREE_HW ||
           state == SRV_SHUT_DOWN;
}

// Only an exact match with the default-audio setting picks the default audio device. Any other
// value, including an empty one, picks the default communication device.
std::string DeviceChoice(const std::string& setting) {
    return setting == TSettingsModel::kDefaultAudioDevice
               ? CCuffiaMinkiaController::kDefaultAudio
               : CCuffiaMinkiaController::kDefaultCommunication;
}

}  // namespace

// Gives the text for the hidden state label. Idle, reset and the shutdown states have no name and
// return an empty string, as does any value outside the enumerators.
std::string SrvStateName(TSrvState state) {
    switch (state) {
        case SRV_HW_ERROR:
            return "srv_HWerror";
        case SRV_WAIT_FOR_POWERUP:
            return "srvWaitForPowerup";
        case SRV_INIT_HW:
            return "srv_init_hw";
        case SRV_INIT_ACCOUNT:
            return "srv_init_account";
        case SRV_STARTING:
            return "srv_starting";
        case SRV_RUNNING:
            return "srv_running";
        case SRV_IDLE:
        case SRV_FREE_ACCOUNT_A:
        case SRV_FREE_ACCOUNT_B:
        case SRV_FREE_HW:
        case SRV_RESET:
        case SRV_SHUT_DOWN:
            return {};
    }
    return {};
}

// CallControl gets callbacks that capture this. It posts through the inbox, writes to the monitor
// and log, asks for resets, and sees RUNNING as its "running" test. The callbacks reach members
// such as Settings only when they are called, after the constructor has built them.
TSrvFormLogic::TSrvFormLogic(std::unique_ptr<CUAFactory> factory, ISrvFormHost* host,
                             std::vector<std::string> arguments)
    : Factory(std::move(factory)), Host(host), Arguments(std::move(arguments)) {
    TCallControl::TEnvironment environment;
    environment.Post = [this](std::function<void()> work) { Post(std::move(work)); };
    environment.Monitor = [this](const std::string& text) { Monitor(text); };
    environment.Log = [this](int32_t id, const std::string& text) { Log(text, id); };
    environment.RequestReset = [this] { RequestReset(); };
    environment.IsRunning = [this] { return SrvState == SRV_RUNNING; };
    environment.CallStatusChecked = [this] { Settings->UpdateLevelMeters(); };
    environment.Host = Host;
    CallControl = std::make_unique<TCallControl>(std::move(environment));
    Settings = std::make_unique<TSettingsModel>(*this);
    // The list starts with only the generic family. SetAudioFamilies, for example with
    // DeviceFamilies, replaces it before the first InitAudio.
    AudioFamilies.push_back(GenericAudioFamily());
}

// Teardown order matters. The watchers stop first. The SIP report handlers are cleared under the
// SIP lock, so no report can Post into a half-destroyed object. CallControl is detached before the
// interface is released. Factory is reset last because Log needs it, and Log returns at once after
// it is gone.
TSrvFormLogic::~TSrvFormLogic() {
    // The watchers and the SIP threads post into this object: stop them first.
    if (UsbMonitor) UsbMonitor->Stop();
    NetworkWatch.clear();
    Log("FreeProperties - #1");
    Log("FreeProperties - #2");
    if (SipInterface) {
        try {
            // Any exception while detaching is swallowed so that the rest of the teardown still
            // runs.
            std::lock_guard guard(SipInterface->GetLock());
            SipInterface->OnLoginEvent = nullptr;
            SipInterface->OnLogoutEvent = nullptr;
            CallControl->RemoveHandlers(*SipInterface);
        } catch (...) {
        }
    }
    CallControl->SetSignalling(nullptr);
    CallControl->SetController(nullptr);
    Log("FreeProperties - #3");
    Log("FreeProperties - #4");
    try {
        // Index 1 is the same protocol interface that OpenSipInterface takes. SipInterface is
        // cleared right after, so nothing later in the teardown uses it.
        Factory->FreeProtocolInterface(1);
    } catch (...) {
    }
    SipInterface = nullptr;
    Log("FreeProperties - #5");
    CallControl.reset();
    AudioController.reset();
    Settings.reset();
    Factory.reset();
}

// Precondition: Host is set, because it is dereferenced here. After this call the host's first
// tick starts hardware setup in StepInitHardware.
void TSrvFormLogic::Init(bool watchNetwork) {
    Settings->LoadAudioSettings();
    SetState(SRV_INIT_HW);
    Host->SetPollingInterval(kPollingInterval);
    if (watchNetwork) NetworkWatch = StartNetworkWatch([this] { NetworkChange(); });
}

// The only family that passes the request's play, recording and default-device choices to its
// controller. The other families ignore the request.
TAudioFamily TSrvFormLogic::GenericAudioFamily() {
    TAudioFamily family;
    family.Create = [](const TAudioRequest& request) -> std::unique_ptr<CAudioController> {
        auto controller = std::make_unique<CCuffiaMinkiaController>();
        controller->SetDevices(request.PlayChoice, request.RecChoice, request.DefaultDevices);
        return controller;
    };
    family.DetectedLog = "OK. Generic Audio device detected";
    family.DetectedMonitor = "Generic Audio device detected";
    family.DeviceLabel = "Generic audio device detected";
    family.FailedLog = "Failed -> No audio device detected";
    return family;
}

// InitAudio tries families in list order and keeps the first whose controller initialises. That is
// why the two HID families come first and the generic one is the fallback. Each Create lambda gets
// its own copy of environment, whose Poster sends device-thread work to the inbox.
std::vector<TAudioFamily> TSrvFormLogic::DeviceFamilies(IHidAccess* access) {
    THidEnvironment environment;
    environment.Access = access;
    environment.Poster = [this](std::function<void()> work) { Post(std::move(work)); };
    // Shared failure detail: link error text for controllers built on CCuffia6012Controller, and
    // an empty string for any other controller.
    auto linkError = [](CAudioController& controller) {
        auto* hid = dynamic_cast<CCuffia6012Controller*>(&controller);
        return hid ? hid->GetLinkError() : std::string();
    };

    TAudioFamily yealink;
    yealink.Create = [environment](const TAudioRequest&) -> std::unique_ptr<CAudioController> {
        return std::make_unique<CYealinkController>(environment);
    };
    yealink.DetectedLog = "OK. Yealink device detected. PID: ";
    yealink.DetectedMonitor = "USB Yealink detected. PID ";
    yealink.DeviceLabel = "SONIvert USB Headset detected";
    yealink.FailedLog = "Failed -> Yealink device not detected";
    // Only this family adds a detail, so only its detected log and monitor lines end with the
    // product id text.
    yealink.DetectedDetail = [](CAudioController& controller) {
        auto* phone = dynamic_cast<CYealinkController*>(&controller);
        return phone ? phone->ProductIdText() : std::string();
    };
    yealink.FailedDetail = linkError;

    TAudioFamily blackWire;
    blackWire.Create = [environment](const TAudioRequest&) -> std::unique_ptr<CAudioController> {
        return std::make_unique<CPlantronicsBlackWireController>(environment);
    };
    blackWire.DetectedLog = "OK. BlackWire Headset detected";
    blackWire.DetectedMonitor = "Plantronics C3XYZ detected";
    blackWire.DeviceLabel = "SONIvert USB Headset detected";
    blackWire.FailedLog = "Failed -> BlackWire Headset not detected";
    blackWire.FailedDetail = linkError;

    return {yealink, blackWire, GenericAudioFamily()};
}

// Replaces any earlier monitor. Arrivals go through UsbArrival and removals through Post, so both
// are handled on a later tick. The method returns false and leaves UsbMonitor empty when
// CreateMonitor gives nothing, when Start fails, or when either one throws.
bool TSrvFormLogic::WatchUsbDevices(IHidAccess& access) {
    try {
        if (UsbMonitor) UsbMonitor->Stop();
        UsbMonitor = access.CreateMonitor();
        const bool started = UsbMonitor && UsbMonitor->Start([this](const THidChange& change) {
            if (change.Arrived) {
                UsbArrival(change.VendorId, change.ProductId);
            } else {
                Post([this] { ProcessUsbRemoval(); });
            }
        });
        if (!started) {
            Log("USB device monitor not started: hot-plugged devices need a restart");
            UsbMonitor.reset();
        }
        return started;
    } catch (...) {
        Log("Exception on \"WatchUsbDevices\"");
        UsbMonitor.reset();
        return false;
    }
}

// Takes effect the next time InitAudio runs. A controller already chosen stays as it is.
void TSrvFormLogic::SetAudioFamilies(std::vector<TAudioFamily> families) {
    AudioFamilies = std::move(families);
}

// --- output ---

void TSrvFormLogic::Log(const std::string& text, int32_t id) {
    // Writes nothing once the destructor has reset Factory, or when the factory has no logger.
    if (!Factory) return;
    if (CTxtLogger* logger = Factory->GetLogger()) logger->WriteLine(kLogName, Now(), id, text);
}

// Callable from any thread because the queue is locked. Each line reads "hh.nn.ss|text".
void TSrvFormLogic::Monitor(const std::string& text) {
    std::string line = MonitorTime() + "|" + text;
    std::lock_guard guard(MonitorLock);
    MonitorPending.push_back(std::move(line));
    // Nobody shows them while the window is hidden: keep only what the page would show.
    while (!MonitorShown && MonitorPending.size() > kMonitorPendingLimit)
        MonitorPending.pop_front();
}

// Moves the pending lines out in arrival order and empties the queue. When nothing is pending it
// returns an empty vector.
std::vector<std::string> TSrvFormLogic::TakeMonitorLines() {
    std::lock_guard guard(MonitorLock);
    std::vector<std::string> lines(std::make_move_iterator(MonitorPending.begin()),
                                   std::make_move_iterator(MonitorPending.end()));
    MonitorPending.clear();
    return lines;
}

// Hiding the window trims the backlog to kMonitorPendingLimit at once, dropping the oldest lines.
// Once the window is shown again, the queue grows until TakeMonitorLines empties it.
void TSrvFormLogic::SetMonitorShown(bool shown) {
    std::lock_guard guard(MonitorLock);
    MonitorShown = shown;
    while (!MonitorShown && MonitorPending.size() > kMonitorPendingLimit)
        MonitorPending.pop_front();
}

// The colour is only stored here. The window reads StatusText and StatusColour when it refreshes.
void TSrvFormLogic::SetStatus(const std::string& text, int32_t colour) {
    StatusText = text;
    StatusColour = colour;
}

// Tells the window to read the state again. Does nothing without a host.
void TSrvFormLogic::Changed() {
    if (Host) Host->StateChanged();
}

// --- the inbox and the tick ---

void TSrvFormLogic::Post(std::function<void()> work) {
    // Work posted from any thread runs on the next tick in the order it was posted. An empty
    // function is dropped.
    if (!work) return;
    std::lock_guard guard(FInboxLock);
    FInbox.push_back(std::move(work));
}

// The queue is swapped out under the lock and run outside it. An item may therefore Post again
// without deadlock, and that new work waits for the following tick.
void TSrvFormLogic::DrainInbox() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard guard(FInboxLock);
        work.swap(FInbox);
    }
    for (auto& item : work) {
        try {
            // Each item has its own try, so one that throws is logged and the rest still run.
            item();
        } catch (...) {
            Log("Exception on \"DrainInbox\"");
        }
    }
}

// Order of the tick: posted reports first, so the state step sees them; then one state step; then
// a pending exit, the suspend wait, the mailslot and the level statistics. Changed runs even after
// an exception. Once StepShutDown sets Quitting, every later tick returns at once.
void TSrvFormLogic::SystemPolling() {
    // A host may tick again from inside a step that processes events; one at a time.
    if (Ticking || Quitting) return;
    Ticking = true;
    try {
        DrainInbox();
        Step();
        // Step may have just set Quitting in StepShutDown, and then nothing else may run.
        if (!Quitting) {
            // An exit that Terminate deferred starts on the first tick on which CanShutDown allows
            // it.
            if (ExitPending && CanShutDown()) {
                ExitPending = false;
                StartShutDown(SHUTDOWN_EXIT);
            }
            CheckSuspendWait();
            if (MailslotReader) MailslotReader();
            if (AudioController && Settings->LevelMetersActive) Settings->RefreshAudioStatistics();
        }
    } catch (...) {
        Log("Exception on \"SystemPolling\"");
    }
    Ticking = false;
    Changed();
}

void TSrvFormLogic::SetState(TSrvState state) {
    // Leaving INIT_HW clears AudioReady and sets NetworkWaitTicks to -1. The next entry into
    // INIT_HW then shows the banner again, rebuilds the audio and stops the transport once.
    if (SrvState == SRV_INIT_HW && state != SRV_INIT_HW) {
        AudioReady = false;
        NetworkWaitTicks = -1;
    }
    // Entering FREE_ACCOUNT_A with -1 makes StepFreeAccountA run its first-tick branch.
    if (state == SRV_FREE_ACCOUNT_A) LogoutWaitTicks = -1;
    SrvState = state;
}

// Runs exactly one step per tick. IDLE and WAIT_FOR_POWERUP do nothing until Resume,
// SettingsApplied or a power event changes the state from outside.
void TSrvFormLogic::Step() {
    switch (SrvState) {
        case SRV_IDLE:
        case SRV_WAIT_FOR_POWERUP:
            return;
        case SRV_HW_ERROR:
            return StepError();
        case SRV_INIT_HW:
            return StepInitHardware();
        case SRV_INIT_ACCOUNT:
            return StepInitAccount();
        case SRV_STARTING:
            return StepStarting();
        case SRV_RUNNING:
            return StepRunning();
        case SRV_FREE_ACCOUNT_A:
            return StepFreeAccountA();
        case SRV_FREE_ACCOUNT_B:
            return StepFreeAccountB();
        case SRV_FREE_HW:
            return StepFreeHardware();
        case SRV_RESET:
            return StepReset();
        case SRV_SHUT_DOWN:
            return StepShutDown();
    }
}

// For example, a time 0.01 days ago gives 864 s.
double TSrvFormLogic::SecondsSince(TDateTime time) const {
    return (Now() - time) * kSecondsPerDay;
}

// StepError counts from errorTime, so an earlier time shortens the wait. FailedState records which
// step failed.
void TSrvFormLogic::EnterError(uint8_t failedState, TDateTime errorTime) {
    FailedState = failedState;
    HwErrorTime = errorTime;
    SetState(SRV_HW_ERROR);
}

// --- init hardware ---

void TSrvFormLogic::StepInitHardware() {
    // True only on the first tick of a fresh INIT_HW. While the step waits for the network,
    // NetworkWaitTicks is 0 or more, so the banner and the password placeholder are not repeated.
    if (!AudioReady && NetworkWaitTicks < 0) {
        const std::string version = GetOwnVersionText();
        Monitor("UA version " + version);
        Monitor("Init HW ...");
        Log("UA version " + version);
        Settings->Account.Password = kPasswordPlaceholder;
    }
    try {
        // HW_AUDIO and HW_START are handled alike: the status turns red, the devices page is
        // selected in both model and window, and after the error state is entered the sound panel
        // and the window are shown.
        switch (InitHardware()) {
            case HW_WAITING:
                return;
            case HW_OK:
                SetState(SRV_INIT_ACCOUNT);
                SetStatus("Audio device detected", kStatusGreen);
                Monitor("Init HW OK");
                return;
            case HW_AUDIO:
            case HW_START:
                Monitor("Init HW failed. (Audio)");
                SetStatus(
                    "No communication device detected.\nPlease connect a device for both play "
                    "and recording and press \"Apply\" ",
                    kStatusRed);
                Settings->SelectDevicesPage();
                Host->SelectDevicesPage();
                EnterError(SRV_INIT_HW, Now());
                Host->OpenSoundControlPanel();
                ShowAndBringToFront();
                return;
            case HW_NETWORK:
                Monitor("Init HW failed. (Network)");
                // Retried after 5 seconds instead of 300.
                EnterError(SRV_INIT_HW,
                           Now() - (kErrorRetrySeconds - kNetworkRetrySeconds) / kSecondsPerDay);
                return;
        }
    } catch (...) {
        // The step runs again on the next tick.
        Log("Exception on \"srv_init_hw\"");
    }
}

TSrvFormLogic::THwResult TSrvFormLogic::InitHardware() {
    // Audio is built once for each entry into INIT_HW. The ticks that wait for the network come
    // back here with AudioReady true and go straight to the transport.
    if (!AudioReady) {
        if (!InitAudio()) {
            // A controller that failed, whether in Init or in Start, is freed and detached, so
            // CallControl never keeps a half-started one.
            FreeAudioInterface();
            return HW_AUDIO;
        }
        if (!AudioController->Start()) {
            FreeAudioInterface();
            return HW_START;
        }
        AudioReady = true;
    }
    return InitTransport();
}

bool TSrvFormLogic::InitAudio() {
    // Any earlier controller is released before a new one is searched for.
    FreeAudioInterface();
    // The devices are chosen afresh: a restart waiting for the call is no longer needed.
    DevicesPending = false;
    CSystemSettingsData system;
    if (CUADataLayer* data = Factory->GetUADataLayer()) data->LoadSystemSettings(system);
    TAudioRequest request;
    request.PlayChoice = DeviceChoice(Settings->PreferredPlay);
    request.RecChoice = DeviceChoice(Settings->PreferredRec);
    request.DefaultDevices = Settings->DefaultDevices;
    // A system verbosity above 2 asks each controller for detailed logging.
    request.DetailedLog = system.Verbosity > 2;
    // Takes the first family whose Create returns a controller that also passes Init. A family
    // with no Create, or one that returns nothing, is logged as failed and skipped. When every
    // family fails, the method returns false.
    for (const TAudioFamily& family : AudioFamilies) {
        std::unique_ptr<CAudioController> controller =
            family.Create ? family.Create(request) : nullptr;
        if (controller) {
            // Device buttons come on the device's thread: act on the next tick.
            controller->onAcceptCall = [this] {
                Post([this] { CallControl->AcceptIncomingCall(); });
            };
            controller->onRejectCall = [this] { Post([this] { CallControl->TerminateCall(); }); };
            controller->onCloseCall = [this] { Post([this] { CallControl->TerminateCall(); }); };
            // A device's request to raise the window does nothing here.
            controller->onBringFormOnForeground = [] {};
        }
        if (!controller || !controller->Init(request.DetailedLog)) {
            Log(family.FailedLog);
            // A device present but unusable (no permission) must not pass unnoticed.
            const std::string why =
                controller && family.FailedDetail ? family.FailedDetail(*controller) : "";
            if (!why.empty()) {
                Log(why);
                Monitor(why);
            }
            continue;
        }
        const std::string detail =
            family.DetectedDetail ? family.DetectedDetail(*controller) : std::string();
        Log(family.DetectedLog + detail);
        Monitor(family.DetectedMonitor + detail);
        DeviceLabel = family.DeviceLabel;
        // A new controller starts in the terminated call state before CallControl is given it.
        controller->SetState(CTerminalController::CALL_TERMINATED);
        AudioController = std::move(controller);
        CallControl->SetController(AudioController.get());
        return true;
    }
    return false;
}

void TSrvFormLogic::FreeAudioInterface() {
    // CallControl is detached before the controller is destroyed, so it never holds a pointer to a
    // freed controller. The OK line is logged even when no controller existed.
    if (AudioController) {
        CallControl->SetController(nullptr);
        AudioController.reset();
    }
    Log("FreeAudioInterface OK.");
}

TSrvFormLogic::THwResult TSrvFormLogic::InitTransport() {
    // -1 marks the first attempt in this INIT_HW: the transport is stopped once, then the counter
    // starts at 0.
    if (NetworkWaitTicks < 0) {
        StopTransport();
        NetworkWaitTicks = 0;
    }
    // Waiting tick by tick keeps Exit, CLOSE and SIGTERM working meanwhile.
    if (!IsNetworkAvailable()) {
        // The first waiting tick (counter 0) logs, then one tick in every kNetworkLogTicks does.
        // CanShutDown treats a counter above 0 as "waiting", which lets Exit through.
        if (NetworkWaitTicks++ % kNetworkLogTicks == 0) {
            Log("Network not yet available. New attempt...");
            Monitor("Network not yet available. New attempt...");
        }
        return HW_WAITING;
    }
    std::string status;
    // Success depends on GetStatusText. On failure, status carries the factory's or the
    // transport's text into the KO line.
    if (OpenTransport(status)) {
        Log("Init Transport OK.");
        return HW_OK;
    }
    Log("Init Transport KO: " + status);
    return HW_NETWORK;
}

// --- init account and starting ---

void TSrvFormLogic::StepInitAccount() {
    // Settings are shown before the attempt and again after it succeeds. On failure the error
    // state records INIT_ACCOUNT, and StepError's retry goes back through INIT_HW, so audio and
    // transport are rebuilt as well.
    Monitor("Init Account ...");
    Settings->RefreshSettings();
    if (InitAccount()) {
        // Shown again now that the interface holds the account: fields left empty would
        // be saved over the account by the next Apply.
        Settings->RefreshSettings();
        Monitor("Init Account OK");
        SetState(SRV_STARTING);
        return;
    }
    Monitor("Init Account Failed!");
    Monitor("No data found into .ini file");
    EnterError(SRV_INIT_ACCOUNT, Now());
}

// Precondition: SipInterface is set. The handlers copy reason and code into the posted work, so
// the values outlive the SIP thread's call. The handlers are swapped under the interface's lock.
void TSrvFormLogic::InstallSipHandlers() {
    std::lock_guard guard(SipInterface->GetLock());
    // The reports come on SIP threads holding SystemLock: hand them to the next tick.
    SipInterface->OnLoginEvent = [this](bool success, const std::string& reason, uint8_t code) {
        Post([this, success, reason, code] { ProcessLoginEvent(success, reason, code); });
    };
    SipInterface->OnLogoutEvent = [this](uint8_t code) {
        Post([this, code] { ProcessLogoutEvent(code); });
    };
}

// The account takes the transport's bound address and port when the transport reports them.
// ServerAddressText keeps the text from the data layer, while the account gets the resolved IPv4
// address.
bool TSrvFormLogic::InitAccount() {
    try {
        SipInterface = OpenSipInterface();
        if (!SipInterface) {
            LastError = "SIP interface not available";
            Log("Failed! " + LastError);
            return false;
        }
        InstallSipHandlers();
        TUAAccount account;
        if (CUADataLayer* data = Factory->GetUADataLayer()) data->GetAccount(account);
        TransportBinding(account.LocalAddress, account.LocalPort);
        ServerAddressText = account.ServerAddress;
        account.ServerAddress = ResolveServerAddress(Trimmed(ServerAddressText));
        {
            std::lock_guard guard(SipInterface->GetLock());
            SipInterface->Account = account;
        }
        // Checked on the typed server text and on the resolved address, so a server name that does
        // not resolve counts as missing data.
        const bool complete =
            !Trimmed(ServerAddressText).empty() && !Trimmed(account.UserName).empty() &&
            !Trimmed(account.Password).empty() && !Trimmed(account.Domain).empty() &&
            !Trimmed(account.ServerAddress).empty();
        if (!complete) {
            Log("Failed! Data missing in config file.");
            Factory->DropDataLayer();
            return false;
        }
        // CallControl gets the signalling, the codecs and its handlers only after the account is
        // complete.
        CallControl->SetSignalling(SipInterface);
        CallControl->SetCodecs(Settings->Codecs, Settings->UseLocalCodec);
        CallControl->InstallHandlers(*SipInterface);
        Log("InitAccount OK.");
        return true;
    } catch (...) {
        Log("Exception on \"InitAccount\"");
        return false;
    }
}

void TSrvFormLogic::StepStarting() {
    Monitor("Starting...");
    // A failed start goes to HW_ERROR with STARTING recorded and is retried through INIT_HW after
    // the usual wait.
    if (!StartSystem()) {
        Monitor("Starting Failed");
        Log("Starting failed -> " + LastError);
        // Idle would be a dead end: retry like any other start failure.
        EnterError(SRV_STARTING, Now());
        return;
    }
    Monitor("Starting OK");
    SetState(SRV_RUNNING);
    TUAOptions options;
    if (CUADataLayer* data = Factory->GetUADataLayer()) data->GetOptions(options);
    // Without login on start, the system stays in RUNNING unregistered until the user logs in from
    // the tray.
    if (!options.LoginOnStart) return;
    // A true result only means the request went out. ProcessLoginEvent reports the outcome later.
    // CloseAfterLogin makes that report hide the window and record the local address.
    if (Login()) {
        LoginRetryCountdown = -1;
        LoginRetryPeriod = 20;
        CloseAfterLogin = true;
    } else {
        // The first retry comes LoginRetryPeriod ticks later, counted down in StepRunning.
        LoginRetryCountdown = LoginRetryPeriod;
        Log("Login failed: " + SipLastError());
    }
}

// Starts the transport before SIP. LastError carries the reason to StepStarting's log line.
bool TSrvFormLogic::StartSystem() {
    try {
        std::string error;
        if (!StartTransport(error)) {
            LastError = error;
            return false;
        }
        if (!SipStart()) {
            LastError = "System start failure: " + SipLastError();
            return false;
        }
        return true;
    } catch (...) {
        LastError = "Exception on \"StartSystem\"";
        return false;
    }
}

// --- running, error, reset ---

void TSrvFormLogic::StepRunning() {
    // Set by a logout report while the window was visible. The fields are filled again on the
    // running tick.
    if (RefreshSettingsPending) {
        RefreshSettingsPending = false;
        Settings->RefreshSettings();
    }
    CallControl->CheckCallStatus();
    // CheckCallStatus may call RequestReset through its environment. That moves the state to
    // RESET, and the checks below must then not run.
    if (SrvState != SRV_RUNNING) return;  // the call asked for a reset
    if (ReloginPending) {
        // Asked for by a logout report; done here so the new registration has an owner.
        ReloginPending = false;
        SipLogout();
        if (!Login()) {
            RequestReset();
            return;
        }
    }
    // Countdown in ticks. With a period of 5, the counter goes 4, 3, 2, 1, 0, and the retry
    // happens on the fifth tick. A failed retry starts the count again, and -1 stops it.
    if (LoginRetryCountdown > 0) {
        --LoginRetryCountdown;
        if (LoginRetryCountdown < 1) {
            LoginRetryCountdown = -1;
            Log("Trying to login again...");
            if (!Login()) {
                LoginRetryCountdown = LoginRetryPeriod;
                Log("Login failed: " + SipLastError() + " Retrying later.");
            }
        }
    }
    // Set by SettingsApplied or by a USB arrival during a call. The restart waits until no call is
    // up.
    if (DevicesPending && CallControl->IsIdleAndClean()) {
        DevicesPending = false;
        Log("Devices changed. Restarting...");
        RequestReset();
        return;
    }
    // The shutdown is of the restart type and leaves RUNNING, so this check fires only once per
    // controller.
    if (AudioController && !AudioController->IsConnected()) {
        Log("Audio controller is not connected anymore! Shutdown started...");
        if (!Host->IsWindowVisible()) Host->ShowWindow();
        DeviceLabel = "Disconnected";
        Monitor("StartShutDown start");
        StartShutDown(SHUTDOWN_RESTART);
        Monitor("StartShutDown end");
    }
}

void TSrvFormLogic::StepError() {
    // Once elapsed passes the retry time, the chain starts again at INIT_HW. Between the countdown
    // threshold and the retry time, the status shows the seconds left in the current colour. With
    // a retry time of 300 s and 296.4 s elapsed, lround(3.6) gives "Trying again in 4s". Before
    // that threshold the status is left alone.
    const double elapsed = SecondsSince(HwErrorTime);
    if (elapsed > kErrorRetrySeconds) {
        FailedState = SRV_HW_ERROR;
        SetState(SRV_INIT_HW);
    } else if (elapsed > kErrorCountdownSeconds) {
        const long left = std::lround(kErrorRetrySeconds - elapsed);
        SetStatus("Trying again in " + std::to_string(left) + "s", StatusColour);
    }
}

void TSrvFormLogic::StepReset() {
    // For ResetTicks 0 up to kResetTicks−1 only the status and the log change. On tick kResetTicks
    // the restart shutdown begins, which leaves RESET so this step stops running.
    if (ResetTicks < kResetTicks) {
        SetStatus("Trying again in  6 s", StatusColour);
        Log("Resetting.. " + std::to_string(ResetTicks));
    } else if (ResetTicks == kResetTicks) {
        Log("Logging out... " + std::to_string(kResetTicks));
        StartShutDown(SHUTDOWN_RESTART);
    }
    ++ResetTicks;
}

void TSrvFormLogic::RequestReset() {
    // A report arriving during Exit or a restart must not turn it into another restart.
    if (SrvState != SRV_RUNNING) return;
    ResetTicks = 0;
    SetState(SRV_RESET);
}

// --- shutdown ---

bool TSrvFormLogic::CanShutDown() const {
    // True in the states where a teardown can begin at once. INIT_ACCOUNT, STARTING and the
    // shutdown states themselves return false, as does INIT_HW before its first network-waiting
    // tick.
    switch (SrvState) {
        case SRV_IDLE:
        case SRV_HW_ERROR:
        case SRV_WAIT_FOR_POWERUP:
        case SRV_RUNNING:
        case SRV_RESET:
            return true;
        case SRV_INIT_HW:
            // Only while it waits for the network; the other steps finish in one tick.
            return NetworkWaitTicks > 0;
        default:
            return false;
    }
}

void TSrvFormLogic::StartShutDown(uint8_t type) {
    // A refused request only writes to the monitor. The caller is not told.
    if (!CanShutDown()) {
        Monitor("User Agent cannot be closed now. Please wait ...");
        return;
    }
    // The type decides where StepShutDown ends: exit, waiting for power-up, or a new INIT_HW.
    ShutdownType = type;
    SetState(SRV_FREE_ACCOUNT_A);
    // Shutdown steps run on the faster shutdown interval until StepShutDown restores the normal
    // one.
    Host->SetPollingInterval(kShutdownPollingInterval);
    Monitor("User agent shut down started ...");
}

void TSrvFormLogic::Terminate(const std::string& reason) {
    Log(reason);
    // Three cases: shut down now; a shutdown already under way is turned into an exit; otherwise
    // ExitPending lets SystemPolling start the exit once CanShutDown allows it.
    if (CanShutDown()) {
        StartShutDown(SHUTDOWN_EXIT);
    } else if (InShutdownSequence(SrvState)) {
        ShutdownType = SHUTDOWN_EXIT;
    } else {
        ExitPending = true;
    }
}

void TSrvFormLogic::StepFreeAccountA() {
    try {
        // On the first tick, any call is ended, the account logs out, and polling switches to the
        // logout wait interval. Each later tick adds one to the counter until it reaches
        // kLogoutWaitTicks. With 8, that is the eighth tick after the first.
        if (LogoutWaitTicks < 0) {
            Log("srv_free_account_a begin");
            LogoutWaitTicks = 0;
            // A call still up is ended first: once we are gone nobody would answer the far
            // end, which would keep the call open.
            if (CallControl->GetCallStatus() != TCallControl::CALL_IDLE) {
                Log("Ending the call in progress before logging out...");
                CallControl->TerminateCall();
            }
            if (SipInterface) SipLogout();
            // The unregister gets its 0.8 s as 8 ticks of 100 ms.
            Host->SetPollingInterval(kLogoutWaitInterval);
            return;
        }
        ++LogoutWaitTicks;
        Log("waiting for logout...");
        if (LogoutWaitTicks < kLogoutWaitTicks) return;
    } catch (...) {
        // An exception also leads on to the next state, so the shutdown chain never stalls here.
        Log("Exception on srv_free_account_a");
    }
    Host->SetPollingInterval(kShutdownPollingInterval);
    SetState(SRV_FREE_ACCOUNT_B);
    Log("srv_free_account_a end");
}

void TSrvFormLogic::StepFreeAccountB() {
    // One tick: SIP stops, then call control loses its handlers and its signalling. Without an
    // interface, only the state moves on.
    Log("srv_free_account_b begin");
    try {
        if (SipInterface) {
            SipStop();
            CallControl->RemoveHandlers(*SipInterface);
            CallControl->SetSignalling(nullptr);
        }
    } catch (...) {
        Log("Exception on srv_free_account_b");
    }
    SetState(SRV_FREE_HW);
    Log("srv_free_account_b end");
}

void TSrvFormLogic::StepFreeHardware() {
    // One tick: the audio controller and the transport are released, and the state moves on even
    // after an exception.
    Log("srv_free_hw begin");
    try {
        FreeAudioInterface();
        StopTransport();
    } catch (...) {
        Log("Exception on srv_free_hw");
    }
    SetState(SRV_SHUT_DOWN);
    Log("srv_free_hw end");
}

void TSrvFormLogic::StepShutDown() {
    Log("srv_shut_down begin. Type: " + std::to_string(ShutdownType));
    // Polling goes back to the normal interval before any outcome, including the exit.
    Host->SetPollingInterval(kPollingInterval);
    if (ShutdownType == SHUTDOWN_EXIT) {
        // Quitting makes every later SystemPolling return at once.
        Quitting = true;
        Host->Quit();
        return;
    }
    if (ShutdownType == SHUTDOWN_SUSPEND) {
        SetState(SRV_WAIT_FOR_POWERUP);
    } else if (AuthFailures >= kAuthFailureLimit) {
        // Restarting at once would be rejected again: wait like any failed start.
        const std::string why = "Authentication failed " + std::to_string(AuthFailures) +
                                " times. Next attempt in 300 s";
        Log(why);
        Monitor(why);
        SetStatus("Authentication failed: check user name and password", kStatusRed);
        EnterError(SRV_RUNNING, Now());
    } else {
        SetState(SRV_INIT_HW);
    }
    // The type falls back to exit for whichever shutdown comes next.
    ShutdownType = SHUTDOWN_EXIT;
    Log("srv_shut_down end");
    // A Resume that arrived while going down takes effect here, once the suspend has finished.
    if (SrvState == SRV_WAIT_FOR_POWERUP && ResumePending) {
        ResumePending = false;
        ApplyResume();
    }
}

// --- power ---

void TSrvFormLogic::Suspend() {
    Log("Suspend from Windows...");
    // A restart already under way is turned into a suspend. An exit stays an exit. Otherwise a
    // suspend shutdown is asked for, which CanShutDown may refuse.
    if (InShutdownSequence(SrvState)) {
        // Already going down: end in the suspended state instead of starting again.
        if (ShutdownType == SHUTDOWN_RESTART) ShutdownType = SHUTDOWN_SUSPEND;
    } else {
        StartShutDown(SHUTDOWN_SUSPEND);
    }
    ResumePending = false;
    // The wait ends in CheckSuspendWait, both here and on every tick.
    SuspendWaiting = true;
    SuspendStartTick = GetTickCount();
    CheckSuspendWait();
}

void TSrvFormLogic::CheckSuspendWait() {
    if (!SuspendWaiting) return;
    // OnSuspendDone is called once WAIT_FOR_POWERUP is reached, or after kSuspendWaitMilliseconds
    // even if the state never gets there.
    if (SrvState != SRV_WAIT_FOR_POWERUP) {
        if (GetTickCount() - SuspendStartTick < kSuspendWaitMilliseconds) {
            Log("Waiting for srv status change...");
            return;
        }
        Log("Waiting for too long (4s). Exiting...");
    }
    SuspendWaiting = false;
    Log("Suspend from Windows End");
    // The callback is copied before the call, so it still runs even if it clears OnSuspendDone.
    if (auto done = OnSuspendDone) done();
}

void TSrvFormLogic::Resume() {
    Log("PC Wakeup...");
    // During a shutdown, only a suspend-type one marks ResumePending. StepShutDown applies it once
    // WAIT_FOR_POWERUP is reached.
    if (InShutdownSequence(SrvState)) {
        // Still going down: wake up once it is down.
        if (ShutdownType == SHUTDOWN_SUSPEND) ResumePending = true;
        return;
    }
    // Releases a suspend wait that is still running before the resume takes effect.
    if (SuspendWaiting) {
        SuspendWaiting = false;
        if (auto done = OnSuspendDone) done();
    }
    switch (SrvState) {
        case SRV_WAIT_FOR_POWERUP:
        case SRV_HW_ERROR:
        case SRV_IDLE:
            return ApplyResume();
        case SRV_RUNNING:
            // The sleep was not seen through: restart in order.
            return RequestReset();
        default:
            return;  // already starting up
    }
}

void TSrvFormLogic::ApplyResume() {
    // Both branches go through HW_ERROR. A time of 0 makes StepError's elapsed huge, so INIT_HW
    // follows on the next tick. Otherwise StepError waits the full retry time from now.
    if (RestartOnWake) {
        Log("Restarting...");
        HwErrorTime = 0;
        SetState(SRV_HW_ERROR);
    } else {
        HwErrorTime = Now();
        SetState(SRV_HW_ERROR);
        Log("Restarting in 5 minutes. UI is supposed to restart earlier");
    }
}

// true treats the event as a session end with a suspend shutdown. false treats it as a resume.
void TSrvFormLogic::PrepareForShutdown(bool starting) {
    if (starting) {
        SessionEnd("PrepareForShutdown");
    } else {
        Resume();
    }
}

// A suspend-type shutdown ends in WAIT_FOR_POWERUP rather than restarting. It is refused while
// CanShutDown is false.
void TSrvFormLogic::SessionEnd(const std::string& source) {
    Log("Shutdown from Windows due to PW event: " + source);
    StartShutDown(SHUTDOWN_SUSPEND);
    Log("Shutdown from Windows End");
}

void TSrvFormLogic::RefreshRestartOnWake() {
    // RestartOnWake is set from the arguments only when this runs. Any argument equal to
    // "norestart", ignoring case, turns it off.
    RestartOnWake = std::none_of(Arguments.begin(), Arguments.end(), [](const std::string& arg) {
        return strcasecmp(arg.c_str(), "norestart") == 0;
    });
}

// --- network and USB ---

void TSrvFormLogic::NetworkChange() {
    // The watcher's report is handled on the next tick.
    Post([this] { ProcessNetworkChange(); });
}

void TSrvFormLogic::ProcessNetworkChange() {
    Log("Network change detected. It may change also client configuration");
    Monitor("Network change detected.");
    // Nothing happens until a login with CloseAfterLogin has recorded LastLocalAddress and a SIP
    // interface exists.
    if (LastLocalAddress.empty() || !SipInterface) return;
    std::string server;
    {
        std::lock_guard guard(SipInterface->GetLock());
        server = SipInterface->Account.ServerAddress;
    }
    // Finds the local address used to reach the account's server, read under the SIP lock.
    const std::string address = Trimmed(BestLocalAddress(server));
    // An empty address, the any address, loopback, or an unchanged address does not count as a
    // change.
    if (address.empty() || address == "0.0.0.0" || address == "127.0.0.1" ||
        address == LastLocalAddress)
        return;
    // Only HW_ERROR and RUNNING are reset. The state is set directly because RequestReset would
    // refuse HW_ERROR. LastLocalAddress moves only when a reset starts.
    if (SrvState != SRV_HW_ERROR && SrvState != SRV_RUNNING) return;
    Log("Network change detected, from " + LastLocalAddress + " to " + address);
    Log("Resetting...");
    Monitor("Local IP updated to " + address);
    Monitor("Resetting...");
    ResetTicks = 0;
    SetState(SRV_RESET);
    LastLocalAddress = address;
}

void TSrvFormLogic::UsbArrival(uint16_t vendor, uint16_t product) {
    // The arrival is handled on the next tick.
    Post([this, vendor, product] { ProcessUsbArrival(vendor, product); });
}

void TSrvFormLogic::ProcessUsbArrival(uint16_t vendor, uint16_t product) {
    // Devices outside the supported list, and states other than HW_ERROR or RUNNING, are ignored.
    if (!IsSupportedUsbDevice(vendor, product)) return;
    if (SrvState != SRV_HW_ERROR && SrvState != SRV_RUNNING) return;
    char text[64];
    // %04X prints each id as four hexadecimal digits.
    std::snprintf(text, sizeof(text), "USB device %04X:%04X arrived.", vendor, product);
    if (SrvState == SRV_RUNNING && !CallControl->IsIdleAndClean()) {
        // A reset frees the controller the call is using and drops the call: wait for it
        // to end; the running tick restarts once the line is clean.
        Log(std::string(text) + " Restarting when the call has ended");
        Monitor("USB device arrived: restarting after the call");
        DevicesPending = true;
        return;
    }
    Log(std::string(text) + " Resetting...");
    ResetTicks = 0;
    SetState(SRV_RESET);
}

// Only controllers built on CCuffia6012Controller react. Any other controller type, or no
// controller, makes this a no-op.
void TSrvFormLogic::ProcessUsbRemoval() {
    // The controller tells whether its own device went; a removal shows on its next tick.
    if (auto* hid = dynamic_cast<CCuffia6012Controller*>(AudioController.get()))
        if (TUsbHidDevice* device = hid->GetHidDevice()) device->DeviceChange();
}

// --- mailslot ---

int32_t TSrvFormLogic::MailslotCommand(const std::string& text) {
    // Only what the parser accepted acts: a DIAL number goes into a request URI as it
    // stands, and "DTMF 1x" must not send half of its digits.
    const TMailslotCommand command = ParseMailslotCommand(text);
    // Returns 0 for text the parser rejected and 1 for the idle command, which does nothing. Close
    // returns 2 even when StartShutDown refuses it. Every call command returns 3. DTMF sends each
    // character of the argument as one tone.
    switch (command.Kind) {
        case TMailslotCommandKind::None:
            return 0;
        case TMailslotCommandKind::Idle:
            return 1;
        case TMailslotCommandKind::Close:
            StartShutDown(SHUTDOWN_EXIT);
            return 2;
        case TMailslotCommandKind::Accept:
            CallControl->AcceptIncomingCall();
            return 3;
        case TMailslotCommandKind::Reject:
        case TMailslotCommandKind::Hangup:
            CallControl->TerminateCall();
            return 3;
        case TMailslotCommandKind::Dial:
            CallControl->Dial(command.Argument);
            return 3;
        case TMailslotCommandKind::Dtmf:
            for (const char digit : command.Argument)
                CallControl->SendDtmf(MailslotDtmfDigit(digit));
            return 3;
    }
    return 0;
}

// --- login reports ---

void TSrvFormLogic::ProcessLoginEvent(bool success, const std::string& reason, uint8_t code) {
    std::string user;
    std::string server;
    // User and server are copied under the SIP lock so the log lines below do not read the account
    // while it is being changed.
    if (SipInterface) {
        std::lock_guard guard(SipInterface->GetLock());
        user = SipInterface->Account.UserName;
        server = SipInterface->Account.ServerAddress;
    }
    // A failure asks for a reset, which only works from RUNNING. Rejections with kReasonAuthFailed
    // add to AuthFailures, and StepShutDown checks that count against its limit.
    if (!success) {
        Log("Login user " + user + " failed. Resetting...");
        if (code == kReasonAuthFailed) {
            ++AuthFailures;
            Log("Login rejected: " + reason);
        }
        RequestReset();
        return;
    }
    Log("Login user " + user + " OK");
    Monitor("Login user " + user + " OK");
    // After a successful login, a later failed attempt retries after 5 ticks. The failure count is
    // cleared.
    LoginRetryPeriod = 5;
    LoginRetryCountdown = -1;
    AuthFailures = 0;
    Settings->LoggedIn();
    SetStatus(user + " registered", kStatusGreen);
    // Only the first login after a start with login on start records the local address, which
    // turns on ProcessNetworkChange, and hides the window.
    if (CloseAfterLogin) {
        LastLocalAddress = Trimmed(BestLocalAddress(server));
        CloseAfterLogin = false;
        Host->HideWindow();
    }
}

void TSrvFormLogic::ProcessLogoutEvent(uint8_t code) {
    std::string user;
    if (SipInterface) {
        std::lock_guard guard(SipInterface->GetLock());
        user = SipInterface->Account.UserName;
    }
    Log("User " + user + " logout. Reason: " + CUASIPInterface::ReasonText(code));
    Monitor("Logout user " + user + " Reason: " + std::to_string(code));
    // Code 1, which LogoutByUser also sends, marks the account logged out. Codes 2 and 5 also ask
    // for a reset. Codes 3 and 4 log in again on the next running tick and disable the logout
    // button. Any other code only logs. Settings are refreshed on a running tick only if the
    // window was visible.
    switch (code) {
        case 1:
            RefreshSettingsPending = Host->IsWindowVisible();
            Settings->LoggedOut(true);
            break;
        case 2:
        case 5:
            Log("HW reset started...");
            RefreshSettingsPending = Host->IsWindowVisible();
            Settings->LoggedOut(true);
            RequestReset();
            break;
        case 3:
        case 4:
            Log("Login timeout. Restarting...");
            ReloginPending = true;
            Settings->SetLogoutButtonEnabled(false);
            break;
        default:
            break;
    }
    // The status turns red for every code, including the ones with no action.
    SetStatus(user + " not registered", kStatusRed);
}

// Read under the SIP lock because the SIP threads change Logged.
bool TSrvFormLogic::IsLogged() {
    if (!SipInterface) return false;
    std::lock_guard guard(SipInterface->GetLock());
    return SipInterface->Logged;
}

// Fails without an interface. Otherwise the result is whether the login request went out.
bool TSrvFormLogic::Login() {
    return SipInterface && SipLogin();
}

// The logout is processed as code 1 at once, without waiting for a report.
void TSrvFormLogic::LogoutByUser() {
    if (!SipInterface) return;
    SipLogout();
    ProcessLogoutEvent(1);
}

// --- tray menu and window ---

std::vector<TTrayMenuItem> TSrvFormLogic::TrayMenu() const {
    // The items are indexed by TTrayItemId, so their order must follow the enumerator values. The
    // third field is Visible. Call and keypad items start hidden. With an interface, exactly one
    // of Login and Logout is shown, and without one, both stay hidden.
    std::vector<TTrayMenuItem> items = {
        {TRAY_KEYPAD, "Show numeric keypad", false, false},
        {TRAY_SEPARATOR_1, "", true, true},
        {TRAY_UPDATE, "Download and install update", false, false},
        {TRAY_TERMINATE_CALL, "Terminate call", false, false},
        {TRAY_ACCEPT_CALL, "Accept call", false, false},
        {TRAY_REJECT_CALL, "Reject call from", false, false},
        {TRAY_LOGIN, "Login", false, false},
        {TRAY_LOGOUT, "Logout", false, false},
        {TRAY_SEPARATOR_2, "", true, true},
        {TRAY_SETTINGS, "Settings", true, false},
        {TRAY_SEPARATOR_3, "", true, true},
        {TRAY_EXIT, "Exit", true, false},
    };
    if (SipInterface) {
        // IsLogged is not const because it takes the SIP lock.
        const bool logged = const_cast<TSrvFormLogic*>(this)->IsLogged();
        items[TRAY_LOGIN].Visible = !logged;
        items[TRAY_LOGOUT].Visible = logged;
    }
    const uint8_t status = CallControl->GetCallStatus();
    const std::string number = CallControl->GetCallNumber();
    // While a call is ringing, Accept and Reject show with the caller's number. While a call is
    // active, Close shows with the number.
    if (status == CTerminalController::CALL_RINGING) {
        items[TRAY_ACCEPT_CALL] = {TRAY_ACCEPT_CALL, "Accept call from " + number, true, false};
        items[TRAY_REJECT_CALL] = {TRAY_REJECT_CALL, "Reject call from " + number, true, false};
    }
    if (status == CTerminalController::CALL_ACTIVE)
        items[TRAY_TERMINATE_CALL] = {TRAY_TERMINATE_CALL, "Close call with " + number, true,
                                      false};
    // The keypad sends tones into a call: offered while one is up.
    items[TRAY_KEYPAD].Visible = status == CTerminalController::CALL_ACTIVE;
    return items;
}

void TSrvFormLogic::TrayAction(TTrayItemId item) {
    // Every action is followed by Changed, so the menu and the window show its effect at once.
    switch (item) {
        case TRAY_TERMINATE_CALL:
            Log("item_terminate_callClick");
            CallControl->TerminateCall();
            break;
        case TRAY_ACCEPT_CALL:
            CallControl->AcceptIncomingCall();
            break;
        case TRAY_REJECT_CALL:
            CallControl->TerminateCall();
            break;
        case TRAY_LOGIN:
            Login();
            break;
        case TRAY_LOGOUT:
            LogoutByUser();
            break;
        case TRAY_SETTINGS:
            TrayDoubleClick();
            break;
        case TRAY_EXIT:
            Log("Shutting down from windows menu...");
            StartShutDown(SHUTDOWN_EXIT);
            break;
        default:
            break;
    }
    Changed();
}

void TSrvFormLogic::TrayDoubleClick() {
    // The fields are filled from the current settings before the window appears.
    Settings->RefreshSettings();
    Host->ShowWindow();
}

// Closing only hides the window. The program keeps running from the tray.
void TSrvFormLogic::WindowCloseRequested() {
    Host->HideWindow();
}

void TSrvFormLogic::ShowAndBringToFront() {
    Host->ShowWindow();
    Host->BringToFront();
}

void TSrvFormLogic::SettingsApplied(bool devicesEdited) {
    // The user may have corrected the account: count rejected logins afresh.
    AuthFailures = 0;
    if (SrvState == SRV_HW_ERROR) {
        SetState(SRV_INIT_HW);
        return;
    }
    if (!devicesEdited) return;
    switch (SrvState) {
        case SRV_RUNNING:
            // The controller is in use during a call: restart once the call is over.
            DevicesPending = true;
            break;
        case SRV_IDLE:
        case SRV_WAIT_FOR_POWERUP:
            SetState(SRV_INIT_HW);
            break;
        default:
            break;  // the chain is being built again and reads the new devices
    }
}

// --- the outside world ---

bool TSrvFormLogic::IsNetworkAvailable() {
    return Factory->IsNetworkAvailable();
}

void TSrvFormLogic::StopTransport() {
    // The pointer is cleared before transport 1 is stopped, so nothing here uses a stopped
    // transport.
    Transport = nullptr;
    Factory->StopTransport(1);
}

bool TSrvFormLogic::OpenTransport(std::string& status) {
    // Without a transport, status takes the factory's last error. Otherwise the result and the
    // text come from GetStatusText.
    Transport = Factory->GetTransport(1);
    if (!Transport) {
        status = Factory->GetLastError();
        return false;
    }
    return Transport->GetStatusText(status);
}

// Fails with a fixed message when OpenTransport has not set a transport.
bool TSrvFormLogic::StartTransport(std::string& error) {
    if (!Transport) {
        error = "transport not set";
        return false;
    }
    if (Transport->Start()) return true;
    error = Transport->GetLastError();
    return false;
}

// Only transports that implement ITransportBinding fill address and port. Otherwise the account
// keeps the values from the data layer.
void TSrvFormLogic::TransportBinding(std::string& address, int32_t& port) {
    if (auto* binding = dynamic_cast<ITransportBinding*>(Transport)) {
        uint16_t bound = 0;
        binding->GetBinding(address, bound);
        port = bound;
    }
}

void TSrvFormLogic::ReloadTransport() {
    // Does nothing when no transport is open.
    if (Transport) Transport->RequestUpdate();
}

// Gives null when protocol interface 1 is not a CUASIPInterface, and InitAccount then fails.
CUASIPInterface* TSrvFormLogic::OpenSipInterface() {
    return dynamic_cast<CUASIPInterface*>(Factory->GetProtocolInterface(1));
}

bool TSrvFormLogic::SipStart() {
    Factory->GetSystemClock();  // the SIP timers run on it
    return SipInterface->Start();
}

bool TSrvFormLogic::SipStop() {
    return SipInterface->Stop();
}

bool TSrvFormLogic::SipLogin() {
    return SipInterface->Login();
}

bool TSrvFormLogic::SipLogout() {
    // Safe to call from the shutdown steps when no interface was ever opened: it returns false.
    return SipInterface && SipInterface->Logout();
}

std::string TSrvFormLogic::SipLastError() {
    return SipInterface ? SipInterface->GetLastError() : std::string();
}

std::string TSrvFormLogic::BestLocalAddress(const std::string& destination) {
    return GetBestLocalAddress(destination);
}

// An empty name gives an empty string. Dotted IPv4 text is returned unchanged. A name is looked up
// for IPv4 datagram addresses, and the first result is used. A failed lookup gives an empty
// string, which InitAccount counts as missing data.
std::string TSrvFormLogic::ResolveServerAddress(const std::string& host) {
    if (host.empty()) return {};
    if (IsIPv4Address(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    freeaddrinfo(result);
    return text;
}
