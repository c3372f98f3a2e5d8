// The user agent's SIP interface: Login and Logout with the login session's reports
// turned into login and logout events with their reason texts, the network-change
// refusal of Login, the call operations' refusals, and what happens to sessions that
// requests create (incoming calls offered, click-to-dial refused while not logged in,
// anything else refused and ended), that every call command drives its session holding
// the system lock, and that a freed session leaves no reference behind. Calls run on a
// small test session; the register session's own behaviour is pinned down by the SIP
// tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "C_SIPRegisterSession.h"
#include "C_SystemMessage.h"
#include "C_UASIPInterface.h"
#include "I_CallSessionDetails.h"
#include "I_ClickToDialDetails.h"
#include "e2e/registration/T_ChildProcess.h"
#include "net/TransportTestSupport.h"
#include "sip/SipTestSupport.h"

namespace {

// Whether the calling thread holds `lock`: no other thread can take it meanwhile.
bool HeldHere(std::recursive_mutex& lock) {
    bool taken = false;
    // The probe must run on another thread, because a recursive_mutex lets its owning thread
    // try_lock it again and would report it free.
    std::thread([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    }).join();
    return !taken;
}

// A call (or click-to-dial) session whose protocol hooks only record and answer as told.
class TTestCallSession : public CSIPSession,
                         public ICallSessionDetails,
                         public IClickToDialDetails {
public:
    // Make passes INVITE for calls and REFER for click-to-dial.
    TTestCallSession(int32_t id, uint8_t method) : CSIPSession(id) { SessionMethod = method; }
    ~TTestCallSession() override { DestroySession(); }

    // The fixed answers below are what the tests compare against: the offered SDP, the caller
    // name, and the number the click-to-dial handler receives.
    uint8_t GetSessionType() override { return 1; }
    bool AutoAnswerOffered() override { return true; }
    std::string GetRemoteSdp() override { return "v=0 offer"; }
    std::string GetCallerDisplayName() override { return "Caller"; }
    void SetMediaChangeHandler(TMediaChangeHandler handler) override { MediaChange = handler; }
    std::string GetNumberToCall() override { return "555"; }

    // Makes client connect and server accept fail. It is copied from FailNextCall when the session
    // is created.
    bool FailHooks = false;
    // Stays empty until DoServerReject records the code it was given.
    std::optional<int32_t> RejectedWith;
    // Counts DoClose and DoClientDisconnect together, so any ending of the session adds one.
    int Closed = 0;
    std::string ConnectTo, ConnectSdp;
    TMediaChangeHandler MediaChange;
    // The hooks that ran without the system lock, which the clock and receive threads
    // hold while they drive the same session.
    std::vector<std::string> Unlocked;
    // Proves the hooks ran at all; without it, an empty Unlocked would also pass when no hook was
    // called.
    int HooksRun = 0;

protected:
    // Counts the hook and records its name when the system lock is not held on this thread.
    void NoteLock(const char* hook) {
        ++HooksRun;
        if (!HeldHere(Factory()->GetSystemLock())) Unlocked.push_back(hook);
    }
    // Records the "to" and "party_sdp" parameters. On failure it sets "no route", which the
    // interface reports prefixed with "SipInterface -> ".
    bool DoClientConnect(CSystemMessage* params) override {
        NoteLock("DoClientConnect");
        params->GetParam("to", ConnectTo);
        params->GetParam("party_sdp", ConnectSdp);
        if (FailHooks) SetLastError("no route");
        return !FailHooks;
    }
    bool DoServerAccept(CSystemMessage*) override {
        NoteLock("DoServerAccept");
        return !FailHooks;
    }
    bool DoServerProgress(CSystemMessage*) override {
        NoteLock("DoServerProgress");
        return true;
    }
    bool DoServerReject(int32_t code) override {
        NoteLock("DoServerReject");
        RejectedWith = code;
        return true;
    }
    bool DoClose() override {
        NoteLock("DoClose");
        ++Closed;
        return true;
    }
    bool DoClientDisconnect() override {
        NoteLock("DoClientDisconnect");
        ++Closed;
        return true;
    }
    // Incoming requests are accepted without further action.
    bool ProcessIncomingRequest(CMessage&, CTransaction*) override { return true; }
};

class TTestUAInterface : public CUASIPInterface {
public:
    explicit TTestUAInterface(int32_t id) : CUASIPInterface(id) {}
    // Returned as the best local address. When it differs from Account.LocalAddress, or is
    // loopback, Login fails with "Network error".
    std::string BestAddress = "10.0.0.5";
    std::vector<TTestCallSession*> Created;
    bool FailNextCall = false;

protected:
    std::string GetBestAddress(const std::string&, std::string& description) override {
        description = "test0";
        return BestAddress;
    }
    std::unique_ptr<CSession> CreateInviteSession() override { return Make(METHOD_INVITE); }
    std::unique_ptr<CSession> CreateClickToDialSession() override { return Make(METHOD_REFER); }

private:
    // Consumes FailNextCall, so only the next session fails. Created keeps non-owning pointers,
    // while ownership goes to the interface through the returned pointer.
    std::unique_ptr<CSession> Make(uint8_t method) {
        auto session = std::make_unique<TTestCallSession>(Factory()->NewId(), method);
        session->FailHooks = FailNextCall;
        FailNextCall = false;
        Created.push_back(session.get());
        return session;
    }
};

struct TLoginEvent {
    bool Success;
    std::string Text;
    uint8_t Code;
};

class UASipInterfaceTest : public ::testing::Test {
protected:
    // The loops also call this directly to get a fresh interface for each case; assigning ui
    // destroys the previous one. LocalAddress equals BestAddress here, so Login passes the network
    // check.
    void SetUp() override {
        ui = std::make_unique<TTestUAInterface>(factory.NewId());
        factory.AttachLogger(ui.get());
        ui->InitSessionLists();
        ui->Start();
        ui->Account.UserName = "201";
        ui->Account.Password = "ha1";
        ui->Account.Extension = "201";
        ui->Account.Domain = "pbx.test";
        ui->Account.ServerAddress = "10.0.0.1";
        ui->Account.ServerPort = 5060;
        ui->Account.LocalAddress = "10.0.0.5";
        ui->Account.LocalPort = 6002;
        ui->Account.LoginExpires = 30;
        ui->OnLoginEvent = [this](bool success, const std::string& text, uint8_t code) {
            logins.push_back({success, text, code});
        };
        ui->OnLogoutEvent = [this](uint8_t code) { logouts.push_back(code); };
    }
    void TearDown() override { ui.reset(); }

