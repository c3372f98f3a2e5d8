// The main window's logic: the start-up ladder and its failures with their retries, the
// reset paths and who may trigger them in which state, the shutdown sequence of each
// type, power events, network change and USB arrival, the login and logout reports by
// reason code, the tray menu's model, the inbox and the monitor lines. The network,
// the transport and the SIP interface's commands are answered by the test (see
// T_SrvFormTestSupport.h); call control's own behaviour is tested apart.
#include <thread>

#include "T_CallControl.h"
#include "T_SrvFormTestSupport.h"

namespace {

// Each tick moves the ladder one step, from INIT_HW to INIT_ACCOUNT to STARTING to RUNNING, and
// the login is made on reaching RUNNING.
TEST_F(SrvFormTest, StartUpLadderReachesRunningAndLogsIn) {
    Make();
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_ACCOUNT);
    EXPECT_EQ(Logic->GetDeviceLabel(), "Test audio device detected");
    EXPECT_EQ(Logic->GetStatusText(), "Audio device detected");
    EXPECT_EQ(Logic->GetSettings().Account.Password, TSrvFormLogic::kPasswordPlaceholder);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_STARTING);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
    EXPECT_EQ(Logic->Logins, 1);
    EXPECT_TRUE(Logic->GetCloseAfterLogin());
    EXPECT_EQ(Logic->GetLoginRetryPeriod(), 20);
    for (const char* line : {"Init HW ...", "Test device detected", "Init HW OK",
                             "Init Account ...", "Init Account OK", "Starting...", "Starting OK"})
        EXPECT_TRUE(MonitorHas(line)) << line;
    // The default devices' choice for the generic controller.
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0].PlayChoice, "*D_COMM*");

    // The report comes on a SIP thread and takes effect on the next tick only.
    std::thread([this] { Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0); }).join();
    EXPECT_EQ(Logic->GetStatusText(), "Audio device detected");
    Tick();
    EXPECT_EQ(Logic->GetStatusText(), "201 registered");
    EXPECT_EQ(Logic->GetStatusColour(), kStatusGreen);
    EXPECT_FALSE(Host.Visible) << "hidden after the first automatic login";
    EXPECT_EQ(Logic->GetLastLocalAddress(), "10.0.0.5");
    EXPECT_EQ(Logic->GetSettings().LogoutCaption, "&LogOut");
    EXPECT_GT(MailslotReads, 0);
}

