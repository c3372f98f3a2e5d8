// Click-to-dial in the user agent: which REFERs outside a dialog are admitted (only from
// the registrar, without a To tag, naming our extension; anything else gets no answer and
// no session), which admitted ones are refused 488 without a dial (hostile Refer-To, not
// logged in, a call in progress), that a retransmission dials once and a later request in
// the same dialog is answered 405, and that the call control places the dial only once the
// previous call is cleaned up. The click-to-dial session's own answers are pinned down by
// the SIP tests; the dial through a real PBX by the end-to-end test.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "C_SIPCTDSession.h"
#include "C_UASIPInterface.h"
#include "T_CallControl.h"
#include "T_CallControlFakes.h"
#include "sip/SipTestSupport.h"

namespace {

// The address an admitted REFER must come from; SetUp makes it the account's ServerAddress, so the
// interface compares each request's source with the registrar it is logged in to.
constexpr const char* kRegistrar = "10.0.0.1";

// Builds the text of a REFER from the PBX to extension 201 asking for a dial of 205; each field
// varies one admission or refusal condition, and the defaults make a request that is admitted and
// dialled.
struct TRefer {
    std::string CallId = "ctd-1";
    std::string Branch = "z9hG4bKctd1";
    int CSeq = 1;
    std::string RequestUser = "201";
    std::string ToUser = "201";
    // Empty means the To header carries no tag, so the request is outside any dialog; a non-empty
    // tag makes it not admitted.
    std::string ToTag;
    std::string ReferTo = "<sip:205@10.0.0.1>";  // empty: no Refer-To header

    std::string Text() const {
        return "REFER sip:" + RequestUser + "@10.0.0.5:6002 SIP/2.0\r\n" +
               "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=" + Branch + "\r\n" +
               "From: <sip:pbx@10.0.0.1>;tag=p1\r\n" + "To: <sip:" + ToUser + "@10.0.0.5>" +
               (ToTag.empty() ? "" : ";tag=" + ToTag) + "\r\n" + "Call-ID: " + CallId + "\r\n" +
               "CSeq: " + std::to_string(CSeq) + " REFER\r\n" + "Max-Forwards: 70\r\n" +
               (ReferTo.empty() ? "" : "Refer-To: " + ReferTo + "\r\n") +
               "Content-Length: 0\r\n\r\n";
    }
};

// Fixture: one user agent interface logged in as extension 201 against kRegistrar, whose dial hook
// records each number it is asked to call, so tests can count dials.
class ClickToDialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui = std::make_unique<CUASIPInterface>(factory.NewId());
        factory.AttachLogger(ui.get());
        ui->InitSessionLists();
        ui->Start();
        ui->Account.Extension = "201";
        ui->Account.UserName = "201";
        ui->Account.Domain = "pbx.test";
        ui->Account.ServerAddress = kRegistrar;
        ui->Account.ServerPort = 5060;
        ui->Account.LocalAddress = "10.0.0.5";
        ui->Account.LocalPort = 6002;
        // Logged in, so admitted requests are not refused for that reason;
        // RefusedRequestsAre488AndNeverDial turns this off for one row.
        ui->Logged = true;
        // Appends each number the interface hands over for dialling, so two dials of the same
        // request would show as two entries.
        ui->OnClickToDial = [this](const std::string& number) { dialled.push_back(number); };
    }
    void TearDown() override { ui.reset(); }

    // Feeds the REFER as if it came over UDP from `from` on port 5060; the tests ignore the return
    // value and judge by the answers sent.
    bool Receive(const TRefer& refer, const std::string& from = kRegistrar) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = refer.Text();
        message->RemoteAddress = from;
        message->RemotePort = 5060;
        message->Direction = DIRECTION_INCOMING;
        return ui->ReceiveProtocolMessage(std::move(message));
    }
    // The status lines of what was sent in the dialog `callId`, in order.
    std::vector<std::string> Answers(const std::string& callId) {
        std::vector<std::string> lines;
        // Only responses are taken; each is decoded to compare its Call-ID, and the text after the
        // 8-character "SIP/2.0 " up to the first CR is kept, so "SIP/2.0 202 Accepted\r\n..."
        // gives "202 Accepted".
        for (const TSentMessage& sent : factory.Transport.Starting("SIP/2.0 ")) {
            auto message = Decoded(sent.Text);
            if (message && message->GetHeader(HDR_CALL_ID) == callId)
                lines.push_back(sent.Text.substr(8, sent.Text.find('\r') - 8));
        }
        return lines;
    }
    // Lets the factory run for that many milliseconds of the manual clock, so answers and timers
    // that wait on time happen only inside Run.
    void Run(int milliseconds) { factory.Run(time, milliseconds); }

    TManualTime time;
    TSipTestFactory factory;
    std::unique_ptr<CUASIPInterface> ui;
    std::vector<std::string> dialled;
};