    // Decodes the last message sent that starts with "REGISTER ", or returns null if none was
    // sent.
    std::unique_ptr<CSipMessage> LastRegister() {
        const auto sent = factory.Transport.Starting("REGISTER ");
        return sent.empty() ? nullptr : Decoded(sent.back().Text);
    }
    // A message from the network, as the transport hands it to the interface.
    bool Receive(const std::string& text) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = text;
        message->RemoteAddress = "10.0.0.1";
        message->RemotePort = 5060;
        message->Direction = DIRECTION_INCOMING;
        return ui->ReceiveProtocolMessage(std::move(message));
    }
    // Answers the last REGISTER with its own branch, Call-ID and CSeq number, and copies the
    // request's From over the helper's default From so the tags match.
    bool AnswerRegister(const std::string& status) {
        auto last = LastRegister();
        if (!last) return false;
        std::string text =
            SipResponse(status, "REGISTER", last->GetBranch(), last->GetHeader(HDR_CALL_ID),
                        ParseCSeq(last->GetHeader(HDR_CSEQ)).Number);
        const std::string from = "From: <sip:100@10.0.0.5>;tag=loc";
        text.replace(text.find(from), from.size(), "From: " + last->GetHeader(HDR_FROM));
        return Receive(text);
    }
    // The call id also forms the branch suffix, so each INVITE starts its own transaction.
    static std::string Invite(const std::string& callId) {
        return SipRequest("INVITE", "z9hG4bK" + callId, callId, 1,
                          "Content-Type: application/sdp\r\n", "v=0\r\n");
    }
    void Run(int milliseconds) { factory.Run(time, milliseconds); }

    TManualTime time;
    TSipTestFactory factory;
    std::unique_ptr<TTestUAInterface> ui;
    std::vector<TLoginEvent> logins;
    std::vector<uint8_t> logouts;
};

