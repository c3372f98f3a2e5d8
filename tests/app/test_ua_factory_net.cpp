// The user agent factory's socket and address services over a registry that reads the
// interface list the test gives, and a transport binding the test fakes: the choice of
// the local address to advertise, network availability, and sockets handed out, bound
// and taken back.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>

#include "C_DNSthread.h"
#include "C_NetworkInterface.h"
#include "C_UAFactory.h"
#include "C_UDPSocket.h"
#include "I_TransportBinding.h"
#include "support/TestSupport.h"

namespace {

// Fake transport binding. GetBinding reports whatever Address and Port the test sets, and
// GetDefaultAddress returns Default. Each case can therefore pick a bound address and a default
// address without any real socket.
class TFakeBinding : public ITransportBinding {
public:
    void GetBinding(std::string& address, uint16_t& port) override {
        address = Address;
        port = Port;
    }
    std::string GetDefaultAddress() override { return Default; }

    // The wildcard address leaves the factory to choose among the listed interfaces. A concrete
    // address is used as it is (see the "bound" cases).
    std::string Address = "0.0.0.0";
    // This port appears after the colon in every contact address the tests expect.
    uint16_t Port = 6002;
    std::string Default;
};

// Builds an entry named eth followed by the index, with the given address and mask length. Its
// last flag is false, where kLoopback sets it true.
TInterfaceAddress Up(const char* address, int32_t mask, uint32_t index) {
    return {"eth" + std::to_string(index), index, address, mask, true, true, false};
}

const TInterfaceAddress kLoopback = {"lo", 1, "127.0.0.1", 8, true, true, true};

// A factory whose registry lists `Addresses` and whose SIP transport is `Binding`.
class TNetFactory : public CUAFactory {
public:
    // Every factory in these tests runs on the manual clock from construction on.
    TNetFactory(const std::string& config, const std::string& state)
        : CUAFactory(nullptr, config, state, "/opt/vidiv/") {
        SetManualClock(true);
    }

    // The registry's lister copies this on each query, so changing it between calls changes the
    // answers (LocalAddressesAndNetworkAvailability relies on this).
    std::vector<TInterfaceAddress> Addresses;
    TFakeBinding Binding;
    // When false, GetTransportBinding returns null for every type, which leaves port 0 in contact
    // addresses.
    bool HasTransport = true;

protected:
    // The registry is built with a lister that copies Addresses and always reports success, so
    // every address choice depends only on the test's list.
    std::unique_ptr<CNetworkInterface> CreateNetworkInterface() override {
        return std::make_unique<CNetworkInterface>([this](std::vector<TInterfaceAddress>& list) {
            list = Addresses;
            return true;
        });
    }
    // Only type 1 gets the fake, and only while HasTransport is set. Any other type gets null, as
    // does type 1 once HasTransport is cleared.
    ITransportBinding* GetTransportBinding(int type) override {
        return HasTransport && type == 1 ? &Binding : nullptr;
    }
};

class UAFactoryNetTest : public ::testing::Test {
protected:
    TTempDir Config;
    TTempDir State;
};

}  // namespace

TEST_F(UAFactoryNetTest, ContactAddressTowardPrivateAndPublicRemotes) {
    TNetFactory factory(Config.Path(), State.Path());
    factory.Addresses = {Up("10.0.0.5", 8, 2), Up("192.168.1.7", 24, 3), kLoopback};
    // The remote lies in the second interface's /24 network, so that interface's address is chosen
    // and joined with the binding's port.
    EXPECT_EQ(factory.GetContactAddress(1, "192.168.1.20"), "192.168.1.7:6002");
    // No static public address configured: only the port.
    EXPECT_EQ(factory.GetContactAddress(1, "203.0.113.9"), ":6002");
    // A public remote with no configured public address gets an empty local address, matching the
    // bare ":6002" contact above.
    EXPECT_EQ(factory.GetLocalAddressFor("203.0.113.9"), "");
}

TEST_F(UAFactoryNetTest, ContactAddressUsesTheStaticPublicAddress) {
    WriteFile(Config.Path() + "VIDIV_config.ini",
              "[SystemSettings]\nstatic_public_ip_address=203.0.113.5\n");
    TNetFactory factory(Config.Path(), State.Path());
    factory.Addresses = {Up("192.168.1.7", 24, 2), kLoopback};
    // Once a static public address is configured, a public remote gets it both in the contact and
    // as the local address.
    EXPECT_EQ(factory.GetContactAddress(1, "8.8.8.8"), "203.0.113.5:6002");
    EXPECT_EQ(factory.GetLocalAddressFor("8.8.8.8"), "203.0.113.5");
}