// Each row uses its own Call-ID and branch so earlier rows' answers cannot be counted. "request
// URI names us" (To 300) and "To names us" (request user pbx) are both admitted, so naming 201 in
// either place is enough; "2010" shows the extension must match whole, not as a prefix.
TEST_F(ClickToDialTest, OnlyAReferFromOurPbxForOurExtensionIsAdmitted) {
    struct TCase {
        const char* Name;
        std::string From;
        std::string RequestUser, ToUser, ToTag;
        bool Admitted;
    };
    const std::vector<TCase> cases = {
        {"from the registrar", kRegistrar, "201", "201", "", true},
        {"request URI names us", kRegistrar, "201", "300", "", true},
        {"To names us", kRegistrar, "pbx", "201", "", true},
        {"another LAN address", "10.0.0.99", "201", "201", "", false},
        {"loopback", "127.0.0.1", "201", "201", "", false},
        {"To with a tag", kRegistrar, "201", "201", "t9", false},
        {"another extension", kRegistrar, "202", "202", "", false},
        {"extension as a prefix", kRegistrar, "2010", "2010", "", false},
    };
    int n = 0;
    for (const TCase& c : cases) {
        TRefer refer;
        refer.CallId = "ctd-adm-" + std::to_string(++n);
        refer.Branch = "z9hG4bKadm" + std::to_string(n);
        refer.RequestUser = c.RequestUser;
        refer.ToUser = c.ToUser;
        refer.ToTag = c.ToTag;
        // Counts taken before this row, since rows share the fixture and admitted rows leave their
        // dials and sessions behind.
        const size_t dialledBefore = dialled.size();
        const int32_t sessionsBefore = ui->GetSessionCount(1);
        Receive(refer, c.From);
        // Gives an admitted request time for its 202 to be sent before the answers are collected.
        Run(200);
        if (c.Admitted) {
            EXPECT_EQ(Answers(refer.CallId),
                      (std::vector<std::string>{"100 Trying", "202 Accepted"}))
                << c.Name;
            EXPECT_EQ(dialled.size(), dialledBefore + 1) << c.Name;
        } else {
            EXPECT_TRUE(Answers(refer.CallId).empty()) << c.Name;
            EXPECT_EQ(dialled.size(), dialledBefore) << c.Name;
            // At most as many sessions as before: a non-admitted request adds none, while a
            // session from an earlier row may have ended during Run.
            EXPECT_LE(ui->GetSessionCount(1), sessionsBefore) << c.Name;
        }
    }
    // Not admitted at all without a registrar to compare with.
    ui->Account.ServerAddress.clear();
    TRefer refer;
    refer.CallId = "ctd-noreg";
    // The source is empty as well, so it equals the cleared ServerAddress as a plain string; the
    // request must still get no answer.
    Receive(refer, "");
    Run(200);
    EXPECT_TRUE(Answers(refer.CallId).empty());
}