TEST_F(UASipInterfaceTest, LoginSessionReportsBecomeLoginAndLogoutEvents) {
    enum TReport { CONNECTED, REJECTED, DISCONNECTED };
    struct TCase {
        bool LoggedBefore;
        TReport Report;
        uint8_t Code;
        std::optional<TLoginEvent> Login;  // the login event raised by the report
        std::optional<uint8_t> Logout;
        bool LoggedAfter;
    };
    const std::vector<TCase> cases = {
        {false, CONNECTED, 0, TLoginEvent{true, "unknown", 0}, {}, true},
        {true, CONNECTED, 0, {}, {}, true},
        {false, REJECTED, 6, TLoginEvent{false, "authentication failed", 6}, {}, false},
        {false, REJECTED, 5, TLoginEvent{false, "rejected", 5}, {}, false},
        {false, REJECTED, 4, TLoginEvent{false, "timeout", 4}, {}, false},
        {false, REJECTED, 3, TLoginEvent{false, "busy", 3}, {}, false},
        {true, REJECTED, 4, {}, 4, false},
        {true, DISCONNECTED, 4, {}, 4, false},
        {false, DISCONNECTED, 2, {}, {}, false},
    };
    // Reading the table: a connect while already logged raises nothing new. A rejection or
    // disconnect while logged becomes a logout carrying the code. A disconnect while not logged
    // raises nothing. Rejection codes 3 to 6 map to the reason texts, and a connect with code 0
    // gives "unknown".
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        // Calling SetUp again gives each case a new interface and a new login session.
        SetUp();
        logins.clear();
        logouts.clear();
        ASSERT_TRUE(ui->Login()) << i;
        CSession* session = ui->LoginSession;
        ASSERT_NE(session, nullptr);
        if (c.LoggedBefore) {
            // Brings the interface to the logged state first, then discards the login event that
            // this produced.
            session->OnClientConnected(session, 0, nullptr);
            logins.clear();
        }
        switch (c.Report) {
            case CONNECTED:
                session->OnClientConnected(session, c.Code, nullptr);
                break;
            case REJECTED:
                session->OnClientRejected(session, c.Code, nullptr);
                break;
            case DISCONNECTED:
                session->OnDisconnected(session, c.Code, nullptr);
                break;
        }
        ASSERT_EQ(logins.size(), c.Login ? 1U : 0U) << i;
        if (c.Login) {
            EXPECT_EQ(logins[0].Success, c.Login->Success) << i;
            EXPECT_EQ(logins[0].Text, c.Login->Text) << i;
            EXPECT_EQ(logins[0].Code, c.Login->Code) << i;
        }
        ASSERT_EQ(logouts.size(), c.Logout ? 1U : 0U) << i;
        if (c.Logout) {
            EXPECT_EQ(logouts[0], *c.Logout) << i;
        }
        EXPECT_EQ(ui->Logged, c.LoggedAfter) << i;
        // Every report except a connect clears LoginSession.
        EXPECT_EQ(ui->LoginSession == nullptr, c.Report != CONNECTED) << i;
    }
}

TEST_F(UASipInterfaceTest, LoginRegistersAndLogoutUnregisters) {
    ASSERT_TRUE(ui->Login());
    // Running the clock lets the login session send its REGISTER.
    Run(200);
    auto first = LastRegister();
    ASSERT_TRUE(first);
    // The contact carries the user at the local address and port, the To carries the user at the
    // domain, and the request URI holds only the domain.
    EXPECT_EQ(first->GetHeader(HDR_CONTACT), "<sip:201@10.0.0.5:6002>");
    EXPECT_EQ(first->GetHeader(HDR_TO), "<sip:201@pbx.test>");
    EXPECT_EQ(first->GetHeader(HDR_EXPIRES), "30");
    EXPECT_EQ(BuildSipUri(first->RequestUri), "sip:pbx.test");
    ASSERT_TRUE(AnswerRegister("200 OK"));
    ASSERT_EQ(logins.size(), 1U);
    EXPECT_TRUE(logins[0].Success);
    EXPECT_TRUE(ui->Logged);

    const size_t sent = factory.Transport.Count();
    // A second Login while logged is refused and sends nothing.
    EXPECT_FALSE(ui->Login());
    Run(200);
    EXPECT_EQ(factory.Transport.Count(), sent);
    EXPECT_NE(factory.LogText().find("Login failure: UserAgent already logged"), std::string::npos);

    CSession* session = ui->LoginSession;
    ASSERT_TRUE(ui->Logout());
    EXPECT_FALSE(ui->Logged);
    EXPECT_EQ(ui->LoginSession, nullptr);
    Run(200);
    auto unregister = LastRegister();
    ASSERT_TRUE(unregister);
    // Unregistering sends Contact "*" with Expires 0, and once that is answered the session ends.
    EXPECT_EQ(unregister->GetHeader(HDR_CONTACT), "*");
    EXPECT_EQ(unregister->GetHeader(HDR_EXPIRES), "0");
    ASSERT_TRUE(AnswerRegister("200 OK"));
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    EXPECT_TRUE(logouts.empty());  // the application asked for it

    // With no registration left, Logout is refused with this text.
    EXPECT_FALSE(ui->Logout());
    EXPECT_EQ(ui->GetLastError(), "Logout failure: UserAgent is not logged at the moment");
}

