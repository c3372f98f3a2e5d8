// Click-to-dial with `vidiv --headless` on the calls LAN (kamailio as PBX, baresip 205 as
// the number to call, sipp as the sender of the REFER): a REFER from the PBX's address
// with Refer-To <sip:205@PBX> is answered 202 and the program calls 205 through the PBX,
// once, although the REFER came twice; hostile Refer-To values are answered 488 and
// dial nothing; a REFER from another address of the LAN gets no answer and no call; and
// while the program is not logged in a REFER is answered 488. Which Refer-To values count
// as hostile, and the admission rule in detail, are pinned down by the unit tests. Needs
// root and sipp; skipped without them.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "T_CallLan.h"
#include "headless/T_HeadlessUa.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 20s;
const std::string kDialLine = std::string("Refer-To: <sip:205@") + TCallLan::kPbxAddress + ">";

class ClickToDialLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = TCallLan::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (!TCallLan::Output("command -v sipp >/dev/null 2>&1")) GTEST_SKIP() << "no sipp";
        std::string error;
        ASSERT_TRUE(FLan.Start(error)) << error;
        ASSERT_TRUE(FLan.StartPulse(error)) << error;
        FUa = std::make_unique<THeadlessUa>(FLan.Dir() + "/vidiv");
    }
    void TearDown() override { FUa.reset(); }

    void StartRegistered() {
        ASSERT_TRUE(FUa->Start());
        ASSERT_TRUE(FUa->WaitForMonitor("Login user 201 OK", kLimit)) << FUa->Text();
        ASSERT_NE(FLan.Kamcmd("ul.dump").value_or("").find("sip:201@" + UaTarget()),
                  std::string::npos)
            << "the program does not listen where the REFERs go: " << UaTarget();
    }
    // Where the program listens: the first socket it bound, its SIP socket.
    std::string UaTarget() const {
        const std::string bound = std::string("Bind udp socket to address ") + TCallLan::kUaAddress;
        const std::string text = FUa->LogText();
        const size_t at = text.find(bound);
        if (at == std::string::npos) return "";
        const size_t start = at + bound.size() - std::string(TCallLan::kUaAddress).size();
        return text.substr(start, text.find(' ', start) - start);
    }

    // sipp in NAME-`side` ("pbx" or "far", so sending from that side's address) runs
    // `scenario` once with `referToLine` as the request's Refer-To line; waits for its end.
    void SendRefer(const std::string& side, const std::string& scenario,
                   const std::string& referToLine, int seconds = 10) {
        const std::string address = side == "pbx" ? TCallLan::kPbxAddress : TCallLan::kFarAddress;
        const std::string name = "sipp_" + std::to_string(++FRuns);
        const auto sipp = FLan.SpawnIn(
            side,
            {"sipp", UaTarget(), "-sf", std::string(VIDIV_CTD_SCENARIO_DIR) + "/" + scenario, "-i",
             address, "-p", "5090", "-m", "1", "-nostdin", "-timeout", std::to_string(seconds),
             "-timeout_error", "-key", "refer_to_line", referToLine},
            FLan.Dir() + "/" + name + ".out");
        EXPECT_TRUE(sipp->WaitForExit(std::chrono::seconds(seconds + 10))) << name;
        FLastSipp = sipp->Text();
    }

    // Answers of the program to REFERs with status `status`, sent to `destination`.
    int ReferAnswers(const std::string& status, const std::string& destination) {
        EXPECT_TRUE(FLan.SyncCapture());
        int count = 0;
        for (const TSipMessage& message : FLan.SipMessages())
            count += message.Source == TCallLan::kUaAddress && message.Destination == destination &&
                             message.Status == status && message.CSeqMethod == "REFER"
                         ? 1
                         : 0;
        return count;
    }
    int InvitesSent() {
        EXPECT_TRUE(FLan.SyncCapture());
        int count = 0;
        for (const TSipMessage& message : FLan.SipMessages())
            count += message.Source == TCallLan::kUaAddress && message.Method == "INVITE" ? 1 : 0;
        return count;
    }
    // The program's log lines about REFERs and click-to-dial, for failure messages.
    std::string ReferLog() const {
        std::istringstream lines(FUa->LogText());
        std::string found;
        for (std::string line; std::getline(lines, line);)
            if (line.find("REFER") != std::string::npos ||
                line.find("lick to dial") != std::string::npos ||
                line.find("CTD") != std::string::npos)
                found += line + "\n";
        return found + "last sipp run:\n" + FLastSipp;
    }
    int DialEvents() const { return FUa->MonitorCount("Click to dial event - Number to call 205"); }

    TCallLan FLan;
    std::unique_ptr<THeadlessUa> FUa;
    int FRuns = 0;
    std::string FLastSipp;  // the output of the last sipp run
};