// Every row is admitted (from the registrar, to 201), so each gets 100 Trying and then either 202
// with one dial of the decoded number or 488 with no dial and no session left. For example
// "%32%30%35" is percent-decoded and dialled as 205, while escaped control characters, an escaped
// line break, 200 digits, a method parameter, a tel URI, no user or a lone "%" are refused.
TEST_F(ClickToDialTest, RefusedRequestsAre488AndNeverDial) {
    struct TCase {
        const char* Name;
        std::string ReferTo;
        bool Logged = true;
        bool CallControlFree = true;
        std::string Dials;  // empty: 488, no dial
    };
    const std::vector<TCase> cases = {
        {"plain", "<sip:205@10.0.0.1>", true, true, "205"},
        {"escaped digits", "<sip:%32%30%35@10.0.0.1>", true, true, "205"},
        {"not logged in", "<sip:205@10.0.0.1>", false, true, ""},
        {"a call holds the line", "<sip:205@10.0.0.1>", true, false, ""},
        {"missing", "", true, true, ""},
        {"no user", "<sip:10.0.0.1>", true, true, ""},
        {"tel", "<tel:205>", true, true, ""},
        {"control character",
         "<sip:20\x01"
         "5@10.0.0.1>",
         true, true, ""},
        {"escaped control character", "<sip:20%075@10.0.0.1>", true, true, ""},
        {"escaped line break", "<sip:205%0D%0AVia:x@10.0.0.1>", true, true, ""},
        {"200 characters", "<sip:" + std::string(200, '5') + "@10.0.0.1>", true, true, ""},
        {"method BYE", "<sip:205@10.0.0.1;method=BYE>", true, true, ""},
        {"percent sign left", "<sip:20%5@10.0.0.1>", true, true, ""},
    };
    int n = 0;
    for (const TCase& c : cases) {
        ui->Logged = c.Logged;
        // CanClickToDial is how the interface asks the call control whether a dial can be taken;
        // returning false is how a row has a call holding the line.
        ui->CanClickToDial = [&c] { return c.CallControlFree; };
        TRefer refer;
        refer.CallId = "ctd-ref-" + std::to_string(++n);
        refer.Branch = "z9hG4bKref" + std::to_string(n);
        refer.ReferTo = c.ReferTo;
        // Cleared so each row is compared with its own dials only.
        dialled.clear();
        Receive(refer);
        Run(200);
        const std::string final = c.Dials.empty() ? "488 Not Acceptable Here" : "202 Accepted";
        EXPECT_EQ(Answers(refer.CallId), (std::vector<std::string>{"100 Trying", final})) << c.Name;
        EXPECT_EQ(dialled,
                  c.Dials.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Dials})
            << c.Name;
        if (c.Dials.empty()) {
            // Checked only on refusal: an accepted session stays open for its lifetime, as the
            // next test shows.
            EXPECT_EQ(ui->ClickToDialSession, nullptr) << c.Name;
        }
    }
}

// The same REFER three times: the copy received before the first Run gets its own 100 Trying, the
// copy after the 202 gets the 202 again, and the number is dialled once. A new request in that
// dialog is then answered 405 without a dial, and the session goes away once its lifetime has run.
TEST_F(ClickToDialTest, RetransmissionDialsOnceAndTheSessionEndsAfter32Seconds) {
    TRefer refer;
    Receive(refer);
    Receive(refer);  // before the offer's tick
    Run(200);
    Receive(refer);  // after the 202
    Run(200);
    EXPECT_EQ(dialled, std::vector<std::string>{"205"});
    EXPECT_EQ(Answers(refer.CallId), (std::vector<std::string>{"100 Trying", "100 Trying",
                                                               "202 Accepted", "202 Accepted"}));
    ASSERT_NE(ui->ClickToDialSession, nullptr);

    // Same Call-ID, so the same dialog; the new branch and CSeq make it a new transaction rather
    // than a retransmission.
    TRefer again = refer;
    again.Branch = "z9hG4bKctd2";
    again.CSeq = 2;
    Receive(again);
    Run(200);
    EXPECT_EQ(Answers(refer.CallId).back(), "405 Method Not Allowed");
    EXPECT_EQ(dialled.size(), 1U);

    Run(CSIPCTDSession::kAcceptedLifetimeMs);
    EXPECT_EQ(ui->ClickToDialSession, nullptr);
    // A further 12 seconds after ClickToDialSession is cleared, by which time no session remains
    // in the list.
    Run(12000);
    EXPECT_EQ(ui->GetSessionCount(1), 0);
}

// ---------------------------------------------------------------- the call control side

using namespace call_control_test;

