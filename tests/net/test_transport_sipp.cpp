// The SIP stack over real UDP on loopback with SIPp as the peer (scenarios in
// tests/sip/scenarios): retransmission of a non-INVITE request until its answer, of a
// 200 to an INVITE until the ACK, requests dropped without an answer, and a digest
// answer the peer verifies. The clock runs on its own thread here; each wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "T_Crypt.h"
#include "TransportTestSupport.h"

extern char** environ;

namespace {

const std::filesystem::path kScenarios =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "sip" / "scenarios";

bool SippInstalled() {
    return std::system("sipp -v >/dev/null 2>&1") == 0 ||
           std::system("which sipp >/dev/null 2>&1") == 0;
}

// A free UDP port on 127.0.0.1 (free when asked; the peer binds it right after).
uint16_t FreePort() {
    TUdpPeer probe;
    return probe.Port();
}

// One SIPp run, stopped (and failed) if it takes longer than 20 seconds.
class TSipp {
public:
    explicit TSipp(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"sipp"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        for (const char* fixed : {"-m", "1", "-nostdin", "-timeout", "20", "-timeout_error"})
            all.push_back(fixed);
        std::vector<char*> argv;
        for (auto& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, FDir.Path().c_str());
        if (posix_spawnp(&FPid, "sipp", &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TSipp() {
        if (FPid > 0 && !FDone) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // SIPp's exit code, or -1 when it did not end in time.
    int Wait() {
        if (FPid <= 0) return -1;
        for (int i = 0; i < 2500; ++i) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FDone = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    TTempDir FDir;  // SIPp's working folder (it may write files there)
    pid_t FPid = -1;
    bool FDone = false;
};

// Waits (at most 10 s) for `condition`, checked under the system lock.
bool WaitFor(TTransportFactory& factory, const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard guard(factory.GetSystemLock());
            if (condition()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class TransportSippTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SippInstalled()) GTEST_SKIP() << "sipp is not installed";
        transport = factory.MakeTransport();
        ASSERT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_OK);
        ASSERT_TRUE(transport->Start());
        port = std::to_string(transport->GetBoundPort());
    }
    std::string Scenario(const char* name) const { return (kScenarios / name).string(); }
    // A session this side starts toward the peer on `peerPort`.
    TTestSipSession* Connect(uint8_t method, uint16_t peerPort, const std::string& user,
                             const std::string& ha1) {
        std::lock_guard guard(factory.GetSystemLock());
        auto* session = dynamic_cast<TTestSipSession*>(factory.Sip->GetSession(2, nullptr));
        if (!session) return nullptr;
        session->SetSessionMethod(method);
        CSystemMessage params;
        params.SetParam("remote_ip", "127.0.0.1");
        params.SetParam("remote_port", std::to_string(peerPort));
        params.SetParam("from", "100@127.0.0.1");
        params.SetParam("to", "100@127.0.0.1");
        params.SetParam("contact", "100@127.0.0.1:" + port);
        return session->Connect(&params, user, ha1) ? session : nullptr;
    }

    TTransportFactory factory{1, true};
    TLoopbackTransport* transport = nullptr;
    std::string port;
};

TEST_F(TransportSippTest, NonInviteRequestIsRetransmittedUntilAnswered) {
    const uint16_t peerPort = FreePort();
    TSipp sipp({"-sf", Scenario("uas_message_retransmit.xml"), "-i", "127.0.0.1", "-p",
                std::to_string(peerPort)});
    // Give SIPp a moment to bind: the first transmission is retransmitted anyway.
    TTestSipSession* session = Connect(METHOD_MESSAGE, peerPort, "", "");
    ASSERT_TRUE(session);
    EXPECT_TRUE(WaitFor(factory, [&] { return session->GetStatus() == SS_CLIENT_CONNECTED; }));
    EXPECT_EQ(sipp.Wait(), 0);
    EXPECT_GE(transport->GetPacketsSent(), 2u) << "sent at 200 ms and again at 600 ms";
}

TEST_F(TransportSippTest, InviteServerRetransmitsItsOkUntilTheAck) {
    TSipp sipp(
        {"127.0.0.1:" + port, "-sf", Scenario("uac_invite_ok_until_ack.xml"), "-i", "127.0.0.1"});
    EXPECT_EQ(sipp.Wait(), 0);
    std::lock_guard guard(factory.GetSystemLock());
    // 100, 200, at least two retransmissions of the 200 (200 ms and 600 ms), 200 to BYE.
    EXPECT_GE(transport->GetPacketsSent(), 5u);
    EXPECT_TRUE(factory.HasLog("\"ProcessRequest\" -> Status completed ----> confirmed"));
    CSession* session = factory.Sip->GetSessionAt(1, 0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
}

TEST_F(TransportSippTest, OptionsAndUnknownByeGetNoAnswer) {
    TSipp sipp({"127.0.0.1:" + port, "-sf", Scenario("uac_dropped_requests.xml"), "-i", "127.0.0.1",
                "-nr"});
    EXPECT_EQ(sipp.Wait(), 0);
    std::lock_guard guard(factory.GetSystemLock());
    EXPECT_EQ(transport->GetPacketsReceived(), 2u);
    EXPECT_EQ(transport->GetPacketsSent(), 0u);
    EXPECT_TRUE(factory.HasLog("OPTIONS method not supported, request dropped"));
    EXPECT_TRUE(factory.HasLog(
        "\"ReceiveProtocolMessage\" -> ProcessProtocolMessage failed: invalid request type BYE"));
}

TEST_F(TransportSippTest, ChallengeIsAnsweredWithADigestThePeerAccepts) {
    const uint16_t peerPort = FreePort();
    TSipp sipp({"-sf", Scenario("uas_register_digest.xml"), "-i", "127.0.0.1", "-p",
                std::to_string(peerPort)});
    const std::string ha1 = TCrypt(CRYPT_MODE_MD5, "", true).Digest("100:sonivert:secret");
    TTestSipSession* session = Connect(METHOD_REGISTER, peerPort, "100", ha1);
    ASSERT_TRUE(session);
    EXPECT_TRUE(WaitFor(factory, [&] { return session->GetStatus() == SS_CLIENT_CONNECTED; }));
    EXPECT_EQ(sipp.Wait(), 0);
}

}  // namespace
