// `vidiv --headless` with a configuration file on the calls LAN (kamailio as PBX, baresip
// 202 as the far end, PulseAudio for the sound devices): the start-up ladder's monitor
// lines and the registration, an incoming call that rings (180) and is answered with the
// mailslot command "ACCEPT", a call placed with "DIAL 202", "CLOSE" unregistering and
// ending the program within 3 s, a move of the user agent's address re-registered with
// the new contact within 10 s, and a start with the link down ("Network not yet
// available") that recovers when the link returns and still ends on SIGTERM. The sound of
// calls, the SIP details of each call flow and the process's other ways out are left to
// the call tests and to test_headless_e2e. Needs root; skipped without it.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "T_CallLan.h"
#include "headless/T_HeadlessUa.h"

using namespace std::chrono_literals;

namespace {

// Generous for a busy machine; the limits the program promises are checked apart.
constexpr auto kLimit = 20s;

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

class HeadlessLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = TCallLan::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(FLan.Start(error)) << error;
        ASSERT_TRUE(FLan.StartPulse(error)) << error;
        FUa = std::make_unique<THeadlessUa>(FLan.Dir() + "/vidiv");
    }
    void TearDown() override { FUa.reset(); }

    // Starts the program and waits for its registration.
    void StartRegistered() {
        ASSERT_TRUE(FUa->Start());
        ASSERT_TRUE(FUa->WaitForMonitor("Login user 201 OK", kLimit)) << FUa->Text();
    }

    // The registrar's table.
    std::string Contacts() const { return FLan.Kamcmd("ul.dump").value_or(""); }
    bool HasContact(const std::string& address) const {
        return Contacts().find("sip:201@" + address + ":") != std::string::npos;
    }

    // Messages of the capture matching `status` (or a method when it is not a number) sent
    // from `source`.
    int CountSip(const std::string& source, const std::string& what) {
        if (!FLan.SyncCapture()) return -1;
        int count = 0;
        for (const TSipMessage& message : FLan.SipMessages())
            if (message.Source == source && (message.Status == what || message.Method == what))
                ++count;
        return count;
    }

    TCallLan FLan;
    std::unique_ptr<THeadlessUa> FUa;
};

TEST_F(HeadlessLanTest, StartsRegistersAndCloseUnregistersWithin3s) {
    const auto started = std::chrono::steady_clock::now();
    StartRegistered();
    std::printf("start to registered: %lld ms\n", MillisecondsSince(started));

    // The ladder, in order.
    const std::vector<std::string> ladder = {"Init HW ...",     "Generic Audio device detected",
                                             "Init HW OK",      "Init Account ...",
                                             "Init Account OK", "Starting...",
                                             "Starting OK",     "Login user 201 OK"};
    const std::vector<std::string> lines = FUa->MonitorLines();
    auto at = lines.begin();
    for (const std::string& step : ladder) {
        at = std::find(at, lines.end(), step);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << step << "\n" << FUa->Text();
    }
    EXPECT_EQ(lines.front().rfind("UA version v", 0), 0u) << lines.front();
    EXPECT_TRUE(HasContact(TCallLan::kUaAddress)) << Contacts();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(FUa->Send("CLOSE"), 0);
    ASSERT_TRUE(FUa->Process().WaitForExit(10s)) << FUa->Text();
    const long long took = MillisecondsSince(sent);
    std::printf("CLOSE to exit: %lld ms\n", took);
    EXPECT_LT(took, 3000);
    // Unregistered before it ended: the registrar saved the removal (and answered it 200).
    EXPECT_FALSE(HasContact(TCallLan::kUaAddress)) << Contacts();
    EXPECT_NE(FLan.KamailioLog().find("REGISTER 201 contact *"), std::string::npos)
        << FLan.KamailioLog();
    EXPECT_GE(CountSip(TCallLan::kPbxAddress, "200"), 2);
}