TEST_F(UASipInterfaceTest, LogoutBeforeTheRegistrationAnsweredStopsIt) {
    ASSERT_TRUE(ui->Login());
    Run(200);
    CSession* session = ui->LoginSession;
    // Logout returns false here, yet it still clears LoginSession and leaves the session
    // disconnecting.
    EXPECT_FALSE(ui->Logout());
    EXPECT_EQ(ui->LoginSession, nullptr);
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_DISCONNECTING);
    // The late 200 ends the session instead of logging in behind the application's back.
    ASSERT_TRUE(AnswerRegister("200 OK"));
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    EXPECT_TRUE(logins.empty());
    EXPECT_FALSE(ui->Logged);
}

TEST_F(UASipInterfaceTest, LoginAfterANetworkChangeFailsAndKeepsTheNewAddress) {
    struct TCase {
        std::string Bound;
        std::string Best;
    };
    // In the first case the best address differs from the bound one. In the second both are
    // loopback, which is refused even though they match.
    for (const TCase& c : {TCase{"10.0.0.5", "10.0.0.7"}, TCase{"127.0.0.1", "127.0.0.1"}}) {
        SetUp();
        factory.Transport.Clear();
        ui->Account.LocalAddress = c.Bound;
        ui->BestAddress = c.Best;
        EXPECT_FALSE(ui->Login()) << c.Best;
        EXPECT_EQ(ui->GetLastError(), "Network error");
        // The refused Login still adopts the best address into the account.
        EXPECT_EQ(ui->Account.LocalAddress, c.Best);
        EXPECT_EQ(ui->LoginSession, nullptr);
        Run(200);
        EXPECT_TRUE(factory.Transport.Starting("REGISTER ").empty());
    }
    // The next attempt registers from the new address.
    ui->BestAddress = "10.0.0.7";
    ui->Account.LocalAddress = "10.0.0.7";
    ASSERT_TRUE(ui->Login());
    Run(200);
    auto first = LastRegister();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetHeader(HDR_CONTACT), "<sip:201@10.0.0.7:6002>");
    // The session the refused attempt created ends and leaves its slot.
    Run(11500);
    EXPECT_EQ(ui->GetSessionCount(2), 1);
}

TEST_F(UASipInterfaceTest, CallOperationsRefuseWithoutTheCurrentCall) {
    struct TCase {
        const char* Name;
        std::function<bool(int32_t)> Call;
        std::string NoSession;
        std::string Mismatch;
    };
    // The texts differ per operation; SendRinging has its own wording for both refusals.
    const std::vector<TCase> cases = {
        {"AcceptCall", [this](int32_t id) { return ui->AcceptCall(id, "v=0"); },
         "NULL call session", "call id mismatch"},
        {"SendRinging", [this](int32_t id) { return ui->SendRinging(id); }, "call session not set",
         "call session id mismatchs"},
        {"RejectCall", [this](int32_t id) { return ui->RejectCall(id, 3); }, "NULL call session",
         "call id mismatch"},
        {"CloseCall", [this](int32_t id) { return ui->CloseCall(id); }, "NULL call session",
         "call id mismatch"},
    };
    for (const TCase& c : cases) {
        EXPECT_FALSE(c.Call(1)) << c.Name;
        EXPECT_EQ(ui->GetLastError(), c.NoSession) << c.Name;
    }
    CSession* call = ui->SendCall("300", "v=0 offer");
    ASSERT_NE(call, nullptr);
    for (const TCase& c : cases) {
        // A wrong id is refused without touching the current call.
        EXPECT_FALSE(c.Call(call->GetID() + 1)) << c.Name;
        EXPECT_EQ(ui->GetLastError(), c.Mismatch) << c.Name;
        EXPECT_EQ(ui->CallSession, call) << c.Name;
    }
    EXPECT_EQ(ui->SendCall("301", "v=0"), nullptr);
    EXPECT_EQ(ui->GetLastError(), "User Agent is already busy in an other call");
    // Accepting an outgoing call is refused by the session itself.
    EXPECT_FALSE(ui->AcceptCall(call->GetID(), "v=0"));
    EXPECT_EQ(ui->GetLastError(), "CallSession->invalid status: client_connecting");
    EXPECT_TRUE(ui->CloseCall(call->GetID()));
    EXPECT_EQ(ui->CallSession, nullptr);
    EXPECT_EQ(ui->Created.back()->Closed, 1);
}