TEST_F(SrvFormTest, StartFailuresWaitInErrorAndRetry) {
    struct TCase {
        const char* Name;
        bool Detect, ControllerStarts, TransportWorks, AccountComplete, SipStarts;
        uint8_t FailedState;
        double RetrySeconds;
        const char* Monitor;
    };
    // The failing step decides FailedState and the retry time: the network gets 5 s and the others
    // 300 s; with the account, only the server address is written, so the account is incomplete.
    const TCase cases[] = {
        {"no device", false, true, true, true, true, SRV_INIT_HW, 300, "Init HW failed. (Audio)"},
        {"controller start", true, false, true, true, true, SRV_INIT_HW, 300,
         "Init HW failed. (Audio)"},
        {"transport", true, true, false, true, true, SRV_INIT_HW, 5, "Init HW failed. (Network)"},
        {"account", true, true, true, false, true, SRV_INIT_ACCOUNT, 300, "Init Account Failed!"},
        // Idle would never be left again.
        {"start", true, true, true, true, false, SRV_STARTING, 300, "Starting Failed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.AccountComplete)
            WriteFile(Config.Path() + "VIDIV_config.ini", "[Account]\nserver_ip=10.0.0.1\n");
        Detect = c.Detect;
        ControllerStarts = c.ControllerStarts;
        Make();
        Logic->TransportWorks = c.TransportWorks;
        Logic->SipStarts = c.SipStarts;
        Seen.clear();
        ASSERT_TRUE(TickUntil(SRV_HW_ERROR, 5));
        EXPECT_EQ(Logic->GetFailedState(), c.FailedState);
        EXPECT_TRUE(MonitorHas(c.Monitor));
        // A failing audio step opens the sound panel once and leaves no audio controller; the
        // other failures keep the controller.
        const bool audio = !c.Detect || !c.ControllerStarts;
        EXPECT_EQ(Host.SoundPanelOpened, audio ? 1 : 0);
        EXPECT_EQ(Logic->GetAudioController() != nullptr, !audio);
        // One second before the retry time the state is still in error; one second after it, the
        // ladder starts again at INIT_HW, with FailedState now naming the error state.
        AdvanceSeconds(c.RetrySeconds - 1);
        Tick();
        EXPECT_EQ(Logic->GetSrvState(), SRV_HW_ERROR);
        AdvanceSeconds(2);
        Tick();
        EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
        EXPECT_EQ(Logic->GetFailedState(), SRV_HW_ERROR);
        Logic.reset();
        Host = TFakeHost();
        WriteFile(Config.Path() + "VIDIV_config.ini", kTestConfig);
    }
}

TEST_F(SrvFormTest, ErrorStateCountsDownItsLastThirtySeconds) {
    Detect = false;
    Make();
    ASSERT_TRUE(TickUntil(SRV_HW_ERROR, 2));
    // After 260 s, 40 s are left and no countdown is shown; at 271.6 s, 28.4 s are left and the
    // text reads 28s, so only the last thirty seconds are counted down.
    AdvanceSeconds(260);
    Tick();
    EXPECT_EQ(Logic->GetStatusText().find("Trying again in"), std::string::npos);
    AdvanceSeconds(11.6);
    Tick();
    EXPECT_EQ(Logic->GetStatusText(), "Trying again in 28s");
}

TEST_F(SrvFormTest, NetworkWaitIsTickDrivenAndLetsExitThrough) {
    Make();
    Logic->NetworkUp = false;
    // With the network down, nine ticks stay in INIT_HW: the transport is stopped once, the device
    // is detected once, and the mailslot is read on each tick, nine reads in all.
    Tick(9);
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
    EXPECT_EQ(Logic->TransportStops, 1) << "stopped once, not on every tick";
    EXPECT_EQ(Requests.size(), 1u) << "the device is detected once";
    EXPECT_TRUE(MonitorHas("Network not yet available. New attempt..."));
    EXPECT_EQ(MailslotReads, 9) << "the mailslot is read while waiting";
    // Exit is taken during the wait and goes through the free steps to SHUT_DOWN; the tick after
    // that quits.
    Logic->TrayAction(TRAY_EXIT);
    EXPECT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A);
    ASSERT_TRUE(TickUntil(SRV_SHUT_DOWN));
    Tick();
    EXPECT_EQ(Host.Quits, 1);

    // The network comes back: the ladder goes on.
    Make();
    // In this second run the network comes back after three ticks, and the next tick goes on to
    // INIT_ACCOUNT.
    Logic->NetworkUp = false;
    Tick(3);
    Logic->NetworkUp = true;
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_ACCOUNT);
}

