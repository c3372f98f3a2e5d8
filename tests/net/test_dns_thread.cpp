// The resolver's cache and request queue: what a sender gets at once, what is queued, and
// what the thread stores. Only names that resolve without any network are used: numeric
// addresses, "localhost", and a name whose lookup fails before any query can be built.
#include <condition_variable>
#include <mutex>

#include "C_DNSthread.h"
#include "DateTime.h"
#include "NetTestSupport.h"
#include "Utilities.h"

namespace {

// A label longer than 63 characters cannot be put in a query, so the lookup fails on
// this machine, and ".invalid" never resolves anywhere.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";

// Counts what is queued and lets the test wait for the thread's results.
class TWatchedResolver : public CDNSthread {
public:
    ~TWatchedResolver() override { Terminate(); }

    bool AddResolutionItem(const TRequest& request) override {
        {
            std::lock_guard guard(FLock);
            Queued.push_back(RequestHost(request));
        }
        return CDNSthread::AddResolutionItem(request);
    }
    void UpdateCache(const std::string& host, const std::string& address) override {
        CDNSthread::UpdateCache(host, address);
        std::lock_guard guard(FLock);
        ++Updates;
        FChanged.notify_all();
    }
    bool WaitForUpdates(int count) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, std::chrono::seconds(30), [&] { return Updates >= count; });
    }
    std::vector<std::string> QueuedHosts() {
        std::lock_guard guard(FLock);
        return Queued;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> Queued;
    int Updates = 0;
};

class DNSthreadTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeSource(&Time); }
    void TearDown() override {
        Resolver.Terminate();
        SetTimeSource(nullptr);
    }

    TManualTimeSource Time;
    TWatchedResolver Resolver;
};

}  // namespace

TEST_F(DNSthreadTest, ANewNameIsQueuedOnceThenServedFromTheCache) {
    EXPECT_EQ(Resolver.GetResolvedHostFromCache("localhost"), "");
    EXPECT_EQ(Resolver.QueuedHosts(), std::vector<std::string>{"localhost"});
    EXPECT_EQ(Resolver.GetCacheCount(), 1);
    ASSERT_TRUE(Resolver.WaitForUpdates(1));

    const std::string address = Resolver.GetResolvedHostFromCache("localhost");
    EXPECT_TRUE(IsIPv4Address(address) && address.starts_with("127.")) << address;
    EXPECT_EQ(Resolver.QueuedHosts().size(), 1u);
    CDNSthread::TCachedIp entry;
    ASSERT_TRUE(Resolver.GetCachedIp("localhost", entry));
    EXPECT_EQ(entry.ResolvedAt, Time.Now());
}

TEST_F(DNSthreadTest, LetterCaseMakesTwoEntries) {
    Resolver.GetResolvedHostFromCache("localhost");
    Resolver.GetResolvedHostFromCache("LOCALHOST");
    EXPECT_EQ(Resolver.GetCacheCount(), 2);
    EXPECT_EQ(Resolver.QueuedHosts(), (std::vector<std::string>{"localhost", "LOCALHOST"}));
    ASSERT_TRUE(Resolver.WaitForUpdates(2));
    EXPECT_NE(Resolver.GetResolvedHostFromCache("LOCALHOST"), "");
    EXPECT_EQ(Resolver.QueuedHosts().size(), 2u);
}

TEST_F(DNSthreadTest, AFailedNameKeepsAnEmptyEntryAndIsAskedAgain) {
    Resolver.GetResolvedHostFromCache(kUnresolvable);
    ASSERT_TRUE(Resolver.WaitForUpdates(1));
    CDNSthread::TCachedIp entry;
    ASSERT_TRUE(Resolver.GetCachedIp(kUnresolvable, entry));
    EXPECT_EQ(entry.Address, "");
    EXPECT_EQ(entry.ResolvedAt, Time.Now());  // the time of the attempt
    // Every later question fails fast and queues a new attempt, without a new entry.
    EXPECT_EQ(Resolver.GetResolvedHostFromCache(kUnresolvable), "");
    EXPECT_EQ(Resolver.QueuedHosts().size(), 2u);
    EXPECT_EQ(Resolver.GetCacheCount(), 1);
}

TEST_F(DNSthreadTest, AnEntryOlderThanAnHourIsServedAndRefreshed) {
    const struct {
        const char* Name;
        int64_t Seconds;
        bool Refresh;
    } cases[] = {
        {"one hour", 3600, false},
        {"one hour and a second", 3601, true},
        {"clock set back two hours", -7200, true},
    };
    int updates = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TManualTimeSource time;
        SetTimeSource(&time);
        const std::string host = "192.0.2." + std::to_string(updates + 10);
        Resolver.GetResolvedHostFromCache(host);
        ASSERT_TRUE(Resolver.WaitForUpdates(++updates));
        const std::size_t queued = Resolver.QueuedHosts().size();

        TManualTimeSource later(1000, time.Now() + static_cast<double>(c.Seconds) / 86400.0);
        SetTimeSource(&later);
        EXPECT_EQ(Resolver.GetResolvedHostFromCache(host), host);
        EXPECT_EQ(Resolver.QueuedHosts().size(), queued + (c.Refresh ? 1 : 0));
        if (c.Refresh) {
            ASSERT_TRUE(Resolver.WaitForUpdates(++updates));
            CDNSthread::TCachedIp entry;
            ASSERT_TRUE(Resolver.GetCachedIp(host, entry));
            EXPECT_EQ(entry.ResolvedAt, later.Now());
        }
        SetTimeSource(&Time);
    }
}

TEST(DNSthreadRecordTest, RequestsAreFixedSizeRecordsWithTheNameCutTo255) {
    const std::string longName(300, 'a');
    const CDNSthread::TRequest request = CDNSthread::MakeRequest(longName, true);
    EXPECT_EQ(request.size(), 257u);
    EXPECT_EQ(request[0], 1);
    EXPECT_EQ(request[1], 255);
    EXPECT_EQ(CDNSthread::RequestHost(request), longName.substr(0, 255));
    const CDNSthread::TRequest shortOne = CDNSthread::MakeRequest("pbx", false);
    EXPECT_EQ(shortOne[0], 0);
    EXPECT_EQ(CDNSthread::RequestHost(shortOne), "pbx");
}