TEST_F(UASipInterfaceTest, SendCallConnectsTheNumberAtTheDomain) {
    ui->FailNextCall = true;
    EXPECT_EQ(ui->SendCall("300", "v=0 offer"), nullptr);
    EXPECT_EQ(ui->GetLastError(), "SipInterface -> no route");
    EXPECT_EQ(ui->CallSession, nullptr);
    EXPECT_EQ(ui->Created.back()->GetStatus(), SS_TERMINATED);

    CSession* call = ui->SendCall("300", "v=0 offer");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(ui->Created.back()->ConnectTo, "300@pbx.test");
    EXPECT_EQ(ui->Created.back()->ConnectSdp, "v=0 offer");
    // A rejection of the call clears it and reaches the application once.
    std::vector<uint8_t> rejected;
    ui->OnCallRejected = [&](CSession*, uint8_t reason) { rejected.push_back(reason); };
    CSystemMessage params;
    // The handler is copied and called twice. The second call finds no call session, so it is
    // dropped with the log line below, and the application hears of the rejection once.
    const TSessionParamsHandler handler = call->OnClientRejected;
    handler(call, OUTCOME_BUSY, &params);
    handler(call, OUTCOME_BUSY, &params);
    EXPECT_EQ(rejected, std::vector<uint8_t>{OUTCOME_BUSY});
    EXPECT_EQ(ui->CallSession, nullptr);
    EXPECT_NE(factory.LogText().find("call rejected dropped: call session not set"),
              std::string::npos);
}

TEST_F(UASipInterfaceTest, IncomingCallsAreOfferedOneAtATime) {
    struct TOffer {
        std::string Number;
        bool AutoAnswer;
        std::string Sdp;
        std::string Name;
    };
    std::vector<TOffer> offers;
    bool refuse = false;
    ui->OnIncomingCall = [&](CSession*, const std::string& number, bool& out, bool autoAnswer,
                             const std::string& sdp, const std::string& name) {
        offers.push_back({number, autoAnswer, sdp, name});
        out = refuse;
    };
    ASSERT_TRUE(Receive(Invite("in-1")));
    ASSERT_EQ(ui->Created.size(), 1U);
    // The session exists, but it becomes the current call only when the interface's tick runs.
    EXPECT_EQ(ui->CallSession, nullptr);  // decided about at the interface's tick
    Run(200);
    ASSERT_EQ(offers.size(), 1U);
    // The number comes from the From user of the helper's request.
    EXPECT_EQ(offers[0].Number, "100");
    EXPECT_TRUE(offers[0].AutoAnswer);
    EXPECT_EQ(offers[0].Sdp, "v=0 offer");
    EXPECT_EQ(offers[0].Name, "Caller");
    TTestCallSession* first = ui->Created[0];
    ASSERT_EQ(ui->CallSession, first);
    EXPECT_TRUE(ui->AcceptCall(first->GetID(), "v=0 answer"));

    // A second call that the handler refuses while the first is active: busy (486), and
    // the first call goes on.
    refuse = true;
    ASSERT_TRUE(Receive(Invite("in-busy")));
    Run(200);
    ASSERT_EQ(offers.size(), 2U);
    ASSERT_EQ(ui->Created.size(), 2U);
    // A refusal while a call is active answers busy and leaves the active call untouched.
    EXPECT_EQ(ui->Created[1]->RejectedWith, OUTCOME_BUSY);
    EXPECT_EQ(first->Closed, 0);
    EXPECT_EQ(ui->CallSession, first);
    refuse = false;

    // A second call while the first is active: the first is closed, the second offered.
    ASSERT_TRUE(Receive(Invite("in-2")));
    Run(200);
    ASSERT_EQ(offers.size(), 3U);
    // Accepting a second offer closes the active call first.
    EXPECT_EQ(first->Closed, 1);
    EXPECT_NE(factory.LogText().find("Incoming call while another call still active. Close it."),
              std::string::npos);
    EXPECT_EQ(ui->CallSession, ui->Created[2]);

    // A refused offer is answered busy.
    ASSERT_TRUE(ui->RejectCall(ui->Created[2]->GetID(), OUTCOME_BUSY));
    EXPECT_EQ(ui->Created[2]->RejectedWith, OUTCOME_BUSY);
    refuse = true;
    ASSERT_TRUE(Receive(Invite("in-3")));
    Run(200);
    ASSERT_EQ(offers.size(), 4U);
    EXPECT_EQ(ui->Created[3]->RejectedWith, OUTCOME_BUSY);
    // A refused offer with no call active leaves CallSession null.
    EXPECT_EQ(ui->CallSession, nullptr);

    // Without a handler every call is refused as busy.
    ui->OnIncomingCall = nullptr;
    ASSERT_TRUE(Receive(Invite("in-4")));
    Run(200);
    EXPECT_EQ(ui->Created[4]->RejectedWith, OUTCOME_BUSY);
}

