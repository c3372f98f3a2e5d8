// The main window's logic, without any widget: the polling state machine that brings the
// user agent up (devices, transport, account, SIP interface, login), keeps it running,
// restarts it after failures, power events, network changes and USB arrival, and shuts it
// down in order; the tray menu's model, the status and device labels and the monitor
// lines. The window and the headless runner both drive this one class through
// ISrvFormHost and only show what it holds.
//
// Threads: everything here runs on the main thread, in SystemPolling (the host's 250 ms
// timer) and in the user's actions. Reports from SIP, clock, device and network watcher
// threads never touch the fields: they go through Post into a locked inbox that the next
// tick drains first. Post never blocks for long and may be called holding SystemLock.
//
// Lock order: SystemLock (held by the SIP threads that post) before FInboxLock and
// MonitorLock; neither of those is held while calling out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DateTime.h"
#include "I_SrvFormHost.h"
#include "NetworkWatch.h"

class CAudioController;
class CTransport;
class IHidAccess;
class IHidMonitor;
class CUAFactory;
class CUASIPInterface;
class TCallControl;
class TSettingsModel;

// The states of the polling state machine.
enum TSrvState : uint8_t {
    SRV_IDLE = 1,
    SRV_HW_ERROR = 2,
    SRV_WAIT_FOR_POWERUP = 3,
    SRV_INIT_HW = 4,
    SRV_INIT_ACCOUNT = 5,
    SRV_STARTING = 6,
    SRV_RUNNING = 7,
    SRV_FREE_ACCOUNT_A = 10,
    SRV_FREE_ACCOUNT_B = 11,
    SRV_FREE_HW = 12,
    SRV_RESET = 13,
    SRV_SHUT_DOWN = 14
};
// The text of the hidden state label ("srv_running" ...; empty for states without one).
std::string SrvStateName(TSrvState state);

enum TShutdownType : uint8_t { SHUTDOWN_EXIT = 0, SHUTDOWN_RESTART = 1, SHUTDOWN_SUSPEND = 2 };

// The tray menu's items in their order.
enum TTrayItemId {
    TRAY_KEYPAD,
    TRAY_SEPARATOR_1,
    TRAY_UPDATE,
    TRAY_TERMINATE_CALL,
    TRAY_ACCEPT_CALL,
    TRAY_REJECT_CALL,
    TRAY_LOGIN,
    TRAY_LOGOUT,
    TRAY_SEPARATOR_2,
    TRAY_SETTINGS,
    TRAY_SEPARATOR_3,
    TRAY_EXIT,
    TRAY_ITEM_COUNT
};

struct TTrayMenuItem {
    TTrayItemId Id;
    std::string Caption;  // empty for a separator
    bool Visible = false;
    bool Separator = false;
};

// The colours of the status label.
constexpr int32_t kStatusGreen = 32768;
constexpr int32_t kStatusRed = 255;

// What InitAudio asks a controller family for.
struct TAudioRequest {
    std::string PlayChoice;  // "*D_AUDIO*" or "*D_COMM*"
    std::string RecChoice;
    std::vector<std::string> DefaultDevices;  // name fragments tried in order
    bool DetailedLog = false;
};

// One family of terminal controllers, tried in order at device detection. Create
// returns a configured controller that is not yet initialised; Init then tells whether
// its device is there.
struct TAudioFamily {
    std::function<std::unique_ptr<CAudioController>(const TAudioRequest&)> Create;
    std::string DetectedLog;
    std::string DetectedMonitor;
    std::string DeviceLabel;
    std::string FailedLog;
    // Appended to DetectedLog and DetectedMonitor (a desk telephone's product id).
    std::function<std::string(CAudioController&)> DetectedDetail;
    // Why a device that is present was not used, logged and shown; empty when none is.
    std::function<std::string(CAudioController&)> FailedDetail;
};

class TSrvFormLogic {
public:
    // Times of the state machine, in polling ticks or seconds.
    static constexpr int32_t kPollingInterval = 250;
    static constexpr int32_t kShutdownPollingInterval = 10;
    static constexpr int32_t kLogoutWaitInterval = 100;
    static constexpr int32_t kLogoutWaitTicks = 8;
    static constexpr double kErrorRetrySeconds = 300;
    static constexpr double kErrorCountdownSeconds = 270;
    static constexpr double kNetworkRetrySeconds = 5;
    static constexpr uint32_t kResetTicks = 2;
    // Ticks between two "Network not yet available" lines (about a second).
    static constexpr int32_t kNetworkLogTicks = 4;
    // Rejected logins in a row after which the state machine waits in error.
    static constexpr int32_t kAuthFailureLimit = 3;
    static constexpr uint8_t kReasonAuthFailed = 6;
    // Monitor lines kept while no window takes them (the monitor page shows no more).
    static constexpr size_t kMonitorPendingLimit = 100;
    static constexpr uint32_t kSuspendWaitMilliseconds = 4000;
    static constexpr const char* kPasswordPlaceholder = "*#-PASSWORD-#*00";