TEST_F(SrvFormTest, ShutdownSequenceByType) {
    struct TCase {
        uint8_t Type;
        TSrvState End;  // SRV_IDLE: the process ends
    };
    for (const TCase& c : {TCase{SHUTDOWN_EXIT, SRV_IDLE}, TCase{SHUTDOWN_RESTART, SRV_INIT_HW},
                           TCase{SHUTDOWN_SUSPEND, SRV_WAIT_FOR_POWERUP}}) {
        SCOPED_TRACE(static_cast<int>(c.Type));
        StartRunning();
        // Cleared so that only the timer intervals set by the shutdown are compared.
        Host.Intervals.clear();
        Logic->StartShutDown(c.Type);
        EXPECT_TRUE(MonitorHas("User agent shut down started ..."));
        Tick();  // logout
        EXPECT_EQ(Logic->Logouts, 1);
        int waits = 0;
        // The loop is capped at 20 ticks, so a state that never leaves makes the test fail instead
        // of hanging.
        while (Logic->GetSrvState() == SRV_FREE_ACCOUNT_A && waits < 20) {
            Tick();
            ++waits;
        }
        EXPECT_EQ(waits, TSrvFormLogic::kLogoutWaitTicks) << "0.8 s as ticks of 100 ms";
        const int readsBefore = MailslotReads;
        // The three ticks free account B, free the hardware and shut down; the audio controller is
        // gone, and the timer intervals seen are 10, 100, 10 and 250 ms.
        Tick(3);  // account B, hardware, shut down
        EXPECT_EQ(Logic->GetAudioController(), nullptr);
        EXPECT_EQ(Host.Intervals, (std::vector<int32_t>{10, 100, 10, 250}));
        if (c.End == SRV_IDLE) {
            EXPECT_EQ(Host.Quits, 1);
            // For an exit, two of the three ticks read the mailslot and the last one does not;
            // nothing is read after the quit either. Restart and suspend end in their own states
            // and set the shutdown type back to exit.
            EXPECT_EQ(MailslotReads, readsBefore + 2) << "not read on the last tick";
            Tick();
            EXPECT_EQ(MailslotReads, readsBefore + 2);
        } else {
            EXPECT_EQ(Host.Quits, 0);
            EXPECT_EQ(Logic->GetSrvState(), c.End);
            EXPECT_EQ(Logic->GetShutdownType(), SHUTDOWN_EXIT);
        }
        Logic.reset();
        Host = TFakeHost();
    }
}

TEST_F(SrvFormTest, ShutdownRefusedWhileStartingUnlessItMustNotBeLost) {
    Make();
    Tick();  // init account next
    // In INIT_ACCOUNT the tray's exit is refused with a monitor line, and the state does not move.
    Logic->TrayAction(TRAY_EXIT);
    EXPECT_TRUE(MonitorHas("User Agent cannot be closed now. Please wait ..."));
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_ACCOUNT);
    // SIGTERM waits for a state that can stop, then ends the process.
    Logic->Terminate("SIGTERM received");
    ASSERT_TRUE(TickUntil(SRV_FREE_ACCOUNT_A, 3));
    ASSERT_TRUE(TickUntil(SRV_SHUT_DOWN));
    Tick();
    EXPECT_EQ(Host.Quits, 1);

    // During a restart, it turns the restart into an exit.
    Logic.reset();
    Host = TFakeHost();
    StartRunning();
    Logic->StartShutDown(SHUTDOWN_RESTART);
    Tick(2);
    // Two ticks into a restart, Terminate makes the process quit instead of going back to INIT_HW.
    Logic->Terminate("SIGTERM received");
    ASSERT_TRUE(TickUntil(SRV_SHUT_DOWN));
    Tick();
    EXPECT_EQ(Host.Quits, 1);
}

TEST_F(SrvFormTest, ResetRestartsAfterTwoTicks) {
    StartRunning();
    // Reason 2 resets on the next tick; the reset holds for one more tick while it shows its
    // countdown, then goes to the free steps, and the ladder comes back up with the devices
    // requested a second time.
    Logic->GetSipInterface()->OnLogoutEvent(2);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RESET);
    Tick();
    EXPECT_EQ(Logic->GetStatusText(), "Trying again in  6 s");
    EXPECT_EQ(Logic->GetSrvState(), SRV_RESET);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A);
    ASSERT_TRUE(TickUntil(SRV_RUNNING));
    EXPECT_EQ(Requests.size(), 2u) << "devices detected again";
}