TEST_F(UAFactoryNetTest, AddressChoicesTowardAPrivateRemote) {
    const std::vector<TInterfaceAddress> two = {Up("10.0.0.5", 8, 2), Up("192.168.1.7", 24, 3)};
    const struct {
        const char* Name;
        std::vector<TInterfaceAddress> Addresses;
        std::string Bound;
        std::string Default;
        std::string Remote;
        std::string Contact;
        std::string LocalFor;
    } cases[] = {
        {"no local address", {}, "0.0.0.0", "", "192.168.1.20", ":6002", ""},
        {"one local address",
         {Up("10.0.0.5", 8, 2)},
         "0.0.0.0",
         "",
         "192.168.1.20",
         "10.0.0.5:6002",
         "10.0.0.5"},
        {"bound to one address", two, "10.0.0.5", "", "192.168.1.20", "10.0.0.5:6002", "10.0.0.5"},
        {"longest prefix within the mask", two, "0.0.0.0", "", "10.20.30.40", "10.0.0.5:6002",
         "10.0.0.5"},
        {"none scores: the default address", two, "0.0.0.0", "192.168.1.7", "172.16.5.5",
         "192.168.1.7:6002", "10.0.0.5"},
        {"none scores, no default: the first", two, "0.0.0.0", "", "172.16.5.5", "10.0.0.5:6002",
         "10.0.0.5"},
    };
    // A fresh factory per case, so no registry or settings carry over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TNetFactory factory(Config.Path(), State.Path());
        factory.Addresses = c.Addresses;
        factory.Binding.Address = c.Bound;
        factory.Binding.Default = c.Default;
        // The contact is the chosen address plus ":6002", or just ":6002" when nothing is chosen.
        // The two answers part ways in the "default address" case: the default wins the contact,
        // but GetLocalAddressFor still gives the first interface.
        EXPECT_EQ(factory.GetContactAddress(1, c.Remote), c.Contact);
        EXPECT_EQ(factory.GetLocalAddressFor(c.Remote), c.LocalFor);
    }
}

