// The registry of local addresses and sockets: slot reuse, the address lists built from
// the interfaces (from a given list, and from real kernel state inside a namespace the
// test makes), network availability and the log lines.
#include <sys/syscall.h>

#include <memory>

#include "C_CriticalSection.h"
#include "C_NetworkInterface.h"
#include "C_UDPSocket.h"
#include "NetTestSupport.h"

namespace {

// Builds one interface entry; running is kept only when the interface is up, so a down entry such
// as Entry("eth1", 4, ..., false, true) is never reported as running.
TInterfaceAddress Entry(const char* name, uint32_t index, const char* address, int32_t mask,
                        bool up, bool running, bool loopback = false) {
    return {name, index, address, mask, up, running && up, loopback};
}

// A registry reading the list the test holds.
class NetworkInterfaceTest : public ::testing::Test {
protected:
    // The reader lambda is called by the registry whenever it needs the interfaces; the observer
    // is added here so that every line logged from Init onwards reaches Log.
    NetworkInterfaceTest()
        : Registry(std::make_unique<CNetworkInterface>([this](std::vector<TInterfaceAddress>& l) {
              // Returning false stands for a failed read, and RefreshAddresses must then keep the
              // list it already had.
              if (Unreadable) return false;
              // Copies the fixture's current list on every call, so a test that changes Addresses
              // changes what the next read returns.
              l = Addresses;
              return true;
          })) {
        Registry->AddObserver(&Log);
    }

    // Four interfaces, one for each case that the filters tell apart: loopback, operational, up
    // without carrier, and down.
    std::vector<TInterfaceAddress> Addresses = {
        Entry("lo", 1, "127.0.0.1", 8, true, true, true),
        Entry("eth0", 2, "192.168.1.7", 24, true, true),
        Entry("wlan0", 3, "10.0.0.5", 16, true, false),    // up, no carrier
        Entry("eth1", 4, "172.16.0.2", 16, false, false),  // down
    };
    bool Unreadable = false;
    TLogCollector Log;
    // Declared last, so it is destroyed first, while Log still exists to receive the "Free" lines
    // logged from its destructor.
    std::unique_ptr<CNetworkInterface> Registry;
};

using TList = std::vector<CNetworkInterface::TLocalAddress>;

// Compares address and mask length pair by pair in order, so the expected lists also check
// ordering, such as loopback coming last.
bool Same(const TList& a, const TList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].Address != b[i].Address || a[i].MaskLength != b[i].MaskLength) return false;
    return true;
}

}  // namespace

TEST_F(NetworkInterfaceTest, AddressListsFollowTheInterfaces) {
    EXPECT_EQ(Registry->GetName(), "NET_INTERFACE");
    // Init performs the first read of the list; the getters below answer from that read.
    ASSERT_TRUE(Registry->Init());
    // Interfaces that are up, loopback last; masks known for operational ones only.
    EXPECT_TRUE(Same(Registry->GetLocalAddresses(),
                     {{"192.168.1.7", 24}, {"10.0.0.5", 0}, {"127.0.0.1", 8}}));
    // Adapter addresses keep list order and only the operational interfaces: lo and eth0 remain,
    // wlan0 (no carrier) and eth1 (down) are left out.
    EXPECT_TRUE(Same(Registry->GetAdapterAddresses(), {{"127.0.0.1", 8}, {"192.168.1.7", 24}}));
    // Three addresses: eth0, wlan0 and lo; eth1 is down and is not counted.
    EXPECT_EQ(Registry->GetLocalAddressCount(), 3);
    EXPECT_EQ(Registry->GetLocalAddress(0), "192.168.1.7");
    EXPECT_EQ(Registry->GetMaskLength(0), 24);
    // Index 3 is one past the end and -1 is below the start; both give an empty string, and a bad
    // index gives mask 0.
    EXPECT_EQ(Registry->GetLocalAddress(3), "");
    EXPECT_EQ(Registry->GetLocalAddress(-1), "");
    EXPECT_EQ(Registry->GetMaskLength(3), 0);
    EXPECT_TRUE(Registry->IsLocalAddress("10.0.0.5"));
    EXPECT_FALSE(Registry->IsLocalAddress("172.16.0.2"));
    EXPECT_FALSE(Registry->GetHostName().empty());

    EXPECT_TRUE(Log.Has("\"Init\" -> Win sock activation OK."));
    EXPECT_TRUE(Log.Has("\"Init\" -> ip interface successfully created!"));
    EXPECT_TRUE(Log.Has("\"Init\" -> local ip address #1: 192.168.1.7"));
    EXPECT_TRUE(Log.Has("\"Init\" -> local ip address #1: 192.168.1.7 with mask size: 24"));
    EXPECT_TRUE(Log.Has("\"Init\" -> local ip address #2: 10.0.0.5"));
    // wlan0's mask is unknown, so its log line has no "with mask size" suffix at all rather than
    // printing 0.
    EXPECT_EQ(Log.CountPrefix("\"Init\" -> local ip address #2: 10.0.0.5 with"), 0);
    EXPECT_TRUE(Log.Has("\"Init\" -> local ip address #3: 127.0.0.1 with mask size: 8"));

    // A list that cannot be read leaves the old one in place.
    Unreadable = true;
    // With the reader failing, the refresh reports false and the three addresses from Init remain.
    EXPECT_FALSE(Registry->RefreshAddresses());
    EXPECT_EQ(Registry->GetLocalAddressCount(), 3);
}