    // `arguments`: the program's command-line arguments ("norestart").
    TSrvFormLogic(std::unique_ptr<CUAFactory> factory, ISrvFormHost* host,
                  std::vector<std::string> arguments);
    virtual ~TSrvFormLogic();
    TSrvFormLogic(const TSrvFormLogic&) = delete;
    TSrvFormLogic& operator=(const TSrvFormLogic&) = delete;

    // The construction steps that call out: settings, first state, network watch (tests
    // leave the watch out), polling timer.
    void Init(bool watchNetwork = true);

    // One tick of the polling timer.
    void SystemPolling();
    // Hands work to the next tick; any thread, never blocks on the main thread's work.
    void Post(std::function<void()> work);

    // --- controllers ---
    // Replaces the controller families tried at device detection.
    void SetAudioFamilies(std::vector<TAudioFamily> families);
    // The generic controller on the default devices.
    static TAudioFamily GenericAudioFamily();
    // The USB desk telephones, the BlackWire headsets, then the generic controller, in the
    // order they are tried; the USB devices' events come through the inbox. `access` (held;
    // none: the system's) must outlive the controllers.
    std::vector<TAudioFamily> DeviceFamilies(IHidAccess* access);
    // Watches USB HID devices through `access` (held, outliving this object): a supported
    // device arriving restarts the chain; a removal lets the controller check its own.
    // False (and logged) when the monitor cannot start.
    bool WatchUsbDevices(IHidAccess& access);
    // The mailslot read at the end of each tick (not on the tick that ends the process).
    void SetMailslotReader(std::function<void()> reader) { MailslotReader = std::move(reader); }

    // --- user actions and outside events (main thread unless stated) ---
    // Starts the shutdown sequence with the type; refused in the states that cannot stop.
    void StartShutDown(uint8_t type);
    void StartShutDown() { StartShutDown(ShutdownType); }
    // Exit that must not be lost (SIGTERM, SIGINT): retried each tick until the shutdown
    // can start, and turns a restart or suspend under way into an exit.
    void Terminate(const std::string& reason);
    // Starts the suspend sequence; OnSuspendDone follows once suspended (or after 4 s).
    void Suspend();
    void Resume();
    // false: the shutdown was cancelled, which wakes the program like a resume.
    void PrepareForShutdown(bool starting);
    // The desktop session ends.
    void SessionEnd(const std::string& source);
    // Any thread.
    void NetworkChange();
    void UsbArrival(uint16_t vendor, uint16_t product);
    // A whole mailslot message: 0 unknown, 1 "IDLE", 2 "CLOSE", 3 a call command.
    int32_t MailslotCommand(const std::string& text);

    // Tray menu and window.
    std::vector<TTrayMenuItem> TrayMenu() const;
    void TrayAction(TTrayItemId item);
    void TrayDoubleClick();
    void WindowCloseRequested();

    // SIP interface reports (main thread, from the inbox).
    void ProcessLoginEvent(bool success, const std::string& reason, uint8_t code);
    void ProcessLogoutEvent(uint8_t code);

    // Called when a suspend has gone down (or given up waiting): the sleep may proceed.
    std::function<void()> OnSuspendDone;

    // --- monitor lines ---
    void Monitor(const std::string& text);
    std::vector<std::string> TakeMonitorLines();
    // Whether a window takes the lines regularly; while none does, the oldest go.
    void SetMonitorShown(bool shown);

    // --- what the window shows ---
    TSrvState GetSrvState() const { return SrvState; }
    uint8_t GetFailedState() const { return FailedState; }
    TDateTime GetHwErrorTime() const { return HwErrorTime; }
    uint32_t GetResetTicks() const { return ResetTicks; }
    int32_t GetLoginRetryCountdown() const { return LoginRetryCountdown; }
    int32_t GetLoginRetryPeriod() const { return LoginRetryPeriod; }
    uint8_t GetShutdownType() const { return ShutdownType; }
    bool GetCloseAfterLogin() const { return CloseAfterLogin; }
    bool GetRestartOnWake() const { return RestartOnWake; }
    int32_t GetAuthFailures() const { return AuthFailures; }
    const std::string& GetLastLocalAddress() const { return LastLocalAddress; }
    const std::string& GetLastError() const { return LastError; }
    const std::string& GetStatusText() const { return StatusText; }
    int32_t GetStatusColour() const { return StatusColour; }
    const std::string& GetDeviceLabel() const { return DeviceLabel; }
    const std::string& GetServerAddressText() const { return ServerAddressText; }

    CUAFactory& GetFactory() { return *Factory; }
    CUASIPInterface* GetSipInterface() const { return SipInterface; }
    CAudioController* GetAudioController() const { return AudioController.get(); }
    TCallControl& GetCallControl() { return *CallControl; }
    TSettingsModel& GetSettings() { return *Settings; }
    ISrvFormHost* GetHost() const { return Host; }

