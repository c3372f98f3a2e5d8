// What the main window's logic tests share: a host that records what the logic asked of
// it, an audio controller that detects what the test says, and the logic with the
// outside world (network, transport, SIP interface commands, routes) answered by the test,
// over a factory reading a configuration in a temporary folder, on a hand-moved clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "C_AudioController.h"
#include "C_UAFactory.h"
#include "C_UASIPInterface.h"
#include "DateTime.h"
#include "I_SrvFormHost.h"
#include "T_SettingsModel.h"
#include "T_SrvFormLogic.h"
#include "support/TestSupport.h"

class TFakeHost : public ISrvFormHost {
public:
    void ShowWindow() override { Visible = true; }
    void HideWindow() override { Visible = false; }
    bool IsWindowVisible() const override { return Visible; }
    void BringToFront() override { ++BroughtToFront; }
    void SelectDevicesPage() override { ++DevicesPageSelected; }
    void OpenSoundControlPanel() override { ++SoundPanelOpened; }
    void SetPollingInterval(int32_t milliseconds) override { Intervals.push_back(milliseconds); }
    void Quit() override { ++Quits; }
    void ShowIncomingCall(const std::string&, const std::string&) override { IncomingShown = true; }
    void CloseIncomingCall() override { IncomingShown = false; }
    bool IsIncomingCallVisible() const override { return IncomingShown; }
    void StateChanged() override {}

    bool Visible = true;
    bool IncomingShown = false;
    int BroughtToFront = 0;
    int DevicesPageSelected = 0;
    int SoundPanelOpened = 0;
    int Quits = 0;
    std::vector<int32_t> Intervals;
};

// A controller without devices: Init detects what the test says.
class TFakeController : public CAudioController {
public:
    TFakeController(bool detect, bool start) : Detect(detect), StartOk(start) {}
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override { return nullptr; }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool) override { return nullptr; }
    bool Init(bool) override { return Detect; }
    bool Start() override { return StartOk; }
    bool IsConnected() const override { return *Connected; }

    bool Detect;
    bool StartOk;
    std::shared_ptr<bool> Connected = std::make_shared<bool>(true);
};

// The logic with the outside world answered by the test.
class TTestLogic : public TSrvFormLogic {
public:
    using TSrvFormLogic::TSrvFormLogic;

    bool NetworkUp = true;
    bool TransportWorks = true;
    bool TransportStarts = true;
    bool SipStarts = true;
    bool LoginAccepted = true;  // Login returns true and the interface says logged
    std::string BestAddress = "10.0.0.5";
    int Logins = 0;
    int Logouts = 0;
    int TransportStops = 0;

    std::string ResolveServerAddress(const std::string& host) override {
        if (host == "pbx.example") return "10.0.0.9";
        return TSrvFormLogic::ResolveServerAddress(host);
    }
    void ReloadTransport() override { ++Reloads; }
    int Reloads = 0;

protected:
    bool IsNetworkAvailable() override { return NetworkUp; }
    void StopTransport() override { ++TransportStops; }
    bool OpenTransport(std::string& status) override {
        status = TransportWorks ? "" : "no socket";
        return TransportWorks;
    }
    bool StartTransport(std::string& error) override {
        error = "bind failed";
        return TransportStarts;
    }
    void TransportBinding(std::string& address, int32_t& port) override {
        address = "10.0.0.5";
        port = 5060;
    }
    bool SipStart() override { return SipStarts; }
    bool SipStop() override { return true; }
    bool SipLogin() override {
        ++Logins;
        if (LoginAccepted) SetLogged(true);
        return LoginAccepted;
    }
    bool SipLogout() override {
        ++Logouts;
        const bool was = IsLogged();
        SetLogged(false);
        return was;
    }
    std::string SipLastError() override { return "refused"; }
    std::string BestLocalAddress(const std::string&) override { return BestAddress; }

private:
    void SetLogged(bool logged) {
        if (CUASIPInterface* sip = GetSipInterface()) {
            std::lock_guard guard(sip->GetLock());
            sip->Logged = logged;
        }
    }
};

constexpr const char* kTestConfig =
    "[Account]\n"
    "server_ip=10.0.0.1\n"
    "server_port=5060\n"
    "username=201\n"
    "password=0123456789abcdef0123456789abcdef\n"
    "extension=201\n"
    "domain=pbx.test\n"
    "[Options]\n"
    "login_on_start=1\n";

class SrvFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTimeSource(&Time);
        WriteFile(Config.Path() + "VIDIV_config.ini", ConfigText());
    }
    void TearDown() override {
        Logic.reset();
        SetTimeSource(nullptr);
    }
    virtual std::string ConfigText() { return kTestConfig; }

    // The logic with one controller family whose detection the test sets.
    void Make(std::vector<std::string> arguments = {}) {
        auto factory =
            std::make_unique<CUAFactory>(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
        factory->SetManualClock(true);
        Logic = std::make_unique<TTestLogic>(std::move(factory), &Host, std::move(arguments));
        TAudioFamily family;
        family.Create = [this](const TAudioRequest& request) -> std::unique_ptr<CAudioController> {
            Requests.push_back(request);
            auto controller = std::make_unique<TFakeController>(Detect, ControllerStarts);
            Connected = controller->Connected;
            return controller;
        };
        family.DetectedLog = "OK. Test device detected";
        family.DetectedMonitor = "Test device detected";
        family.DeviceLabel = "Test audio device detected";
        family.FailedLog = "Failed -> Test device not detected";
        Logic->SetAudioFamilies({family});
        Logic->SetMailslotReader([this] { ++MailslotReads; });
        Logic->Init(false);
    }
    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i)
            Logic->SystemPolling();
    }
    // Ticks until the state is reached (at most `limit` ticks); false when it is not.
    bool TickUntil(TSrvState state, int limit = 40) {
        for (int i = 0; i < limit && Logic->GetSrvState() != state; ++i)
            Tick();
        return Logic->GetSrvState() == state;
    }
    void AdvanceSeconds(double seconds) { Time.Advance(static_cast<uint32_t>(seconds * 1000)); }
    // Up to running and logged in, with the login report handed over like a SIP thread.
    void StartRunning() {
        Make();
        ASSERT_TRUE(TickUntil(SRV_RUNNING));
        Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Tick();
    }
    bool MonitorHas(const std::string& text) {
        for (const std::string& line : Logic->TakeMonitorLines()) {
            Seen.push_back(line.substr(9));
        }
        return std::find(Seen.begin(), Seen.end(), text) != Seen.end();
    }
    std::string IniText() { return ReadFile(Config.Path() + "VIDIV_config.ini"); }

    TTempDir Config;
    TTempDir State;
    TManualTimeSource Time;
    TFakeHost Host;
    bool Detect = true;
    bool ControllerStarts = true;
    std::shared_ptr<bool> Connected;
    std::vector<TAudioRequest> Requests;
    int MailslotReads = 0;
    std::vector<std::string> Seen;  // monitor lines taken so far, without their time
    std::unique_ptr<TTestLogic> Logic;
};
