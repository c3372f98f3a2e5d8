// The clock: when listeners are called, enabling and removal, listeners that fail, and
// the clock's own thread. Ticks are driven by hand (DoClock) unless a test says
// otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "C_Clock.h"
#include "C_Clocked.h"
#include "C_SystemMessage.h"
#include "support/TestSupport.h"

namespace {

// Counts clock events in ProcessClockEvent before running the optional OnEvent hook and then the
// base handler, so a hook that throws or removes the listener still leaves the call counted.
// OnClockTick can throw before the base tick runs, and the escape test then expects Calls to stay
// 0, so ProcessClockEvent is reached only through that base tick.
class TListener : public CClocked {
public:
    explicit TListener(std::string name) : CClocked(0, false), FName(std::move(name)) {}
    // The returned name is the one the clock's log lines print, as the escape and slow-listener
    // tests search for it.
    std::string GetDefaultName() const override { return FName; }
    bool ProcessMessage(CMessage&) override {
        ++Messages;
        return true;
    }
    bool ProcessClockEvent(int32_t clockId, int32_t period) override {
        ++Calls;
        // Keeps the period the clock passed in, which the period test compares with the registered
        // value, e.g. 50 rather than the 60 ms its third-tick spacing gives.
        LastPeriod = period;
        if (OnEvent) OnEvent();
        return CClocked::ProcessClockEvent(clockId, period);
    }
    bool OnClockTick(int32_t clockId, int32_t period) override {
        if (EscapeFromTick) throw std::runtime_error("escaped");
        return CClocked::OnClockTick(clockId, period);
    }

    std::atomic<int> Calls{0};  // the threaded test reads it while the clock counts
    int Messages = 0;
    int32_t LastPeriod = 0;
    bool EscapeFromTick = false;
    // Optional per-event hook; an empty function is skipped. Tests use it to throw, remove or
    // register listeners, advance time or wake a waiting thread from inside a tick.
    std::function<void()> OnEvent;

private:
    std::string FName;
};

// SetUp installs the manual time source so time moves only when a test advances it, as the
// slow-listener test does; TearDown clears it again before Time is destroyed.
class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeSource(&Time); }
    void TearDown() override { SetTimeSource(nullptr); }

    // Registers, starts and enables a listener the way clocked objects do.
    void Attach(TListener& listener, int32_t period, bool enable = true) {
        // The steps run in this order: add to the clock, copy the clock's id into the listener,
        // start it, then enable it. ASSERT_TRUE here returns only from this helper, not from the
        // test.
        CClock* clock = Factory.GetSystemClock();
        ASSERT_TRUE(clock->AddClockListener(&listener, period));
        listener.SetClockID(clock->GetClockID());
        listener.Start();
        if (enable) {
            ASSERT_TRUE(clock->EnableClockListener(&listener));
        }
    }
    // The ticks (1-based) in which the listener was called, over `ticks` ticks.
    std::vector<int> CalledIn(TListener& listener, int ticks) {
        // A tick that calls the listener more than once still adds its number only once, since
        // only a change in Calls is checked.
        std::vector<int> called;
        for (int tick = 1; tick <= ticks; ++tick) {
            const int before = listener.Calls;
            Factory.Tick();
            if (listener.Calls != before) called.push_back(tick);
        }
        return called;
    }

    TManualTimeSource Time;
    TTestFactory Factory;
};

}  // namespace

