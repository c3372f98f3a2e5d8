// The user agent's SIP interface against a sipp registrar on 127.0.0.1: what the login
// does when a registrar challenges the credentials it was given. The interface's own
// behaviour on test sessions is pinned down by test_ua_sip_interface.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "C_SIPRegisterSession.h"
#include "C_SystemMessage.h"
#include "C_UASIPInterface.h"
#include "e2e/registration/T_ChildProcess.h"
#include "net/TransportTestSupport.h"
#include "sip/SipTestSupport.h"

namespace {

// The user agent's interface and a real transport on 127.0.0.1, with the system clock
// and the tick count moved by the test.
class TRegistrarSippFactory : public TTransportFactory {
public:
    TRegistrarSippFactory() : TTransportFactory(1, false) {
        Ua = std::make_unique<CUASIPInterface>(NewId());
        AttachLogger(Ua.get());
        Ua->InitSessionLists();
        Ua->Start();
    }
    ~TRegistrarSippFactory() override {
        Transport.reset();
        Ua.reset();
    }
    CProtocolInterface* GetProtocolInterface(int type) override {
        return type == 1 ? Ua.get() : nullptr;
    }
    // `milliseconds` of time, 20 ms per system clock tick.
    void Run(TManualTime& time, int milliseconds) {
        for (int done = 0; done < milliseconds; done += 20) {
            time.Source.Advance(20);
            Tick();
        }
    }

    std::unique_ptr<CUASIPInterface> Ua;
};

// A sipp registrar that challenges every REGISTER again, as a registrar does with a
// wrong password: the login sends one authenticated REGISTER and, challenged again,
// ends with reason 6 (authentication failed) instead of sending the refused
// credentials again and again until the 300 s time-out.
TEST(UASipInterfaceSipp, ChallengedCredentialsEndTheLogin) {
    if (std::system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sipp";
    TManualTime time;
    TRegistrarSippFactory factory;
    TLoopbackTransport* transport = factory.MakeTransport();
    ASSERT_TRUE(transport->Start());
    const uint16_t sippPort = [] {
        TUdpPeer probe;
        return probe.Port();
    }();
    TTempDir folder;
    const std::string scenario = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                                  "e2e" / "registration" / "sipp_registrar_challenges.xml")
                                     .string();
    TChildProcess sipp({"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(sippPort),
                        "-m", "1", "-nostdin", "-timeout", "60"},
                       folder.Path() + "sipp.out");
    ASSERT_TRUE(sipp.Started());
    const std::string listening =
        "ss -Hlun 'sport = :" + std::to_string(sippPort) + "' | grep -q .";
    ASSERT_TRUE(
        WaitUntil([&] { return std::system(listening.c_str()) == 0; }, std::chrono::seconds(10)));

    std::vector<uint8_t> rejected;
    CSession* session = nullptr;
    {
        std::lock_guard guard(factory.GetSystemLock());
        session = factory.Ua->GetSession(2, nullptr);
        ASSERT_NE(session, nullptr);
        session->OnClientRejected = [&](CSession*, int32_t reason, CSystemMessage*) {
            rejected.push_back(static_cast<uint8_t>(reason));
        };
        CSystemMessage params;
        params.SetParam("remote_ip", "127.0.0.1");
        params.SetParamInt("remote_port", sippPort);
        params.SetParam("from", "201@127.0.0.1");
        params.SetParam("to", "201@127.0.0.1");
        params.SetParam("contact", "201@127.0.0.1:" + std::to_string(transport->GetBoundPort()));
        params.SetParamInt("expires", 60);
        ASSERT_TRUE(session->Connect(&params, "201", "ha1"));
    }
    auto answered = [&] {
        std::lock_guard guard(factory.GetSystemLock());
        return transport->GetPacketsReceived() >= transport->GetPacketsSent();
    };
    // Time moves one transaction tick at a time and waits for the network in between, so
    // that every REGISTER is answered before the next tick.
    int elapsed = 0;
    for (; elapsed < 20000; elapsed += 200) {
        {
            std::lock_guard guard(factory.GetSystemLock());
            if (!rejected.empty()) break;
        }
        factory.Run(time, 200);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!answered() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(answered()) << "no challenge after " << elapsed << " ms: " << sipp.Text();
    }
    // Long enough for any further REGISTER to have gone out.
    factory.Run(time, 10000);
    std::lock_guard guard(factory.GetSystemLock());
    EXPECT_EQ(rejected, std::vector<uint8_t>{OUTCOME_AUTHENTICATION_FAILED});
    EXPECT_LE(elapsed, 1000);
    // The first REGISTER and one authenticated REGISTER, both challenged.
    EXPECT_EQ(transport->GetPacketsSent(), 2U);
    EXPECT_EQ(transport->GetPacketsReceived(), 2U);
}

}  // namespace
