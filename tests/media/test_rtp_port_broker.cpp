// Pins down the RTP port broker: the 3-step grid from the base port, lowest free slot
// first, which releases count, the top of the port range, its log lines, and that
// concurrent callers never hold one port at the same time.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "C_RtpPortBroker.h"
#include "C_SystemSettings.h"
#include "support/TestSupport.h"

namespace {

// One scripted call on a broker. Get compares GetPort's result with Port; Release passes Port to
// ReleasePort and compares its return with Result, so Result only matters for Release steps.
struct TStep {
    enum { Get, Release } Op;
    uint16_t Port;  // Get: the port expected; Release: the port given back
    bool Result;    // Release only
};

TEST(RtpPortBroker, HandsOutTheLowestFreeSlotOnTheGrid) {
    struct TCase {
        const char* Name;
        uint16_t Base;
        std::vector<TStep> Steps;
    };
    // Slots sit at Base + 3*i, and a port maps to slot (port - Base) / 3. With base 5004,
    // releasing 5005 frees 5004 and releasing 5009 frees 5007. From base 65530 the third slot
    // would be 65536, which does not fit in 16 bits, so GetPort gives 0. Port 65535 maps to slot 1
    // and frees 65533. A port below the base, or past the slots handed out so far (5010 after two
    // gets), reports false. Freeing a slot that is already free reports true.
    const std::vector<TCase> cases = {
        {"ports are spaced by 3 and a released one comes back first",
         5004,
         {{TStep::Get, 5004, true},
          {TStep::Get, 5007, true},
          {TStep::Get, 5010, true},
          {TStep::Release, 5007, true},
          {TStep::Get, 5007, true},
          {TStep::Get, 5013, true}}},
        {"a port off the grid frees the slot below it",
         5004,
         {{TStep::Get, 5004, true},
          {TStep::Get, 5007, true},
          {TStep::Release, 5005, true},
          {TStep::Release, 5009, true},
          {TStep::Get, 5004, true},
          {TStep::Get, 5007, true}}},
        {"ports below the base or past the last slot belong to no one",
         5004,
         {{TStep::Get, 5004, true},
          {TStep::Get, 5007, true},
          {TStep::Release, 5003, false},
          {TStep::Release, 5002, false},
          {TStep::Release, 1, false},
          {TStep::Release, 5010, false},
          {TStep::Release, 65535, false},
          {TStep::Get, 5010, true}}},
        {"releasing a free slot again is harmless",
         5004,
         {{TStep::Get, 5004, true},
          {TStep::Release, 5004, true},
          {TStep::Release, 5004, true},
          {TStep::Get, 5004, true},
          {TStep::Get, 5007, true}}},
        {"no port past 65535: the grid does not wrap to low ports",
         65530,
         {{TStep::Get, 65530, true},
          {TStep::Get, 65533, true},
          {TStep::Get, 0, true},
          {TStep::Release, 65535, true},
          {TStep::Get, 65533, true}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new broker per case, so ports still held at the end of one case do not shift the next
        // case's grid.
        CRtpPortBroker broker(c.Base);
        for (std::size_t i = 0; i < c.Steps.size(); ++i) {
            const TStep& step = c.Steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.Op == TStep::Get) {
                EXPECT_EQ(broker.GetPort(), step.Port);
            } else {
                EXPECT_EQ(broker.ReleasePort(step.Port), step.Result);
            }
        }
    }
}

TEST(RtpPortBroker, LogsTracesAndThePortsLeftAtDestruction) {
    TTestFactory factory;
    // Verbosity is raised before the broker exists, because the checks below expect its per-call
    // lines in the log.
    factory.GetSystemSettings()->Verbosity = 3;
    {
        CRtpPortBroker broker(factory.GetSystemSettings()->GetRtpBasePort(), factory.NewId());
        factory.AttachLogger(&broker);
        // The settings' base port is expected to be 5004, which fixes every port and index in the
        // log lines checked below.
        ASSERT_EQ(broker.GetPort(), 5004);
        ASSERT_EQ(broker.GetPort(), 5007);
        ASSERT_EQ(broker.GetPort(), 5010);
        ASSERT_TRUE(broker.ReleasePort(5007));
        // 5001 lies below the base, so the release fails; only its "Release port : 5001" line is
        // checked.
        ASSERT_FALSE(broker.ReleasePort(5001));
    }
    {
        // This broker gets its only port back, so its destructor must log no warning; the
        // single-warning check at the end depends on that.
        CRtpPortBroker clean(6000);
        factory.AttachLogger(&clean);
        ASSERT_TRUE(clean.ReleasePort(clean.GetPort()));
    }
    const std::string log = factory.LogText();
    // At destruction the first broker still holds 5004 and 5010, since 5007 came back. So the
    // warning counts 2 and lists the ports joined by '|'. Every line ends in CR LF.
    for (const char* line :
         {"|GetPort -> available port found: 5004 - index: 0\r\n",
          "|GetPort -> available port found: 5010 - index: 2\r\n", "|Release port : 5007\r\n",
          "|Release port index: 1 OK.\r\n", "|Release port : 5001\r\n",
          "|Warning!! there are \"2\" rtp port not released -> 5004|5010\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_NE(log.find("PortBroker|"), std::string::npos);
    // One warning: the broker that got everything back says nothing.
    EXPECT_EQ(log.find("Warning!!"), log.rfind("Warning!!"));
}

// holders[slot] is set with exchange when a port is taken. If it was already 1, two callers hold
// the same port at once and a fault is counted.
TEST(RtpPortBroker, ConcurrentCallersNeverHoldOnePortTogether) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    constexpr uint16_t kBase = 20000;
    // Each thread holds at most two ports at once, so no more than 16 slots are ever used.
    constexpr std::size_t kMaxSlots = 2 * kThreads;
    CRtpPortBroker broker(kBase);
    // One flag per slot. At most 16 ports are held at once and the lowest free slot is handed out
    // first, so every port lies in the first 16 slots; a higher slot counts as a fault.
    std::array<std::atomic<int>, kMaxSlots> holders{};
    std::atomic<int> faults{0};
    std::latch start(kThreads);

    auto take = [&]() -> uint16_t {
        const uint16_t port = broker.GetPort();
        const std::size_t slot = (port - kBase) / 3;
        if (port < kBase || (port - kBase) % 3 != 0 || slot >= kMaxSlots ||
            holders[slot].exchange(1) != 0) {
            ++faults;
            // A faulted take returns 0, which give skips.
            return 0;
        }
        return port;
    };
    auto give = [&](uint16_t port) {
        if (port == 0) return;
        // The flag is cleared before ReleasePort. Once the broker frees the port another thread
        // may take it at once, and a flag still set would then be reported as a false overlap.
        holders[(port - kBase) / 3].store(0);
        if (!broker.ReleasePort(port)) ++faults;
    };
    {
        // The jthreads join when this block ends, so faults and the broker are read only after
        // every round is done.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // The latch holds every thread until all 8 have arrived, so their rounds really
                // overlap.
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    const uint16_t first = take();
                    const uint16_t second = take();
                    give(first);
                    give(second);
                }
            });
        }
    }
    EXPECT_EQ(faults.load(), 0);
    // Everything came back: the grid is handed out again from the base, without holes.
    for (std::size_t i = 0; i < kMaxSlots; ++i)
        EXPECT_EQ(broker.GetPort(), kBase + 3 * i);
}

}  // namespace
