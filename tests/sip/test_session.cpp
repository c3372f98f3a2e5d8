// The session state machine of the protocol-neutral session, with a small session class
// whose protocol hooks succeed or fail on demand: status time-outs, the error path, the
// refusal of commands after termination, the offer of an incoming session and the delay
// before destruction. Transactions and SIP are left to the SIP session tests.
#include <gtest/gtest.h>

#include <memory>

#include "C_Session.h"
#include "C_SystemMessage.h"
#include "sip/SipTestSupport.h"

namespace {

// Exercises the protocol-neutral session state machine through TStateSession, a subclass whose
// connect and progress hooks return the public flags ConnectResult and ProgressResult and which
// counts its OnTerminate calls. Before each test, SessionTest attaches the session to the test
// factory's logger and initialises it. factory.Run advances the manual clock so the session's
// status timers fire on its ticks. THeard installs callbacks on OnClientRejected, OnDisconnected
// and OnServerConnection and records how often each fired and the last outcome code. Each test
// drives commands and time, then checks status, callbacks, last error and log text.
class TStateSession : public CSession {
public:
    explicit TStateSession(int32_t id) : CSession(id) {}
    ~TStateSession() override { DestroySession(); }

    uint8_t GetSessionType() override { return 2; }
    uint8_t GetProtocol() override { return 1; }
    std::string GetRemoteUser() override { return "remote"; }
    std::string GetLocalUser() override { return "local"; }
    using CSession::SetStatus;