TEST_F(SrvFormTest, LogoutReportsByReasonCode) {
    struct TCase {
        uint8_t Code;
        TSrvState After;
        const char* Caption;
        bool ButtonEnabled;
    };
    // Codes 2 and 5 reset; 3 and 4 stay running with the button disabled and log in again; 1 and 9
    // stay running with the button enabled, and 1 also switches the caption to &LogIn.
    const TCase cases[] = {
        {1, SRV_RUNNING, "&LogIn", true},   {2, SRV_RESET, "&LogIn", true},
        {5, SRV_RESET, "&LogIn", true},     {3, SRV_RUNNING, "&LogOut", false},
        {4, SRV_RUNNING, "&LogOut", false}, {9, SRV_RUNNING, "&LogOut", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Code));
        StartRunning();
        const int logins = Logic->Logins;
        Logic->GetSipInterface()->OnLogoutEvent(c.Code);
        // The report only queues work; the login count and state change on the tick.
        EXPECT_EQ(Logic->Logins, logins) << "nothing happens on the SIP thread";
        Tick();
        EXPECT_EQ(Logic->GetSrvState(), c.After);
        if (c.After == SRV_RUNNING) {
            EXPECT_EQ(Logic->GetStatusText(), "201 not registered");
        }
        EXPECT_EQ(Logic->GetStatusColour(), kStatusRed);
        EXPECT_TRUE(MonitorHas("Logout user 201 Reason: " + std::to_string(c.Code)));
        EXPECT_EQ(Logic->GetSettings().LogoutCaption, c.Caption);
        EXPECT_EQ(Logic->GetSettings().LogoutButtonEnabled, c.ButtonEnabled);
        if (c.Code == 3 || c.Code == 4) {
            // Logged in again on the tick after the report, with an owner for the session.
            Tick();
            EXPECT_EQ(Logic->Logins, logins + 1);
            EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
        }
        Logic.reset();
        Host = TFakeHost();
    }
    // A re-login that fails resets.
    StartRunning();
    // With the re-login refused, code 3 leads to a reset within two ticks.
    Logic->LoginAccepted = false;
    Logic->GetSipInterface()->OnLogoutEvent(3);
    Tick(2);
    EXPECT_EQ(Logic->GetSrvState(), SRV_RESET);
}

TEST_F(SrvFormTest, ReportsResetOnlyWhileRunning) {
    struct TCase {
        const char* Name;
        std::function<void(TTestLogic&)> Report;
        bool InError;  // also acts in the error state
    };
    const std::vector<TCase> cases = {
        {"login failure", [](TTestLogic& l) { l.GetSipInterface()->OnLoginEvent(false, "x", 2); },
         false},
        {"logout 2", [](TTestLogic& l) { l.GetSipInterface()->OnLogoutEvent(2); }, false},
        {"USB Yealink", [](TTestLogic& l) { l.UsbArrival(0x6993, 0x1234); }, true},
        {"USB BlackWire", [](TTestLogic& l) { l.UsbArrival(0x047F, 0xC056); }, true},
        {"address change",
         [](TTestLogic& l) {
             l.BestAddress = "10.0.0.77";
             l.NetworkChange();
         },
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Running: reset.
        StartRunning();
        c.Report(*Logic);
        Tick();
        EXPECT_EQ(Logic->GetSrvState(), SRV_RESET);
        // Exit under way: the exit goes on.
        Logic->StartShutDown(SHUTDOWN_EXIT);
        // One tick first, so that the logout has begun before the report comes in, and the exit
        // must still end in a quit.
        Tick();
        c.Report(*Logic);
        ASSERT_TRUE(TickUntil(SRV_SHUT_DOWN));
        Tick();
        EXPECT_EQ(Host.Quits, 1);
        // Error state.
        Logic.reset();
        Host = TFakeHost();
        StartRunning();
        // Going down for a suspend and resuming puts the logic in the error state; there, login
        // and logout reports are ignored and the next tick restarts the ladder, while USB arrival
        // and an address change reset instead.
        Logic->PrepareForShutdown(true);
        ASSERT_TRUE(TickUntil(SRV_WAIT_FOR_POWERUP));
        Logic->Resume();
        ASSERT_EQ(Logic->GetSrvState(), SRV_HW_ERROR);
        c.Report(*Logic);
        Tick();
        EXPECT_EQ(Logic->GetSrvState(), c.InError ? SRV_RESET : SRV_INIT_HW);
        Logic.reset();
        Host = TFakeHost();
    }
}

TEST_F(SrvFormTest, UnsupportedUsbDeviceAndUnchangedAddressLeaveRunning) {
    StartRunning();
    // Neither of these vendor and product pairs is supported, an unchanged address and a loopback
    // address make no change, and only the monitor line about the network change is written.
    Logic->UsbArrival(0x047F, 0x1111);
    Logic->UsbArrival(0x1234, 0xC023);
    Logic->NetworkChange();  // the same best address
    Logic->BestAddress = "127.0.0.1";
    Logic->NetworkChange();
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
    EXPECT_TRUE(MonitorHas("Network change detected."));
}

TEST_F(SrvFormTest, AddressChangeRemembersTheNewAddress) {
    StartRunning();
    Logic->BestAddress = "10.0.0.77";
    Logic->NetworkChange();
    Tick();
    EXPECT_EQ(Logic->GetLastLocalAddress(), "10.0.0.77");
    EXPECT_TRUE(MonitorHas("Local IP updated to 10.0.0.77"));
}

TEST_F(SrvFormTest, RepeatedAuthenticationFailuresWaitInError) {
    StartRunning();
    // Each authentication failure resets and shuts down; below kAuthFailureLimit the ladder comes
    // back up to RUNNING, while the failure that reaches the limit lands in the error state for
    // 300 s.
    for (int failure = 1; failure <= TSrvFormLogic::kAuthFailureLimit; ++failure) {
        SCOPED_TRACE(failure);
        Logic->GetSipInterface()->OnLoginEvent(false, "authentication failed",
                                               TSrvFormLogic::kReasonAuthFailed);
        Tick();
        ASSERT_EQ(Logic->GetSrvState(), SRV_RESET);
        ASSERT_TRUE(TickUntil(SRV_SHUT_DOWN));
        Tick();
        if (failure < TSrvFormLogic::kAuthFailureLimit) {
            EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
            ASSERT_TRUE(TickUntil(SRV_RUNNING));
        }
    }
    EXPECT_EQ(Logic->GetSrvState(), SRV_HW_ERROR);
    EXPECT_TRUE(MonitorHas("Authentication failed 3 times. Next attempt in 300 s"));
    EXPECT_EQ(Logic->GetStatusText(), "Authentication failed: check user name and password");
    AdvanceSeconds(299);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_HW_ERROR);
    AdvanceSeconds(2);
    ASSERT_TRUE(TickUntil(SRV_RUNNING));
    // A success starts the count again.
    Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
    Tick();
    EXPECT_EQ(Logic->GetAuthFailures(), 0);
}