TEST_F(UAFactoryNetTest, SipAndTransportLocalAddress) {
    const struct {
        const char* Name;
        std::vector<TInterfaceAddress> Addresses;
        std::string Bound;
        std::string Default;
        std::string Sip;
        std::string Transport;
    } cases[] = {
        {"none", {}, "0.0.0.0", "", "", ""},
        {"one", {Up("192.168.1.7", 24, 2)}, "0.0.0.0", "", "192.168.1.7", "192.168.1.7"},
        {"bound", {Up("192.168.1.7", 24, 2), kLoopback}, "127.0.0.1", "", "127.0.0.1", "127.0.0.1"},
        {"a public address first",
         {Up("192.168.1.7", 24, 2), Up("203.0.113.5", 24, 3), kLoopback},
         "0.0.0.0",
         "192.168.1.7",
         "203.0.113.5",
         "192.168.1.7"},
        // Loopback is not private, but it is not a public address either.
        {"private only, default set",
         {Up("192.168.1.7", 24, 2), Up("10.0.0.5", 8, 3), kLoopback},
         "0.0.0.0",
         "10.0.0.5",
         "10.0.0.5",
         "10.0.0.5"},
        {"private only, default not an address",
         {Up("192.168.1.7", 24, 2), Up("10.0.0.5", 8, 3), kLoopback},
         "0.0.0.0",
         "lan-host",
         "lan-host",
         "192.168.1.7"},
        {"private only, no default",
         {Up("192.168.1.7", 24, 2), kLoopback},
         "0.0.0.0",
         "",
         "192.168.1.7",
         "192.168.1.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TNetFactory factory(Config.Path(), State.Path());
        factory.Addresses = c.Addresses;
        factory.Binding.Address = c.Bound;
        factory.Binding.Default = c.Default;
        // The two methods differ when the default is not usable. The SIP address prefers a public
        // interface and then takes the default even when it is not an interface address
        // ("lan-host"). The transport address takes the default only if it is listed, and
        // otherwise the first interface. In the public case, for example, SIP gets the public
        // interface while transport gets the default.
        EXPECT_EQ(factory.GetSipLocalAddress(), c.Sip);
        EXPECT_EQ(factory.GetTransportLocalAddress(1), c.Transport);
    }
}

TEST_F(UAFactoryNetTest, WithoutATransportThereIsNoPortAndNoBinding) {
    TNetFactory factory(Config.Path(), State.Path());
    factory.HasTransport = false;
    factory.Addresses = {Up("10.0.0.5", 8, 2), Up("192.168.1.7", 24, 3)};
    // With no binding the port is 0, yet address choice still runs. The /24 interface matches the
    // remote, and the transport address falls back to the first interface.
    EXPECT_EQ(factory.GetContactAddress(5, "192.168.1.20"), "192.168.1.7:0");
    EXPECT_EQ(factory.GetTransportLocalAddress(5), "10.0.0.5");
}

TEST_F(UAFactoryNetTest, LocalAddressesAndNetworkAvailability) {
    TNetFactory factory(Config.Path(), State.Path());
    factory.Addresses = {kLoopback};
    // A list with only the loopback entry means no network.
    EXPECT_FALSE(factory.IsNetworkAvailable());
    factory.Addresses = {Up("192.168.1.7", 24, 2), kLoopback};
    EXPECT_TRUE(factory.IsNetworkAvailable());  // asks the interfaces again
    // The count includes the loopback entry.
    EXPECT_EQ(factory.GetLocalAddressCount(), 2);
    EXPECT_EQ(factory.GetLocalAddress(0), "192.168.1.7");
    EXPECT_EQ(factory.GetMaskLength(0), 24);
    // An index past the end gives an empty string rather than failing.
    EXPECT_EQ(factory.GetLocalAddress(2), "");
    // Only listed addresses count as local; a neighbour in the same /24 network does not.
    EXPECT_TRUE(factory.IsLocalAddress("127.0.0.1"));
    EXPECT_FALSE(factory.IsLocalAddress("192.168.1.8"));

    CNetworkInterface* registry = factory.GetNetworkInterface();
    ASSERT_NE(registry, nullptr);
    // Registry and resolver are each made once and handed out again on later calls.
    EXPECT_EQ(factory.GetNetworkInterface(), registry);
    CDNSthread* resolver = factory.GetDnsResolver();
    ASSERT_NE(resolver, nullptr);
    EXPECT_EQ(factory.GetDnsResolver(), resolver);
}

TEST_F(UAFactoryNetTest, SocketsAreBoundWithTheirHandlersAndTakenBack) {
    std::string logName;
    {
        TNetFactory factory(Config.Path(), State.Path());
        factory.Addresses = {kLoopback};
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<uint8_t> received;
        std::recursive_mutex rxLock;
        // The handler runs on another thread than the test, so it stores the bytes under `lock`
        // and wakes the wait further down.
        CUDPSocket* socket = factory.GetUdpSocket(
            "127.0.0.1", 0,
            [&](int32_t, const std::string&, int32_t length, const uint8_t* data, uint16_t) {
                std::lock_guard guard(lock);
                received.assign(data, data + length);
                arrived.notify_all();
            },
            {}, &rxLock);
        ASSERT_NE(socket, nullptr) << factory.GetLastError();
        // Socket ids count up from 0. The sender below gets 1 even though a failed request came in
        // between, so the failed attempt kept no id.
        EXPECT_EQ(socket->GetID(), 0);
        ASSERT_TRUE(socket->Start());
        const uint16_t port = socket->GetLocalPort();

        // A busy port: the error names the binding, and the slot goes back.
        EXPECT_EQ(factory.GetUdpSocket("127.0.0.1", port, {}, {}, {}), nullptr);
        const std::string endpoint = "127.0.0.1:" + std::to_string(port);
        // The error chains each layer's message down to the bind failure, ending with the errno
        // for an address already in use.
        EXPECT_EQ(factory.GetLastError(),
                  "Factory->GetUdpSocket " + endpoint +
                      " failure -> SetBinding failed -> \"Init\" -> bind of " + endpoint +
                      " failed! winsock error: " + std::to_string(EADDRINUSE));
        CUDPSocket* sender = factory.GetUdpSocket("127.0.0.1", 0, {}, {}, {});
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(sender->GetID(), 1);

        int32_t code = 0;
        const uint8_t bytes[] = {1, 2, 3};
        // SendTo returns the number of bytes sent, here all three.
        ASSERT_EQ(sender->SendTo("127.0.0.1", port, code, 3, bytes), 3);
        {
            std::unique_lock guard(lock);
            // Waits at most ten seconds for the handler to have stored all three bytes. The
            // predicate guards against spurious wakeups and against a notify that came before the
            // wait.
            ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10),
                                         [&] { return received.size() == 3; }));
        }
        EXPECT_TRUE(factory.ReleaseUdpSocket(socket));
        EXPECT_TRUE(factory.ReleaseUdpSocket(sender));
        // Releasing a null socket also reports true.
        EXPECT_TRUE(factory.ReleaseUdpSocket(nullptr));
        logName = factory.GetLogger()->GetFileName();
    }
    // The log is read after the factory is gone, so the registry's destruction line is present.
    // The binding and drop lines show the requested port 0, not the port the system assigned.
    const std::string log = ReadFile(logName);
    EXPECT_NE(log.find("|\"SetBinding\" -> Bind udp socket to address 127.0.0.1:0 OK\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("|\"DropUDPSocket\" -> Drop socket 127.0.0.1:0 OK\r\n"), std::string::npos);
    EXPECT_NE(log.find("|\"Init\" -> Win sock activation OK.\r\n"), std::string::npos);
    EXPECT_NE(log.find("|NetworkInterface destroyed\r\n"), std::string::npos);
}