    // Returned by DoClientConnect; setting it false makes Connect fail and leaves the session in
    // SS_ERROR, as the error test's "from idle" case shows.
    bool ConnectResult = true;
    // Returned by DoClientProgress; setting it false makes EventClientProgress fail while
    // connecting, which is the error test's other case.
    bool ProgressResult = true;
    // Counts OnTerminate calls; the refusal test expects 1 even though Terminate is called a
    // second time on the terminated session.
    int Terminations = 0;

protected:
    std::unique_ptr<CMessage> CopyMessage(CMessage& message) override { return message.Clone(); }
    bool ProcessInterfaceMessage(CMessage&) override { return true; }
    bool DoClientConnect(CSystemMessage*) override { return ConnectResult; }
    bool DoClientProgress() override { return ProgressResult; }
    void OnTerminate() override { ++Terminations; }
};

// What the handlers heard.
struct THeard {
    // One counter per callback. LastCode is shared by all three, so it holds the code of whichever
    // callback fired last.
    int Rejected = 0, Disconnected = 0, Offered = 0;
    int LastCode = -1;
    // The lambdas capture this, so the THeard must stay alive for as long as the session may call
    // them.
    void Install(CSession& session) {
        session.OnClientRejected = [this](CSession*, int32_t code, CSystemMessage*) {
            ++Rejected;
            LastCode = code;
        };
        session.OnDisconnected = [this](CSession*, int32_t code, CObject*) {
            ++Disconnected;
            LastCode = code;
        };
        session.OnServerConnection = [this](CSession*, int32_t code, CSystemMessage*) {
            ++Offered;
            LastCode = code;
        };
    }
};

class SessionTest : public ::testing::Test {
protected:
    // Runs before each test: the logger is attached first, then the session is initialised with a
    // null argument.
    SessionTest() {
        factory.AttachLogger(&session);
        session.InitSession(nullptr);
    }
    TManualTime time;
    TSipTestFactory factory;
    // Members are built in declaration order, so factory must stay declared above session, whose
    // id comes from factory.NewId().
    TStateSession session{factory.NewId()};
    THeard heard;
};

// Connect moves the session to SS_CLIENT_CONNECTING. After 299900 ms it is still connecting; 200
// ms more (300100 in all) passes the 300 s limit and the rejection carries OUTCOME_TIMEOUT.
// Termination, with one OnTerminate, comes on a later tick within the next 200 ms.
TEST_F(SessionTest, UnansweredClientSessionIsRejectedWithTimeoutAfter300Seconds) {
    heard.Install(session);
    CSystemMessage params;
    ASSERT_TRUE(session.Connect(&params, "user", "ha1"));
    EXPECT_EQ(session.GetStatus(), SS_CLIENT_CONNECTING);
    factory.Run(time, 299900);
    EXPECT_EQ(session.GetStatus(), SS_CLIENT_CONNECTING);
    EXPECT_EQ(heard.Rejected, 0);
    factory.Run(time, 200);
    EXPECT_EQ(heard.Rejected, 1);
    EXPECT_EQ(heard.LastCode, OUTCOME_TIMEOUT);
    factory.Run(time, 200);
    EXPECT_EQ(session.GetStatus(), SS_TERMINATED);
    EXPECT_EQ(session.Terminations, 1);
}

// The same failure is reported by a different callback depending on where it came from. A failure
// raised through progress while connecting counts as a rejection, while a failed Connect from idle
// counts as a disconnection. Both carry OUTCOME_ERROR, and SS_ERROR turns into SS_TERMINATED
// within 1000 ms.
TEST_F(SessionTest, ErrorBecomesTerminatedOnTheNextTickAndIsHeardOnce) {
    struct TCase {
        const char* Name;
        bool ThroughProgress;  // error raised while connecting, else from idle
        int Rejected, Disconnected;
    };
    for (const TCase& c :
         {TCase{"while connecting", true, 1, 0}, TCase{"from idle", false, 0, 1}}) {
        // Each case gets a fresh session with its own handlers, so both cases start idle and their
        // counts do not mix.
        TStateSession local(factory.NewId());
        local.InitSession(nullptr);
        THeard localHeard;
        localHeard.Install(local);
        CSystemMessage params;
        if (c.ThroughProgress) {
            ASSERT_TRUE(local.Connect(&params, "", "")) << c.Name;
            local.ProgressResult = false;
            EXPECT_FALSE(local.EventClientProgress(&params)) << c.Name;
        } else {
            local.ConnectResult = false;
            EXPECT_FALSE(local.Connect(&params, "", "")) << c.Name;
        }
        EXPECT_EQ(local.GetStatus(), SS_ERROR) << c.Name;
        factory.Run(time, 1000);
        EXPECT_EQ(local.GetStatus(), SS_TERMINATED) << c.Name;
        EXPECT_EQ(localHeard.Rejected, c.Rejected) << c.Name;
        EXPECT_EQ(localHeard.Disconnected, c.Disconnected) << c.Name;
        EXPECT_EQ(localHeard.LastCode, OUTCOME_ERROR) << c.Name;
    }
}

// Once terminated, each command returns false, sets the last error to "invalid status: terminated"
// and leaves the status unchanged. SetConnectionEvent is refused as well, and the log records the
// refused Connect.
TEST_F(SessionTest, CommandsOnATerminatedSessionAreRefused) {
    ASSERT_TRUE(session.Terminate());
    ASSERT_EQ(session.GetStatus(), SS_TERMINATED);
    CSystemMessage params;
    struct TCase {
        const char* Name;
        std::function<bool()> Command;
    };
    const std::vector<TCase> cases = {
        {"Connect", [&] { return session.Connect(&params, "", ""); }},
        {"Progress", [&] { return session.Progress(&params); }},
        {"Accept", [&] { return session.Accept(&params); }},
        {"Reject", [&] { return session.Reject(OUTCOME_BUSY); }},
        {"UpdateConnection", [&] { return session.UpdateConnection(&params); }},
        {"Notify", [&] { return session.Notify(&params); }},
        {"Disconnect", [&] { return session.Disconnect(); }},
        {"Terminate", [&] { return session.Terminate(); }},
        {"SendData",
         [&] {
             // The one-byte buffer only has to exist; the command must be refused before anything
             // is sent.
             const uint8_t byte = 0;
             return session.SendData(&byte, TMediaDescriptor{1, 1, 0});
         }},
    };
    for (const TCase& c : cases) {
        EXPECT_FALSE(c.Command()) << c.Name;
        EXPECT_EQ(session.GetLastError(), "invalid status: terminated") << c.Name;
        EXPECT_EQ(session.GetStatus(), SS_TERMINATED) << c.Name;
    }
    EXPECT_FALSE(session.SetConnectionEvent());
    EXPECT_NE(
        factory.LogText().find("Connect called on terminated status -> session terminated at "),
        std::string::npos);
    // Terminate ran twice, once at the start and once in the table, yet OnTerminate ran only once.
    EXPECT_EQ(session.Terminations, 1);
}

// Whole seconds are counted. 10999 ms is 10 whole seconds, which is not more than ten; 11000 ms is
// 11. Advancing the clock source alone is enough, because IsTerminated reads the clock without a
// factory tick.
TEST_F(SessionTest, TerminatedSessionIsReadyForDestructionAfterMoreThanTenWholeSeconds) {
    ASSERT_TRUE(session.Terminate());
    time.Source.Advance(10999);
    EXPECT_FALSE(session.IsTerminated());
    time.Source.Advance(1);
    EXPECT_TRUE(session.IsTerminated());
}

// SetConnectionEvent moves the session to SS_SERVER_AUTHENTICATED, where Accept is still refused.
// The next tick offers the session through OnServerConnection with OUTCOME_OK and moves it to
// SS_SERVER_CONNECTING; only then does Accept reach SS_SERVER_CONNECTED.
TEST_F(SessionTest, IncomingSessionIsOfferedOnTheTickAfterItWasAuthenticated) {
    heard.Install(session);
    ASSERT_TRUE(session.SetConnectionEvent());
    EXPECT_EQ(session.GetStatus(), SS_SERVER_AUTHENTICATED);
    CSystemMessage params;
    EXPECT_FALSE(session.Accept(&params));
    EXPECT_EQ(session.GetLastError(), "invalid status: server_authenticated");
    EXPECT_EQ(heard.Offered, 0);
    factory.Run(time, 60);
    EXPECT_EQ(session.GetStatus(), SS_SERVER_CONNECTING);
    EXPECT_EQ(heard.Offered, 1);
    EXPECT_EQ(heard.LastCode, OUTCOME_OK);
    EXPECT_TRUE(session.Accept(&params));
    EXPECT_EQ(session.GetStatus(), SS_SERVER_CONNECTED);
    EXPECT_TRUE(session.IsConnected());
    EXPECT_TRUE(session.IsEverConnected());
}

// The default table gives 10000 for SS_IDLE and -1 for SS_CLIENT_CONNECTED. Status text is
// returned exactly as held, trailing blank included, and an out-of-range status gives "unknown".
// SetStatusTimeout overrides SS_SERVER_CONNECTING to 300, so a 400 ms run passes it.
TEST_F(SessionTest, StatusTimeoutsFollowTheTableAndCanBeChanged) {
    EXPECT_EQ(DefaultStatusTimeout(SS_IDLE), 10000);
    EXPECT_EQ(DefaultStatusTimeout(SS_CLIENT_CONNECTED), -1);
    EXPECT_EQ(SessionStatusText(SS_SERVER_CONNECT_PROGRESS), "server_connect_progress ");
    EXPECT_EQ(SessionStatusText(99), "unknown");
    session.SetStatus(SS_SERVER_CONNECTING);
    session.SetStatusTimeout(SS_SERVER_CONNECTING, 300);
    session.Start();
    heard.Install(session);
    factory.Run(time, 400);
    // Server time-out: the owner hears of it, and with nothing left to wait for the
    // session ends in the same tick.
    EXPECT_EQ(session.GetStatus(), SS_TERMINATED);
    // The previous status shows that the time-out passed through SS_SERVER_DISCONNECTING before
    // reaching SS_TERMINATED in the same tick.
    EXPECT_EQ(session.GetPreviousStatus(), SS_SERVER_DISCONNECTING);
    EXPECT_EQ(heard.Disconnected, 1);
    EXPECT_EQ(heard.LastCode, OUTCOME_TIMEOUT);
}

}  // namespace
