// Best local address and change watching on real kernel state, inside network namespaces
// that each test creates and removes: a veth pair "va"/"vb" with the addresses and routes
// of each case. No packet is sent: the kernel is only asked for routes.
#include "NetTestSupport.h"
#include "NetworkWatch.h"

TEST(BestLocalAddressTest, TheAddressWhoseSubnetHoldsTheNextHop) {
    const struct {
        const char* Name;
        std::vector<std::string> Setup;
        std::string Destination;
        std::string Address;
        std::string Interface;
    } cases[] = {
        {"one address, gateway in its subnet",
         {"addr add 10.2.0.5/24 dev va", "route add default via 10.2.0.1"},
         "203.0.113.1",
         "10.2.0.5",
         "va"},
        {"two addresses, only the second shares the gateway's subnet",
         {"addr add 10.1.0.5/24 dev va", "addr add 10.2.0.5/24 dev va",
          "route add default via 10.2.0.1"},
         "198.51.100.7",
         "10.2.0.5",
         "va"},
        {"destination on the link", {"addr add 10.2.0.5/24 dev va"}, "10.2.0.77", "10.2.0.5", "va"},
        {"no route", {"addr add 10.2.0.5/24 dev va"}, "203.0.113.1", "127.0.0.1", ""},
        {"not an address", {"addr add 10.2.0.5/24 dev va"}, "pbx.example", "127.0.0.1", ""},
        {"no address passes: the adapter's last one",
         {"addr add 10.1.0.5/24 dev va", "addr add 10.3.0.5/24 dev va",
          "route add 10.2.0.0/24 dev va", "route add default via 10.2.0.1"},
         "203.0.113.1",
         "10.3.0.5",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestNamespace ns;
        VIDIV_REQUIRE_NAMESPACE(ns);
        ASSERT_TRUE(ns.Ip("link set lo up"));
        ASSERT_TRUE(ns.AddVethPair());
        for (const std::string& command : c.Setup)
            ASSERT_TRUE(ns.Ip(command)) << command;
        std::string address;
        std::string description;
        // The lookup must run inside the namespace to see its routes; description receives the
        // interface name.
        ns.Run([&] { address = GetBestLocalAddress(c.Destination, description); });
        EXPECT_EQ(address, c.Address);
        EXPECT_EQ(description, c.Interface);
    }
}

// For each change type, every step must raise the call count above its value before that step, so
// both the addition and the removal are reported.
TEST(NetworkWatchTest, EachWatcherReportsItsChanges) {
    const struct {
        const char* Name;
        TCallBackThread::TChange Change;
        std::vector<std::string> Steps;
    } cases[] = {
        {"address",
         TCallBackThread::TChange::Address,
         {"addr add 10.3.0.5/24 dev va", "addr del 10.3.0.5/24 dev va"}},
        {"route",
         TCallBackThread::TChange::Route,
         {"route add 10.9.0.0/16 via 10.2.0.1", "route del 10.9.0.0/16 via 10.2.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestNamespace ns;
        VIDIV_REQUIRE_NAMESPACE(ns);
        ASSERT_TRUE(ns.AddVethPair());
        ASSERT_TRUE(ns.Ip("addr add 10.2.0.5/24 dev va"));
        TCallCounter calls;
        std::unique_ptr<TCallBackThread> watcher;
        // The watcher is constructed inside the namespace; Start is then called from outside it.
        ns.Run(
            [&] { watcher = std::make_unique<TCallBackThread>(c.Change, [&] { calls.Call(); }); });
        ASSERT_TRUE(watcher->Start()) << watcher->GetLastError();
        for (const std::string& step : c.Steps) {
            const int before = calls.Count();
            ASSERT_TRUE(ns.Ip(step)) << step;
            EXPECT_TRUE(calls.WaitAbove(before)) << step;
        }
        watcher->Stop();
        EXPECT_FALSE(watcher->IsRunning());
    }
}

TEST(NetworkWatchTest, StartNetworkWatchRunsBothWatchersUntilDestroyed) {
    TTestNamespace ns;
    VIDIV_REQUIRE_NAMESPACE(ns);
    ASSERT_TRUE(ns.AddVethPair());
    TCallCounter calls;
    TNetworkWatch watch;
    ns.Run([&] { watch = StartNetworkWatch([&] { calls.Call(); }); });
    ASSERT_EQ(watch.size(), 2u);
    for (const auto& watcher : watch)
        EXPECT_TRUE(watcher->IsRunning());
    EXPECT_EQ(watch[0]->GetName(), "ROUTE WATCH");
    EXPECT_EQ(watch[1]->GetName(), "ADDR WATCH");
    // An address brings its own routes: both watchers see it.
    ASSERT_TRUE(ns.Ip("addr add 10.4.0.5/24 dev va"));
    // More than one call is needed: the address and the routes it brings are reported by both
    // watchers.
    EXPECT_TRUE(calls.WaitAbove(1));
    watch.clear();  // stops and joins both
}