// With 20 ms ticks the expected lists show 50 ms firing every third tick (3, 6, 9, 12), 200 ms
// only at tick 10, 10 ms on every tick like 20 ms, and 0 or -5 never within 12 ticks.
TEST_F(ClockTest, PeriodsInTicksOfTwentyMilliseconds) {
    struct Case {
        int32_t period;
        std::vector<int> ticks;
    };
    const Case cases[] = {
        {50, {3, 6, 9, 12}},
        {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {200, {10}},
        {0, {}},
        {-5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        TListener listener("L" + std::to_string(c.period));
        Attach(listener, c.period);
        EXPECT_EQ(CalledIn(listener, 12), c.ticks);
        if (!c.ticks.empty()) {
            EXPECT_EQ(listener.LastPeriod, c.period);
        }
        // Each listener is removed before the loop iteration ends, since it is destroyed there
        // while the factory's clock lives on.
        Factory.GetSystemClock()->RemoveClockListener(&listener);
    }
}

// Adding and starting are not enough: the listener is called only between EnableClockListener and
// DisableClockListener, once per 20 ms tick.
TEST_F(ClockTest, DisabledListenerIsNeverCalled) {
    TListener listener("never");
    Attach(listener, 20, false);
    EXPECT_TRUE(CalledIn(listener, 5).empty());
    ASSERT_TRUE(Factory.GetSystemClock()->EnableClockListener(&listener));
    EXPECT_EQ(CalledIn(listener, 2), (std::vector<int>{1, 2}));
    ASSERT_TRUE(Factory.GetSystemClock()->DisableClockListener(&listener));
    EXPECT_TRUE(CalledIn(listener, 3).empty());
    Factory.GetSystemClock()->RemoveClockListener(&listener);
}

// Removing itself during its own first event stops later calls, so only tick 1 shows. A listener
// that was never added fails both remove and enable, each with its own error text.
TEST_F(ClockTest, RemovalFromInsideAndUnknownListener) {
    CClock* clock = Factory.GetSystemClock();
    TListener listener("self-removing");
    listener.OnEvent = [&] { clock->RemoveClockListener(&listener); };
    Attach(listener, 20);
    EXPECT_EQ(CalledIn(listener, 4), std::vector<int>{1});

    TListener stranger("stranger");
    EXPECT_FALSE(clock->RemoveClockListener(&stranger));
    EXPECT_EQ(clock->TakeLastError(), "Listener not found.");
    EXPECT_FALSE(clock->EnableClockListener(&stranger));
    EXPECT_EQ(clock->TakeLastError(), "listener not found into pending list");
}

// The first listener adds, starts and enables late from inside its own event, that is, in the
// middle of a tick.
TEST_F(ClockTest, RegistrationFromInsideATick) {
    CClock* clock = Factory.GetSystemClock();
    TListener late("late");
    TListener first("first");
    first.OnEvent = [&] {
        if (late.Calls == 0 && late.GetClockID() == 0) {
            clock->AddClockListener(&late, 20);
            late.SetClockID(clock->GetClockID());
            late.Start();
            clock->EnableClockListener(&late);
        }
    };
    Attach(first, 20);
    Factory.Tick();
    EXPECT_EQ(late.Calls, 0);  // joins the main list at the next tick
    Factory.Tick();
    EXPECT_EQ(late.Calls, 1);
    clock->RemoveClockListener(&first);
    clock->RemoveClockListener(&late);
}

// OnEvent throws inside ProcessClockEvent; this does not drop the listener, which is still called
// on the second tick and holds the error text for TakeLastError.
TEST_F(ClockTest, FailingProcessClockEventStaysRegistered) {
    TListener listener("failing");
    listener.OnEvent = [] { throw std::runtime_error("x"); };
    Attach(listener, 20);
    Factory.Tick(2);
    EXPECT_EQ(listener.Calls, 2);
    EXPECT_EQ(listener.TakeLastError(), "Exception while \"ProcessClockEvent\" function executing");
    Factory.GetSystemClock()->RemoveClockListener(&listener);
}

// A throw from OnClockTick reaches the clock, which drops that listener and logs it by name with
// its index, 0 here because bad was attached first; good is still called on each of the 3 ticks.
TEST_F(ClockTest, EscapingErrorDropsTheListenerAndIsLogged) {
    TListener bad("BadListener");
    TListener good("GoodListener");
    Attach(bad, 20);
    Attach(good, 20);
    bad.EscapeFromTick = true;
    Factory.Tick(3);
    EXPECT_EQ(good.Calls, 3);  // the others of the tick still run
    bad.EscapeFromTick = false;
    // With the throw switched off, one more tick still leaves bad uncalled, showing it is no
    // longer registered.
    Factory.Tick();
    EXPECT_EQ(bad.Calls, 0);
    const std::string log = Factory.LogText();
    // The clock name is right-aligned in a 20-character column: 11 spaces plus the 9 characters of
    // SYS CLOCK.
    EXPECT_NE(log.find("|           SYS CLOCK|"), std::string::npos);
    EXPECT_NE(log.find("|Exception BadListener at index: 0\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Exception GoodListener"), std::string::npos);
    // Only good is removed here; bad was already dropped by the clock.
    Factory.GetSystemClock()->RemoveClockListener(&good);
}

// Advancing the manual time by 501 ms inside the event makes the measured processing time exactly
// 501, which produces the warning line, spelled as the code logs it, and raises the tick maximum;
// MaxCalls is 1 with one listener.
TEST_F(ClockTest, SlowListenerWarning) {
    TListener slow("Slowpoke");
    slow.OnEvent = [&] { Time.Advance(501); };
    Attach(slow, 20);
    Factory.Tick();
    EXPECT_NE(Factory.LogText().find("|Warning!! Listner Slowpoke -> processing time: 501\r\n"),
              std::string::npos);
    EXPECT_GE(Factory.GetSystemClock()->MaxTickMs(), 501u);
    EXPECT_EQ(Factory.GetSystemClock()->MaxCalls(), 1);
    Factory.GetSystemClock()->RemoveClockListener(&slow);
}

// A stopped listener stays enabled but neither gets clock events nor has its queue drained, so the
// message waits; after Start a single tick delivers both the message and the clock event.
TEST_F(ClockTest, QueueIsProcessedOnTicksOnlyWhileRunning) {
    TListener listener("queued");
    Attach(listener, 20);
    listener.Stop();
    auto message = std::unique_ptr<CMessage>(new CSystemMessage);
    listener.SendMessage(message);
    Factory.Tick(2);
    EXPECT_EQ(listener.Calls, 0);
    EXPECT_EQ(listener.Messages, 0);
    EXPECT_EQ(listener.GetQueueCount(), 1);
    listener.Start();
    Factory.Tick();
    EXPECT_EQ(listener.Messages, 1);
    EXPECT_EQ(listener.Calls, 1);
    Factory.GetSystemClock()->RemoveClockListener(&listener);
}

// After four of the five listeners are removed, L0 is still called on every tick, 1 + 205 = 206
// calls, while MaxActive still reports the peak of 5.
TEST_F(ClockTest, CompactionKeepsListenersCalled) {
    CClock* clock = Factory.GetSystemClock();
    std::vector<std::unique_ptr<TListener>> listeners;
    for (int i = 0; i < 5; ++i) {
        listeners.push_back(std::make_unique<TListener>("L" + std::to_string(i)));
        Attach(*listeners.back(), 20);
    }
    Factory.Tick();
    for (int i = 1; i < 5; ++i)
        clock->RemoveClockListener(listeners[static_cast<size_t>(i)].get());
    Factory.Tick(205);  // crosses a compaction
    EXPECT_EQ(listeners[0]->Calls, 206);
    EXPECT_EQ(clock->MaxActive(), 5);
    clock->RemoveClockListener(listeners[0].get());
}

// Uses a clock of its own with id 1, so the listener's id is set to 1 to match. OnEvent notifies
// while holding m, so a notification cannot fall between the waiter's predicate check and its
// sleep; the wait gives up after 10 seconds.
TEST(ClockThread, TicksOnItsOwnThreadUntilTerminated) {
    std::recursive_mutex lock;
    CClock clock(1, &lock, 20, TThreadPriority::Normal);
    TListener listener("threaded");
    std::mutex m;
    std::condition_variable cv;
    listener.OnEvent = [&] {
        std::lock_guard guard(m);
        cv.notify_all();
    };
    clock.AddClockListener(&listener, 20);
    listener.SetClockID(1);
    listener.Start();
    clock.EnableClockListener(&listener);
    clock.Start();
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(
            cv.wait_for(guard, std::chrono::seconds(10), [&] { return listener.Calls >= 3; }));
    }
    clock.Terminate();
    // Calls is read after Terminate, so no tick from the clock's thread can land between this
    // snapshot and the hand tick.
    const int calls = listener.Calls;
    clock.DoClock();  // the thread is gone; a hand tick still works
    EXPECT_EQ(listener.Calls, calls + 1);
}