TEST_F(HeadlessLanTest, IncomingCallRingsAndIsAcceptedAndDialPlacesACall) {
    std::string error;
    TBaresip* far = FLan.StartFarEnd("PCMU", 700, error);
    ASSERT_NE(far, nullptr) << error;
    StartRegistered();

    // Incoming: rings with 180, answered by the mailslot command.
    ASSERT_TRUE(FLan.FarEndDial("201"));
    ASSERT_TRUE(FUa->WaitForMonitor("Ringing", kLimit)) << FUa->Text();
    EXPECT_GE(CountSip(TCallLan::kUaAddress, "180"), 1);
    EXPECT_EQ(far->Established(), 0) << "not answered before ACCEPT";
    ASSERT_EQ(FUa->Send("ACCEPT"), 0);
    ASSERT_TRUE(WaitUntil([&] { return far->Established() == 1; }, kLimit))
        << FUa->Text() << far->Log();
    EXPECT_TRUE(FUa->WaitForMonitor("call accepted", kLimit)) << FUa->Text();
    // Our sound reaches the far end.
    EXPECT_TRUE(WaitUntil(
        [&] {
            FLan.SyncCapture();
            return FLan.RtpStream(TCallLan::kUaAddress, TCallLan::kFarAddress).has_value();
        },
        kLimit));
    ASSERT_TRUE(FLan.FarEndHangup());
    ASSERT_TRUE(FUa->WaitForMonitor("Call disconnected", kLimit)) << FUa->Text();

    // Outgoing, through the PBX's 407; baresip answers by itself.
    // baresip writes one of two lines for an ended call, depending on who ended it.
    const auto ended = [&] { return far->Closed() + far->Terminated(); };
    ASSERT_TRUE(WaitUntil([&] { return ended() >= 1; }, kLimit)) << far->Log();
    const int endedBefore = ended();
    ASSERT_EQ(FUa->Send("DIAL 202"), 0);
    ASSERT_TRUE(WaitUntil([&] { return far->Established() == 2; }, kLimit))
        << FUa->Text() << far->Log();
    EXPECT_TRUE(FUa->WaitForMonitor("Call accepted", kLimit)) << FUa->Text();
    ASSERT_EQ(FUa->Send("HANGUP"), 0);
    EXPECT_TRUE(WaitUntil([&] { return ended() > endedBefore; }, kLimit)) << far->Log();
    EXPECT_TRUE(FUa->WaitForMonitor("Call closed", kLimit)) << FUa->Text();

    ASSERT_EQ(FUa->Send("CLOSE"), 0);
    EXPECT_TRUE(FUa->Process().WaitForExit(10s)) << FUa->Text();
}

TEST_F(HeadlessLanTest, AddressChangeReRegistersWithTheNewContactWithin10s) {
    StartRegistered();
    constexpr const char* kNewAddress = "10.77.0.11";
    const auto moved = std::chrono::steady_clock::now();
    // Deleting the interface's primary address takes its secondaries with it: the old
    // one goes first, as on a renumbered network.
    ASSERT_TRUE(
        FLan.RunInUa("ip addr del 10.77.0.10/24 dev vd-ua && "
                     "ip addr add 10.77.0.11/24 dev vd-ua && "
                     "ip route replace default via 10.77.0.1"))
        << "address not moved";
    ASSERT_TRUE(WaitUntil([&] { return HasContact(kNewAddress); }, 10s))
        << Contacts() << FUa->Text();
    std::printf("address change to new registration: %lld ms\n", MillisecondsSince(moved));
    EXPECT_GE(FUa->MonitorCount(std::string("Local IP updated to ") + kNewAddress), 1)
        << FUa->Text();
}

TEST_F(HeadlessLanTest, LinkDownWaitsForTheNetworkAndRecoversOrEndsOnSigterm) {
    for (const bool recover : {false, true}) {
        SCOPED_TRACE(recover ? "link returns" : "SIGTERM while waiting");
        ASSERT_TRUE(FLan.RunInUa("ip link set vd-ua down"));
        ASSERT_TRUE(FUa->Start());
        ASSERT_TRUE(FUa->WaitForMonitor("Network not yet available. New attempt...", kLimit, 2))
            << FUa->Text();
        EXPECT_EQ(FUa->MonitorCount("Init HW OK"), 0);
        if (!recover) {
            const auto sent = std::chrono::steady_clock::now();
            FUa->Process().Signal(SIGTERM);
            ASSERT_TRUE(FUa->Process().WaitForExit(10s)) << FUa->Text();
            EXPECT_LT(MillisecondsSince(sent), 3000);
            EXPECT_NE(FUa->LogText().find("Shutting down on SIGTERM..."), std::string::npos);
            continue;
        }
        ASSERT_TRUE(FLan.RunInUa("ip link set vd-ua up && ip route replace default via 10.77.0.1"));
        ASSERT_TRUE(FUa->WaitForMonitor("Login user 201 OK", kLimit)) << FUa->Text();
        EXPECT_TRUE(WaitUntil([&] { return HasContact(TCallLan::kUaAddress); }, kLimit))
            << Contacts();
        ASSERT_EQ(FUa->Send("CLOSE"), 0);
        EXPECT_TRUE(FUa->Process().WaitForExit(10s)) << FUa->Text();
    }
}

}  // namespace