TEST_F(UASipInterfaceTest, ClickToDialIsRefusedWhileNotLoggedIn) {
    std::vector<std::string> dialled;
    ui->OnClickToDial = [&](const std::string& number) { dialled.push_back(number); };
    // The same REFER is tried not logged in and then logged in.
    for (bool logged : {false, true}) {
        ui->Logged = logged;
        auto refer = Decoded(SipRequest("REFER", "z9hG4bKrefer" + std::to_string(logged),
                                        "ctd-" + std::to_string(logged)));
        CSession* session = nullptr;
        {
            // GetSession runs under the interface's own lock and creates the click-to-dial session
            // for the REFER.
            std::lock_guard guard(ui->GetLock());
            session = ui->GetSession(1, refer.get());
        }
        ASSERT_NE(session, nullptr);
        // The decision to refuse or dial is taken when the clock runs.
        ui->ProcessIncomingSession(session);
        Run(200);
        auto* ctd = ui->Created.back();
        if (logged) {
            EXPECT_FALSE(ctd->RejectedWith.has_value());
            EXPECT_EQ(dialled, std::vector<std::string>{"555"});
            EXPECT_EQ(ui->ClickToDialSession, ctd);
        } else {
            EXPECT_EQ(ctd->RejectedWith, OUTCOME_REJECTED);
            EXPECT_TRUE(dialled.empty());
            EXPECT_EQ(ui->ClickToDialSession, nullptr);
        }
    }
}

TEST_F(UASipInterfaceTest, SessionsNobodyHandlesAreRefusedAndEnded) {
    ASSERT_TRUE(Receive(SipRequest("REGISTER", "z9hG4bKpeer", "peer-reg", 1, "Expires: 60\r\n")));
    // A REGISTER from a peer creates a session in list 2 that no handler takes.
    ASSERT_EQ(ui->GetSessionCount(2), 1);
    CSession* peer = nullptr;
    for (int32_t i = 0; i < ui->GetSessionListLength(2) && !peer; ++i)
        peer = ui->GetSessionAt(2, i);
    ASSERT_NE(peer, nullptr);
    Run(200);
    EXPECT_EQ(peer->GetStatus(), SS_TERMINATED);
    // The unhandled session is answered 488 and ended. After the longer run it is freed from its
    // list.
    EXPECT_FALSE(factory.Transport.Starting("SIP/2.0 488").empty());
    Run(11500);
    EXPECT_EQ(ui->GetSessionCount(2), 0);
}