TEST_F(SrvFormTest, LoginRetryCountdownAfterAFailedLoginAtStart) {
    Make();
    Logic->LoginAccepted = false;
    ASSERT_TRUE(TickUntil(SRV_RUNNING));
    // A refused login at start sets a five-tick countdown: four ticks make no new login, and the
    // fifth, with the login now accepted, makes the second login and clears the countdown to -1.
    EXPECT_EQ(Logic->GetLoginRetryCountdown(), 5);
    Tick(4);
    EXPECT_EQ(Logic->Logins, 1);
    Logic->LoginAccepted = true;
    Tick();
    EXPECT_EQ(Logic->Logins, 2);
    EXPECT_EQ(Logic->GetLoginRetryCountdown(), -1);
}

TEST_F(SrvFormTest, DisconnectedDeviceRestartsTheChain) {
    StartRunning();
    Host.Visible = false;
    *Connected = false;
    Tick();
    EXPECT_EQ(Logic->GetDeviceLabel(), "Disconnected");
    EXPECT_TRUE(Host.Visible);
    EXPECT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A);
    ASSERT_TRUE(TickUntil(SRV_SHUT_DOWN));
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
}

TEST_F(SrvFormTest, SuspendAndResume) {
    struct TCase {
        std::vector<std::string> Arguments;
        bool Cancelled;  // PrepareForShutdown(false) instead of the resume
        double RestartAfter;
    };
    // A plain resume restarts at once; with the NoRestart argument the error state waits 300 s; a
    // cancelled shutdown prepare restarts at once.
    const TCase cases[] = {{{}, false, 0}, {{"NoRestart"}, false, 300}, {{}, true, 0}};
    for (const TCase& c : cases) {
        StartRunning();
        Logic.reset();
        Host = TFakeHost();
        // Rebuilt with the case's arguments, so that NoRestart is seen at start.
        Make(c.Arguments);
        ASSERT_TRUE(TickUntil(SRV_RUNNING));
        int done = 0;
        Logic->OnSuspendDone = [&done] { ++done; };
        if (c.Cancelled) {
            Logic->PrepareForShutdown(true);
        } else {
            Logic->Suspend();
        }
        ASSERT_TRUE(TickUntil(SRV_WAIT_FOR_POWERUP));
        EXPECT_EQ(Logic->Logouts, 1);
        if (!c.Cancelled) {
            // OnSuspendDone is checked only for Suspend, where it runs once on reaching
            // WAIT_FOR_POWERUP.
            EXPECT_EQ(done, 1);
        }
        if (c.Cancelled) {
            Logic->PrepareForShutdown(false);
        } else {
            Logic->Resume();
        }
        EXPECT_EQ(Logic->GetSrvState(), SRV_HW_ERROR);
        Tick();
        if (c.RestartAfter > 0) {
            EXPECT_EQ(Logic->GetSrvState(), SRV_HW_ERROR);
            AdvanceSeconds(c.RestartAfter + 1);
            Tick();
        }
        EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
        Logic.reset();
        Host = TFakeHost();
    }
}