TEST_F(NetworkInterfaceTest, NetworkIsAvailableWithANonLoopbackAddress) {
    // Before Init the registry reports no network, whatever the interfaces are.
    EXPECT_FALSE(Registry->IsNetworkAvailable());  // not initialised
    ASSERT_TRUE(Registry->Init());
    // The network counts as available only with a non-loopback address on an interface that is up;
    // a missing carrier does not matter.
    const struct {
        const char* Name;
        std::vector<TInterfaceAddress> Addresses;
        bool Available;
    } cases[] = {
        {"nothing", {}, false},
        {"loopback only", {Entry("lo", 1, "127.0.0.1", 8, true, true, true)}, false},
        {"two loopback addresses",
         {Entry("lo", 1, "127.0.0.1", 8, true, true, true),
          Entry("lo", 1, "127.0.1.1", 8, true, true, true)},
         false},
        {"interface down", {Entry("eth0", 2, "192.168.1.7", 24, false, false)}, false},
        {"no carrier", {Entry("eth0", 2, "192.168.1.7", 24, true, false)}, true},
        {"lan", Addresses, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Addresses = c.Addresses;
        // Every question reads the interfaces again.
        EXPECT_EQ(Registry->IsNetworkAvailable(), c.Available);
    }
}

// A socket requested before Init gives nullptr, and the reason is both logged and kept as the last
// error.
TEST_F(NetworkInterfaceTest, NoSocketBeforeInit) {
    EXPECT_EQ(Registry->GetUdpSocket("127.0.0.1", 0, {}), nullptr);
    EXPECT_TRUE(Log.Has("\"GetUdpSocket\" -> failure: win sock not yet activated!"));
    EXPECT_EQ(Registry->GetLastError(), "failure: win sock not yet activated!");
}

TEST_F(NetworkInterfaceTest, SlotsAreReusedAfterADrop) {
    ASSERT_TRUE(Registry->Init());
    CUDPSocket* first = Registry->GetUdpSocket("127.0.0.1", 0, {});
    CUDPSocket* second = Registry->GetUdpSocket("127.0.0.1", 0, {});
    ASSERT_TRUE(first && second);
    // Socket ids follow the slot index, starting at 0.
    EXPECT_EQ(first->GetID(), 0);
    EXPECT_EQ(second->GetID(), 1);
    EXPECT_TRUE(
        Log.Has("\"GetUDPSocket\" -> Getting socket for binding 127.0.0.1:0 - udp "
                "socket array length: 1"));
    // The array starts with one slot, so the second request grows it from 1 to 2.
    EXPECT_TRUE(Log.Has("\"GetUdpSocket\" -> UDP socket array increasing -> current length: 1"));
    EXPECT_TRUE(Log.Has("\"GetUdpSocket\" -> New UDP socket array length: 2"));
    // The first socket is bound and started, so the drop must also deal with a running socket.
    ASSERT_TRUE(first->SetBinding("127.0.0.1", 0));
    ASSERT_TRUE(first->Start());

    // Dropping frees slot 0; the next request reuses it instead of adding a slot, so the count
    // stays 2.
    EXPECT_TRUE(Registry->DropUDPSocket(first));
    EXPECT_TRUE(Log.Has("\"DropUDPSocket\" -> Drop socket 127.0.0.1:0 OK"));
    CUDPSocket* reused = Registry->GetUdpSocket("127.0.0.1", 0, {});
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->GetID(), 0);
    EXPECT_EQ(Registry->GetSocketCount(), 2);
    EXPECT_TRUE(Log.Has("\"GetUdpSocket\" -> GetUdpSocket -> available socket id: 0"));

    // A socket that the registry never handed out, and never bound, so the failure line shows an
    // empty binding ":0".
    CUDPSocket stranger(5, {});
    EXPECT_FALSE(Registry->DropUDPSocket(&stranger));
    EXPECT_TRUE(Log.Has("\"DropUDPSocket\" -> Drop socket: :0 failure: socket not found."));

    // Destroying the registry while slots 0 and 1 are still occupied logs one warning per slot
    // before the final destroyed line.
    Registry.reset();
    EXPECT_TRUE(Log.Has("\"Free\" -> warning: udp socket #0 not yet destroyed!"));
    EXPECT_TRUE(Log.Has("\"Free\" -> warning: udp socket #1 not yet destroyed!"));
    EXPECT_TRUE(Log.Has("\"Free\" -> ip interface successfully destroyed!"));
}

