// The user agent factory's transports, protocol interfaces and transactions: which types
// exist, that each is created once and can be dropped and made again (also while a
// receive thread holding the system lock asks for it), the transaction
// class chosen for a request, the binding the SIP transport offers to the address
// choices, and the destruction lines. The address choices themselves are tested with a
// fake binding elsewhere.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "C_SIPClientTransaction.h"
#include "C_SIPInterface.h"
#include "C_SIPInviteClientTransaction.h"
#include "C_SIPInviteServerTransaction.h"
#include "C_SIPServerTransaction.h"
#include "C_TxtLogger.h"
#include "C_UAFactory.h"
#include "C_UASIPInterface.h"
#include "C_VevevaderVIDivTransport.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"

namespace {

// Whether the thread is asleep (blocked on a lock, here), as the kernel reports it.
bool IsAsleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

class UAFactorySipTest : public ::testing::Test {
protected:
    TTempDir Config;
    TTempDir State;
};

TEST_F(UAFactorySipTest, ProtocolInterfacesByType) {
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    factory.SetManualClock(true);
    EXPECT_EQ(factory.GetProtocolInterface(3), nullptr);
    EXPECT_EQ(factory.GetProtocolInterface(4), nullptr);
    EXPECT_EQ(factory.GetProtocolInterface(0), nullptr) << "not part of the user agent";
    CProtocolInterface* sip = factory.GetProtocolInterface(1);
    ASSERT_NE(sip, nullptr);
    EXPECT_EQ(factory.GetProtocolInterface(1), sip);
    EXPECT_EQ(sip->GetName(), "SipInterface");
    // The user agent's own interface: calls grow two slots at a time.
    EXPECT_NE(dynamic_cast<CUASIPInterface*>(sip), nullptr);
    EXPECT_EQ(sip->GetSessionListLength(1), 2);
    factory.FreeProtocolInterface(1);
    EXPECT_NE(factory.GetProtocolInterface(1), nullptr);
}

// A receive thread holds SystemLock around a datagram and asks for the SIP interface
// while another thread is creating it, whose creation needs SystemLock too.
TEST_F(UAFactorySipTest, InterfaceAskedForUnderTheSystemLockWhileAnotherThreadCreatesIt) {
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    factory.SetManualClock(true);
    std::atomic<pid_t> creatorId{0};
    std::atomic<bool> creatorReturned{false};
    CProtocolInterface* created = nullptr;
    CProtocolInterface* asked = nullptr;
    std::thread creator;
    auto receiving = std::async(std::launch::async, [&] {
        std::lock_guard receive(factory.GetSystemLock());
        creator = std::thread([&] {
            creatorId = static_cast<pid_t>(::syscall(SYS_gettid));
            created = factory.GetProtocolInterface(1);
            creatorReturned = true;
        });
        // Let the creator get as far as it can; it ends up waiting for a lock.
        while (creatorId == 0 || (!IsAsleep(creatorId) && !creatorReturned))
            std::this_thread::yield();
        asked = factory.GetProtocolInterface(1);
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (receiving.wait_until(bound) != std::future_status::ready || !creatorReturned) {
        if (std::chrono::steady_clock::now() < bound) {
            std::this_thread::yield();
            continue;
        }
        // Both threads are stuck for good: nothing can be cleaned up.
        std::fprintf(stderr, "deadlock between the creating and the receiving thread\n");
        std::abort();
    }
    creator.join();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(created, asked);
    EXPECT_EQ(asked->GetSessionListLength(1), 2) << "made whole before it was handed out";
}

TEST_F(UAFactorySipTest, TransactionClassFollowsMethodAndDirection) {
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    factory.SetManualClock(true);
    CSipMessage invite;
    invite.MessageType = 1;
    invite.Method = METHOD_INVITE;
    invite.SetHeader(HDR_VIA, "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKf1");
    CSipMessage bye;
    bye.MessageType = 1;
    bye.Method = METHOD_BYE;
    bye.SetHeader(HDR_VIA, "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKf2");
    struct TCase {
        CSipMessage* Request;
        uint8_t Protocol, Direction;
        const char* Expected;  // nullptr: nothing
    };
    const std::vector<TCase> cases = {
        {&invite, 1, 1, "CSIPInviteServerTransaction"},
        {&invite, 1, 0, "CSIPInviteClientTransaction"},
        {&bye, 1, 1, "CSIPServerTransaction"},
        {&bye, 1, 0, "CSIPClientTransaction"},
        {&invite, 1, 2, nullptr},
        {&invite, 0, 1, nullptr},
        {&invite, 5, 1, nullptr},
    };
    for (const TCase& c : cases) {
        std::unique_ptr<CTransaction> transaction(
            factory.CreateTransaction(0, c.Protocol, c.Request, c.Direction));
        const std::string label = std::to_string(c.Request->Method) + "/" +
                                  std::to_string(c.Protocol) + "/" + std::to_string(c.Direction);
        if (!c.Expected) {
            EXPECT_EQ(transaction, nullptr) << label;
            continue;
        }
        ASSERT_NE(transaction, nullptr) << label;
        const std::string expected = c.Expected;
        CTransaction* t = transaction.get();
        const bool matches =
            (expected == "CSIPInviteServerTransaction" &&
             dynamic_cast<CSIPInviteServerTransaction*>(t)) ||
            (expected == "CSIPInviteClientTransaction" &&
             dynamic_cast<CSIPInviteClientTransaction*>(t)) ||
            (expected == "CSIPServerTransaction" && dynamic_cast<CSIPServerTransaction*>(t)) ||
            (expected == "CSIPClientTransaction" && dynamic_cast<CSIPClientTransaction*>(t));
        EXPECT_TRUE(matches) << label << " " << expected;
    }
}

TEST_F(UAFactorySipTest, SipTransportIsCreatedOnceBindsAnEvenPortAndCanBeRebuilt) {
    // The transport binds to its own best local address, so it runs on a LAN of the
    // test's own: a namespace with one address and a default route.
    TTestNamespace ns;
    VIDIV_REQUIRE_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    ASSERT_TRUE(ns.AddVethPair());
    ASSERT_TRUE(ns.Ip("addr add 10.77.3.5/24 dev va"));
    ASSERT_TRUE(ns.Ip("route add default via 10.77.3.1 dev va"));
    std::string logName;
    ns.Run([&] {
        CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
        factory.SetManualClock(true);
        logName = factory.GetLogger()->GetFileName();
        EXPECT_EQ(factory.GetTransport(5), nullptr);
        CTransport* transport = factory.GetTransport(1);
        ASSERT_NE(transport, nullptr);
        EXPECT_TRUE(dynamic_cast<CVevevaderVIDivTransport*>(transport));
        EXPECT_EQ(factory.GetTransport(1), transport);
        ASSERT_TRUE(factory.IsNetworkAvailable());
        ASSERT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_OK);
        std::string text;
        transport->GetAddressText(text);
        EXPECT_EQ(text.substr(0, text.find(':')), "10.77.3.5");
        const uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(text.find(':') + 1)));
        EXPECT_GE(port, 6000);
        EXPECT_LE(port, 6998);
        EXPECT_EQ(port % 2, 0);
        // The address choices read the transport's binding.
        EXPECT_EQ(factory.GetContactAddress(1, "203.0.113.9"), ":" + std::to_string(port));
        EXPECT_EQ(factory.GetContactAddress(1, "10.77.3.20"), "10.77.3.5:" + std::to_string(port));
        factory.StopTransport(1);
        EXPECT_EQ(factory.GetContactAddress(1, "203.0.113.9"), ":0") << "no transport any more";
        EXPECT_NE(factory.GetTransport(1), nullptr);
        ASSERT_NE(factory.GetProtocolInterface(1), nullptr);
    });
    const std::string log = ReadFile(logName);
    const size_t transport = log.find("Transport[SIP] destroyed");
    const size_t interface = log.find("ProtocolInterface[SIP] destroyed");
    EXPECT_NE(transport, std::string::npos);
    EXPECT_NE(interface, std::string::npos);
    EXPECT_LT(transport, interface);
}

}  // namespace