TEST_F(SrvFormTest, ResumeWhileStillGoingDownWakesOnceDown) {
    StartRunning();
    Logic->Suspend();
    Tick(2);
    ASSERT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A);
    // A resume during the free steps does not cut them short: the logic goes down to the error
    // state first, and the tick after that restarts it.
    Logic->Resume();
    EXPECT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A) << "the free steps are not skipped";
    ASSERT_TRUE(TickUntil(SRV_HW_ERROR));
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW);
}

TEST_F(SrvFormTest, SuspendGivesUpWaitingAfterFourSeconds) {
    Make();
    Tick();  // init account: cannot stop
    int done = 0;
    Logic->OnSuspendDone = [&done] { ++done; };
    // INIT_ACCOUNT cannot stop, so the suspend waits; one tick later it is not yet done, and after
    // 4 s it gives up waiting and reports done once.
    Logic->Suspend();
    Tick();
    EXPECT_EQ(done, 0);
    AdvanceSeconds(4);
    Tick();
    EXPECT_EQ(done, 1);
}

TEST_F(SrvFormTest, TrayMenuFollowsTheLoginState) {
    Make();
    auto visible = [this](TTrayItemId id) { return Logic->TrayMenu()[id].Visible; };
    // Before the SIP interface exists neither login item is visible; once running only LogOut is,
    // and each of the two actions swaps them.
    EXPECT_FALSE(visible(TRAY_LOGIN)) << "no SIP interface yet";
    EXPECT_FALSE(visible(TRAY_LOGOUT));
    for (TTrayItemId id : {TRAY_SETTINGS, TRAY_EXIT, TRAY_SEPARATOR_1})
        EXPECT_TRUE(visible(id));
    for (TTrayItemId id :
         {TRAY_KEYPAD, TRAY_UPDATE, TRAY_TERMINATE_CALL, TRAY_ACCEPT_CALL, TRAY_REJECT_CALL})
        EXPECT_FALSE(visible(id));
    ASSERT_TRUE(TickUntil(SRV_RUNNING));
    EXPECT_FALSE(visible(TRAY_LOGIN));
    EXPECT_TRUE(visible(TRAY_LOGOUT));
    Logic->TrayAction(TRAY_LOGOUT);
    EXPECT_TRUE(visible(TRAY_LOGIN));
    EXPECT_FALSE(visible(TRAY_LOGOUT));
    EXPECT_EQ(Logic->GetStatusText(), "201 not registered");
    Logic->TrayAction(TRAY_LOGIN);
    EXPECT_TRUE(visible(TRAY_LOGOUT));
    Host.Visible = false;
    // Settings shows the window, and closing the window only hides it again.
    Logic->TrayAction(TRAY_SETTINGS);
    EXPECT_TRUE(Host.Visible);
    Logic->WindowCloseRequested();
    EXPECT_FALSE(Host.Visible);
}