TEST_F(UASipInterfaceTest, CallCommandsDriveTheSessionHoldingTheSystemLock) {
    ui->OnIncomingCall = [](CSession*, const std::string&, bool& refuse, bool, const std::string&,
                            const std::string&) { refuse = false; };
    ASSERT_TRUE(Receive(Invite("in-1")));
    Run(200);
    ASSERT_NE(ui->CallSession, nullptr);
    const int32_t incoming = ui->CallSession->GetID();
    EXPECT_TRUE(ui->SendRinging(incoming));
    EXPECT_TRUE(ui->AcceptCall(incoming, "v=0 answer"));
    EXPECT_TRUE(ui->CloseCall(incoming));
    ASSERT_TRUE(Receive(Invite("in-2")));
    Run(200);
    ASSERT_NE(ui->CallSession, nullptr);
    EXPECT_TRUE(ui->RejectCall(ui->CallSession->GetID(), OUTCOME_BUSY));
    CSession* outgoing = ui->SendCall("300", "v=0 offer");
    ASSERT_NE(outgoing, nullptr);
    EXPECT_TRUE(ui->CloseCall(outgoing->GetID()));
    ASSERT_EQ(ui->Created.size(), 3U);
    // Each of the three sessions must have run at least one hook, and every hook must have run
    // with the system lock held.
    for (TTestCallSession* session : ui->Created) {
        EXPECT_GT(session->HooksRun, 0);
        EXPECT_EQ(session->Unlocked, std::vector<std::string>{}) << session->GetName();
    }
}

// The interface frees an ended session on its clock, whether or not the session told
// its owner; a reference the owner kept must not outlive it.
TEST_F(UASipInterfaceTest, FreedSessionsLeaveNoReferenceBehind) {
    struct TCase {
        const char* Name;
        std::function<CSession*()> Hold;
        // Pointer to the interface field that is expected to hold the session, so one loop can
        // check all three.
        CSession* CUASIPInterface::*Field;
    };
    const std::vector<TCase> cases = {
        {"login",
         [this] {
             EXPECT_TRUE(ui->Login());
             return ui->LoginSession;
         },
         &CUASIPInterface::LoginSession},
        {"call", [this] { return ui->SendCall("300", "v=0 offer"); },
         &CUASIPInterface::CallSession},
        {"click-to-dial",
         [this] {
             ui->Logged = true;
             auto refer = Decoded(SipRequest("REFER", "z9hG4bKrefer", "ctd-1"));
             CSession* session = nullptr;
             {
                 std::lock_guard guard(ui->GetLock());
                 session = ui->GetSession(1, refer.get());
             }
             if (session) ui->ProcessIncomingSession(session);
             Run(200);
             ui->Logged = false;
             return ui->ClickToDialSession;
         },
         &CUASIPInterface::ClickToDialSession},
    };
    for (const TCase& c : cases) {
        CSession* session = c.Hold();
        ASSERT_NE(session, nullptr) << c.Name;
        // The interface must hold the session in its field before the session is ended.
        ASSERT_EQ((*ui).*c.Field, session) << c.Name;
        {
            // Ended behind the interface's back: none of its handlers hears of it.
            std::lock_guard guard(ui->GetLock());
            // ReleaseEvents detaches the session's handlers, so Terminate reaches none of them.
            // Only the interface's clock, which frees the session, can clear the field.
            session->ReleaseEvents();
            session->Terminate();
        }
        Run(11500);
        EXPECT_EQ((*ui).*c.Field, nullptr) << c.Name;
    }
    // After the frees, both session lists are empty.
    EXPECT_EQ(ui->GetSessionCount(1), 0);
    EXPECT_EQ(ui->GetSessionCount(2), 0);
}

}  // namespace

// The interface's own call session: a real call, which honours an auto-answer request
// only from the registrar's address.
TEST(UASipInterfaceCalls, CallSessionTakesAutoAnswerOnlyFromTheRegistrar) {
    // Exposes the protected CreateInviteSession and inherits the constructor, so the real call
    // session is tested without the test session.
    struct TRealCalls : CUASIPInterface {
        using CUASIPInterface::CreateInviteSession;
        using CUASIPInterface::CUASIPInterface;
    };
    TManualTime time;
    TSipTestFactory factory;
    TRealCalls ui(factory.NewId());
    ui.Account.ServerAddress = "10.0.0.1";
    // The first source is the account's server address and the second is not. Only the first
    // honours Answer-Mode: Auto.
    for (const std::string source : {"10.0.0.1", "10.0.0.66"}) {
        std::unique_ptr<CSession> session = ui.CreateInviteSession();
        auto* details = dynamic_cast<ICallSessionDetails*>(session.get());
        ASSERT_TRUE(details);
        auto invite =
            Decoded(SipRequest("INVITE", "z9hG4bKauto", "call-auto", 1,
                               "Answer-Mode: Auto\r\nContent-Type: application/sdp\r\n", "v=0\r\n"),
                    source);
        ASSERT_TRUE(session->InitSession(invite.get()));
        EXPECT_EQ(details->AutoAnswerOffered(), source == "10.0.0.1") << source;
    }
}