    // --- for the settings model ---
    void SetStatus(const std::string& text, int32_t colour);
    void SetHwErrorTime(TDateTime time) { HwErrorTime = time; }
    void RefreshRestartOnWake();
    // After Apply: the error state retries at once; changed devices restart the chain
    // once no call is left.
    void SettingsApplied(bool devicesEdited);
    void SetServerAddressText(const std::string& text) { ServerAddressText = text; }
    void Log(const std::string& text, int32_t id = 0);
    // The logged flag of the SIP interface (false without one).
    bool IsLogged();
    bool Login();
    // The tray item "Logout": Logout, then the logout report with reason 1.
    void LogoutByUser();
    // The text itself when dotted, else the first address of a lookup; empty on failure.
    virtual std::string ResolveServerAddress(const std::string& host);
    // Asks the SIP transport to read its settings again.
    virtual void ReloadTransport();

protected:
    // The outside world, one call each, so that tests can stand in for it.
    virtual bool IsNetworkAvailable();
    virtual void StopTransport();
    // Creates the SIP transport; false with the status text when it is not working.
    virtual bool OpenTransport(std::string& status);
    virtual bool StartTransport(std::string& error);
    virtual void TransportBinding(std::string& address, int32_t& port);
    virtual CUASIPInterface* OpenSipInterface();
    virtual bool SipStart();
    virtual bool SipStop();
    virtual bool SipLogin();
    virtual bool SipLogout();
    virtual std::string SipLastError();
    virtual std::string BestLocalAddress(const std::string& destination);

private:
    enum THwResult { HW_OK = 0, HW_AUDIO = -1, HW_NETWORK = -2, HW_START = -3, HW_WAITING = 1 };

    void SetState(TSrvState state);
    void DrainInbox();
    void Step();
    void StepInitHardware();
    THwResult InitHardware();
    bool InitAudio();
    void FreeAudioInterface();
    THwResult InitTransport();
    void StepInitAccount();
    bool InitAccount();
    void StepStarting();
    bool StartSystem();
    void StepRunning();
    void StepError();
    void StepReset();
    void StepFreeAccountA();
    void StepFreeAccountB();
    void StepFreeHardware();
    void StepShutDown();
    void CheckSuspendWait();
    void EnterError(uint8_t failedState, TDateTime errorTime);
    void RequestReset();
    bool CanShutDown() const;
    void ShowAndBringToFront();
    void InstallSipHandlers();
    void ProcessNetworkChange();
    void ProcessUsbArrival(uint16_t vendor, uint16_t product);
    void ProcessUsbRemoval();
    void ApplyResume();
    double SecondsSince(TDateTime time) const;
    void Changed();

    std::unique_ptr<CUAFactory> Factory;
    ISrvFormHost* Host;
    std::vector<std::string> Arguments;
    std::unique_ptr<TCallControl> CallControl;
    std::unique_ptr<TSettingsModel> Settings;
    std::unique_ptr<CAudioController> AudioController;
    std::vector<TAudioFamily> AudioFamilies;
    std::function<void()> MailslotReader;
    TNetworkWatch NetworkWatch;
    std::unique_ptr<IHidMonitor> UsbMonitor;
    CUASIPInterface* SipInterface = nullptr;  // owned by the factory
    CTransport* Transport = nullptr;          // owned by the factory

    std::string LastError;
    TSrvState SrvState = SRV_INIT_HW;
    uint8_t FailedState = 0;
    TDateTime HwErrorTime = 0;
    uint32_t ResetTicks = 0;
    int32_t LoginRetryCountdown = -1;
    int32_t LoginRetryPeriod = 5;
    uint8_t ShutdownType = SHUTDOWN_EXIT;
    bool CloseAfterLogin = false;
    bool RestartOnWake = false;
    bool RefreshSettingsPending = false;
    std::string ServerAddressText;
    std::string LastLocalAddress;
    std::string StatusText = "-";
    int32_t StatusColour = 0;
    std::string DeviceLabel = "No device detected";

    // Progress of the steps that span several ticks.
    bool AudioReady = false;        // init hardware: devices done, waiting for the network
    int32_t NetworkWaitTicks = -1;  // -1: the transport has not been stopped yet
    int32_t LogoutWaitTicks = -1;   // free account A: -1 before the logout
    bool ReloginPending = false;    // a logout report asked to log in again
    bool DevicesPending = false;    // changed devices wait for the call to end
    bool ResumePending = false;     // a resume came while suspending
    bool ExitPending = false;       // an exit that could not start yet
    bool SuspendWaiting = false;    // a suspend waits for the wait-for-power-up state
    uint32_t SuspendStartTick = 0;
    int32_t AuthFailures = 0;  // authentication failures in a row
    bool Ticking = false;      // inside SystemPolling
    bool Quitting = false;     // the process is ending

    std::mutex FInboxLock;
    std::deque<std::function<void()>> FInbox;

    std::mutex MonitorLock;
    std::deque<std::string> MonitorPending;
    bool MonitorShown = false;
};