TEST_F(SrvFormTest, MailslotCommands) {
    StartRunning();
    // The returned values are the commands' legacy results: IDLE gives 1, a text that is not taken
    // gives 0, and CLOSE gives 2 and starts the shutdown.
    EXPECT_EQ(Logic->MailslotCommand("IDLE"), 1);
    EXPECT_EQ(Logic->MailslotCommand("close"), 0);
    EXPECT_EQ(Logic->MailslotCommand("CLOSE\n"), 0);
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
    EXPECT_EQ(Logic->MailslotCommand("CLOSE"), 2);
    EXPECT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A);
    // A second CLOSE during the shutdown still returns 2, but is refused with the wait message.
    EXPECT_EQ(Logic->MailslotCommand("CLOSE"), 2);
    EXPECT_TRUE(MonitorHas("User Agent cannot be closed now. Please wait ..."));
}

// Call commands act only as the parser checked them: a number with URI or header
// delimiters, or digits with a stray character, are refused whole.
TEST_F(SrvFormTest, MailslotCallCommandsActOnlyWhenChecked) {
    struct TCase {
        const char* Text;
        int32_t Result;
        uint8_t CallStatus;  // after the command
    };
    // Call commands that are taken return 3; DTMF returns 3 even with no call and leaves the call
    // idle, while every refused text returns 0 and starts no call.
    const TCase cases[] = {
        {"DIAL 202", 3, TCallControl::CALL_DIAL},
        {"DIAL 202>;x=1", 0, TCallControl::CALL_IDLE},
        {"DIAL 202\r\nVia: x", 0, TCallControl::CALL_IDLE},
        {"DIAL  202", 0, TCallControl::CALL_IDLE},
        {"DIAL 202\n", 0, TCallControl::CALL_IDLE},
        {"dial 202", 0, TCallControl::CALL_IDLE},
        {"DTMF 12#", 3, TCallControl::CALL_IDLE},
        {"DTMF 1x", 0, TCallControl::CALL_IDLE},
        {"ACCEPT now", 0, TCallControl::CALL_IDLE},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        StartRunning();
        EXPECT_EQ(Logic->MailslotCommand(c.Text), c.Result);
        EXPECT_EQ(Logic->GetCallControl().GetCallStatus(), c.CallStatus);
    }
}

TEST_F(SrvFormTest, PostedWorkRunsOnTheNextTickInOrder) {
    Make();
    std::vector<int> order;
    // The thread is joined before the check, so all three posts are queued; none runs before the
    // tick, and they run in the order posted.
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            Logic->Post([&order, i] { order.push_back(i); });
    }).join();
    EXPECT_TRUE(order.empty());
    Tick();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(SrvFormTest, PendingMonitorLinesAreCappedWhileNobodyShowsThem) {
    Make();
    // Emptied first so that only this loop's lines are counted.
    Logic->TakeMonitorLines();
    for (int i = 0; i < 150; ++i)
        Logic->Monitor("line " + std::to_string(i));
    std::vector<std::string> lines = Logic->TakeMonitorLines();
    ASSERT_EQ(lines.size(), TSrvFormLogic::kMonitorPendingLimit);
    EXPECT_EQ(lines.front().substr(9), "line 50");
    EXPECT_EQ(lines.back().substr(9), "line 149");
    EXPECT_EQ(lines.back()[8], '|');

    Logic->SetMonitorShown(true);
    for (int i = 0; i < 150; ++i)
        Logic->Monitor("line " + std::to_string(i));
    EXPECT_EQ(Logic->TakeMonitorLines().size(), 150u);
}

TEST_F(SrvFormTest, ApplyWithChangedDevicesRestartsWhenNoCallIsLeft) {
    StartRunning();
    Logic->GetSettings().ChooseDevices("Default communication device", "Default audio device");
    Logic->GetSettings().Apply();
    // Apply does not restart by itself; the running tick restarts once call control is idle and
    // clean, resetting and detecting the devices a second time.
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING) << "restarted by the running tick";
    ASSERT_TRUE(Logic->GetCallControl().IsIdleAndClean());
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RESET);
    ASSERT_TRUE(TickUntil(SRV_RUNNING));
    EXPECT_EQ(Requests.size(), 2u);
}

}  // namespace