TEST_F(ClickToDialLanTest, ReferFromThePbxCalls205OnceThroughThePbx) {
    std::string error;
    TBaresip* far = FLan.StartBaresip("205", "far", 700, "PCMU", error);
    ASSERT_NE(far, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(StartRegistered());

    SendRefer("pbx", "sipp_refer_accepted.xml", kDialLine);
    EXPECT_GE(ReferAnswers("202", TCallLan::kPbxAddress), 2) << ReferLog();
    ASSERT_TRUE(WaitUntil([&] { return far->Established() == 1; }, kLimit))
        << FUa->Text() << far->Log();
    EXPECT_TRUE(FUa->WaitForMonitor("Call accepted", kLimit)) << FUa->Text();
    // The INVITE went to the PBX, which relayed it to 205.
    ASSERT_TRUE(FLan.SyncCapture());
    bool viaPbx = false;
    for (const TSipMessage& message : FLan.SipMessages())
        viaPbx |= message.Source == std::string(TCallLan::kUaAddress) &&
                  message.Destination == std::string(TCallLan::kPbxAddress) &&
                  message.Method == "INVITE";
    EXPECT_TRUE(viaPbx);

    ASSERT_EQ(FUa->Send("HANGUP"), 0);
    EXPECT_TRUE(FUa->WaitForMonitor("Call closed", kLimit)) << FUa->Text();
    // Dialled once for the REFER and its copy.
    EXPECT_EQ(DialEvents(), 1) << FUa->Text();
    EXPECT_EQ(FUa->MonitorCount("Calling 205...."), 1) << FUa->Text();
    EXPECT_EQ(far->Established(), 1);
    ASSERT_EQ(FUa->Send("CLOSE"), 0);
    EXPECT_TRUE(FUa->Process().WaitForExit(10s)) << FUa->Text();
}

TEST_F(ClickToDialLanTest, HostileOrForeignRefersNeverDial) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    const std::string pbx = TCallLan::kPbxAddress;
    const std::vector<std::pair<const char*, std::string>> hostile = {
        {"missing", "X-Refer: none"},
        {"no user", "Refer-To: <sip:" + pbx + ">"},
        {"tel", "Refer-To: <tel:205>"},
        {"control character",
         "Refer-To: <sip:20\x01"
         "5@" +
             pbx + ">"},
        {"escaped line break", "Refer-To: <sip:205%0D%0AVia:x@" + pbx + ">"},
        {"200 characters", "Refer-To: <sip:" + std::string(200, '5') + "@" + pbx + ">"},
        {"method BYE", "Refer-To: <sip:205@" + pbx + ";method=BYE>"},
    };
    int refused = 0;
    for (const auto& [name, line] : hostile) {
        SendRefer("pbx", "sipp_refer_refused.xml", line);
        EXPECT_GE(ReferAnswers("488", TCallLan::kPbxAddress), ++refused) << name << "\n"
                                                                         << ReferLog();
    }

    // From another address of the LAN: no answer at all.
    SendRefer("far", "sipp_refer_refused.xml", kDialLine, 4);
    EXPECT_EQ(ReferAnswers("100", TCallLan::kFarAddress), 0);
    EXPECT_EQ(ReferAnswers("202", TCallLan::kFarAddress), 0);
    EXPECT_EQ(ReferAnswers("488", TCallLan::kFarAddress), 0);
    EXPECT_NE(FUa->LogText().find(std::string("REFER from ") + TCallLan::kFarAddress +
                                  " dropped: not from the registrar"),
              std::string::npos);

    EXPECT_EQ(ReferAnswers("202", TCallLan::kPbxAddress), 0);
    EXPECT_EQ(InvitesSent(), 0);
    EXPECT_EQ(FUa->MonitorCount("Calling 205...."), 0) << FUa->Text();
    ASSERT_EQ(FUa->Send("CLOSE"), 0);
    EXPECT_TRUE(FUa->Process().WaitForExit(10s)) << FUa->Text();
}

TEST_F(ClickToDialLanTest, ReferWhileNotLoggedInIsRefused) {
    // Nothing answers on this port of the PBX: the registration stays unanswered for
    // the length of its transaction (about 25 s) while the program runs unregistered.
    const std::string config = FLan.Dir() + "/vidiv/config/Sonivert/VIDIV_config.ini";
    std::string text;
    {
        std::ifstream in(config);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    const std::string port = "server_port=5060";
    ASSERT_NE(text.find(port), std::string::npos);
    text.replace(text.find(port), port.size(), "server_port=5061");
    std::ofstream(config) << text;
    ASSERT_TRUE(FUa->Start());
    ASSERT_TRUE(FUa->WaitForMonitor("Starting OK", kLimit)) << FUa->Text();

    SendRefer("pbx", "sipp_refer_refused.xml", kDialLine);
    EXPECT_GE(ReferAnswers("488", TCallLan::kPbxAddress), 1) << ReferLog();
    EXPECT_EQ(ReferAnswers("202", TCallLan::kPbxAddress), 0);
    EXPECT_EQ(FUa->MonitorCount("Login user 201 OK"), 0) << FUa->Text();
    EXPECT_EQ(DialEvents(), 0) << FUa->Text();
    EXPECT_EQ(InvitesSent(), 0);
}

}  // namespace