// Fixture for TCallControl alone, with fake signalling and controller; Post only queues actions in
// `inbox`, and they run when Tick runs them, so a test decides when deferred work happens.
class ClickToDialControlTest : public ::testing::Test {
protected:
    ClickToDialControlTest() : control(Environment()) {
        control.SetSignalling(&signalling);
        control.SetController(&controller);
        // A single codec, PCMA payload 8, the only one kSdp offers, so the incoming call can be
        // answered.
        control.SetCodecs({{"8 - PCMA", 8}}, false);
    }
    TCallControl::TEnvironment Environment() {
        TCallControl::TEnvironment environment;
        environment.Post = [this](std::function<void()> action) {
            inbox.push_back(std::move(action));
        };
        environment.Monitor = [](const std::string&) {};
        environment.Log = [this](int32_t, const std::string& line) { events.push_back(line); };
        environment.IsRunning = [] { return true; };
        return environment;
    }
    // The while loop also runs actions queued by earlier actions in the same Tick, and
    // CheckCallStatus is polled only after the queue is empty.
    void Tick() {
        while (!inbox.empty()) {
            std::function<void()> action = std::move(inbox.front());
            inbox.pop_front();
            action();
        }
        control.CheckCallStatus();
    }
    // An incoming call from 201, answered: linked to the controller.
    void ActiveCall() {
        // Starts true so the assertion proves ProcessIncomingCall cleared it.
        bool refuse = true;
        control.ProcessIncomingCall(&incoming, "201", refuse, false, kSdp, "Alice");
        ASSERT_FALSE(refuse);
        Tick();
        ASSERT_TRUE(control.AcceptIncomingCall());
        ASSERT_TRUE(incoming.IsLinked());
        ASSERT_EQ(control.GetCallStatus(), TCallControl::CALL_ACTIVE);
    }

    const std::string kSdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    std::deque<std::function<void()>> inbox;
    std::vector<std::string> events;
    TFakeSignalling signalling;
    TFakeController controller;
    TFakeSession incoming{7};
    TCallControl control;
};

// The previous call ended on the SIP side but its clean-up tick has not come: the dial
// waits for that clean-up, so the controller is never left linked to the ended session.
TEST_F(ClickToDialControlTest, DialAfterTheEndedCallIsCleanedUp) {
    ActiveCall();
    EXPECT_FALSE(control.CanTakeClickToDial());
    control.ProcessClickToDial("205");  // refused while the call holds the line
    control.ProcessCallDisconnected(&incoming);
    EXPECT_FALSE(incoming.IsLinked());
    ASSERT_TRUE(control.CanTakeClickToDial());
    control.ProcessClickToDial("206");
    // Cleared so the StopPlay found below comes from this Tick's clean-up of the ended call, not
    // from the earlier one.
    controller.Calls.clear();
    Tick();
    EXPECT_EQ(signalling.Commands.back(), "SendCall 206");
    EXPECT_EQ(control.GetCallStatus(), TCallControl::CALL_CALLING);
    // Index of the first event equal to `line`, or events.size() when it is absent, so the
    // EXPECT_LT checks fix the order in which the lines were logged.
    const auto at = [this](const std::string& line) {
        return std::find(events.begin(), events.end(), line) - events.begin();
    };
    EXPECT_LT(at("Click to dial ignored: a call is in progress"),
              at("Call close transition detected."));
    EXPECT_LT(at("Call close transition detected."), at("Calling number  206...."));
    EXPECT_NE(std::find(controller.Calls.begin(), controller.Calls.end(), "StopPlay"),
              controller.Calls.end());
    EXPECT_EQ(std::count(signalling.Commands.begin(), signalling.Commands.end(), "SendCall 205"),
              0);
}

// An empty number sends no command, leaves the call idle and still lets a later dial be taken.
TEST_F(ClickToDialControlTest, EmptyNumberIsIgnored) {
    control.ProcessClickToDial("");
    Tick();
    EXPECT_EQ(control.GetCallStatus(), TCallControl::CALL_IDLE);
    EXPECT_TRUE(signalling.Commands.empty());
    EXPECT_TRUE(control.CanTakeClickToDial());
}

// Installed on the SIP interface, the control answers whether a request can be taken.
TEST_F(ClickToDialControlTest, TheInterfaceAsksTheControl) {
    CUASIPInterface sip(1);
    // InstallHandlers fills sip.CanClickToDial and RemoveHandlers empties it again, which the bool
    // tests on the std::function check.
    control.InstallHandlers(sip);
    ASSERT_TRUE(sip.CanClickToDial);
    EXPECT_TRUE(sip.CanClickToDial());
    ActiveCall();
    EXPECT_FALSE(sip.CanClickToDial());
    control.RemoveHandlers(sip);
    EXPECT_FALSE(sip.CanClickToDial);
}

}  // namespace