// A call drops its media sockets while holding its media lock, and media may be waiting
// for that lock in the socket's thread: the drop must not wait for that thread.
TEST_F(NetworkInterfaceTest, DropUnderTheOwnersLockDoesNotWaitForTheThread) {
    ASSERT_TRUE(Registry->Init());
    CCriticalSection mediaLock(1, nullptr);
    CUDPSocket* socket = Registry->GetUdpSocket("127.0.0.1", 0, &mediaLock);
    ASSERT_NE(socket, nullptr);
    // The socket's own observer is needed for its destruction line checked at the end.
    socket->AddObserver(&Log);
    std::atomic<int> calls{0};
    socket->SetDatagramHandler(
        [&](int32_t, const std::string&, int32_t, const uint8_t*, uint16_t) { ++calls; });
    ASSERT_TRUE(socket->SetBinding("127.0.0.1", 0));
    ASSERT_TRUE(socket->Start());
    const uint16_t port = socket->GetLocalPort();
    // Waiting until the receive thread sits in recvmsg ensures the datagram is read by that
    // thread.
    ASSERT_TRUE(WaitUntilBlockedIn(socket->GetRxThreadID(), SYS_recvmsg));

    // The lock is taken before the datagram arrives, so the receive thread blocks on it (the futex
    // wait below) while handling the datagram.
    mediaLock.Acquire();
    {
        // The sender lives in an inner scope, so its socket is closed before the drop.
        CUDPSocket sender(9, {});
        ASSERT_TRUE(sender.SetBinding("127.0.0.1", 0));
        int32_t code = 0;
        const uint8_t byte = 1;
        ASSERT_EQ(sender.SendTo("127.0.0.1", port, code, 1, &byte), 1);
    }
    ASSERT_TRUE(WaitUntilBlockedIn(socket->GetRxThreadID(), SYS_futex));
    // The drop returns while the thread is still blocked on the lock held here; waiting to join
    // the thread would deadlock, because the lock is released only afterwards.
    EXPECT_TRUE(Registry->DropUDPSocket(socket));
    mediaLock.Release();
    Registry.reset();  // joins whatever was still finishing
    // Zero calls: once the socket is dropped, the datagram that was waiting for the lock never
    // reaches the handler.
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(Log.Has("\"Free\" -> udp socket (127.0.0.1:0) successfully destroyed!"));
}

TEST_F(NetworkInterfaceTest, StartStopAndCleanupLogLines) {
    // Cleanup before Init is logged as a failure, because nothing was activated.
    Registry->Cleanup();
    EXPECT_TRUE(Log.Has("\"Free\" -> win sock clean-up failed! not previously activated."));
    ASSERT_TRUE(Registry->Init());
    EXPECT_TRUE(Registry->Start());
    EXPECT_TRUE(Registry->Stop());
    EXPECT_TRUE(Log.Has("\"Start\" -> ip interface successfully started!"));
    EXPECT_TRUE(Log.Has("\"Start\" -> ip interface successfully stopped!"));
}

// Real kernel state: the namespace starts with a loopback interface that is down.
TEST(NetworkInterfaceNamespaceTest, AddressesAndNetworkFromTheKernel) {
    TTestNamespace ns;
    VIDIV_REQUIRE_NAMESPACE(ns);
    // Default-constructed, so it reads the kernel's interfaces; the test expects these to be the
    // namespace's.
    CNetworkInterface registry;
    TList locals;
    bool available = true;
    // Both questions run inside the namespace, because the interfaces they read belong to it.
    auto look = [&] {
        ns.Run([&] {
            available = registry.IsNetworkAvailable();
            locals = registry.GetLocalAddresses();
        });
    };
    ns.Run([&] { registry.Init(); });
    // With lo still down, there are no local addresses and no network.
    look();
    EXPECT_FALSE(available);
    EXPECT_TRUE(locals.empty());

    // Loopback alone gives a local address but still no network.
    ASSERT_TRUE(ns.Ip("link set lo up"));
    look();
    EXPECT_FALSE(available);
    EXPECT_TRUE(Same(locals, {{"127.0.0.1", 8}}));

    // The address goes on va, which has a carrier only while its peer vb is up.
    ASSERT_TRUE(ns.AddVethPair());
    ASSERT_TRUE(ns.Ip("addr add 10.77.0.5/24 dev va"));
    look();
    EXPECT_TRUE(available);
    EXPECT_TRUE(Same(locals, {{"10.77.0.5", 24}, {"127.0.0.1", 8}}));

    // Without a carrier the interface is still up, but not operational: no mask.
    ASSERT_TRUE(ns.Ip("link set vb down"));
    look();
    EXPECT_TRUE(available);
    EXPECT_TRUE(Same(locals, {{"10.77.0.5", 0}, {"127.0.0.1", 8}}));

    // With va down, only loopback is left, so the network is gone.
    ASSERT_TRUE(ns.Ip("link set va down"));
    look();
    EXPECT_FALSE(available);
}
