// Managed entities: initialisation with the system clock, the update sequence run at
// the next tick (also when another thread asks for it), and the failure statuses.
#include <gtest/gtest.h>

#include <thread>

#include "C_CRUD.h"
#include "C_Clock.h"
#include "support/TestSupport.h"

namespace {

// Test entity: counts LoadWorkData and FreeWorkData calls, fails loading with the error "load
// failed" while FailLoad is set, and refuses updates with the reason "busy" while Blocked is set.
// The destructor shuts the entity down before its members go.
class TEntity : public CCRUD {
public:
    TEntity() : CCRUD(42, false) {}
    ~TEntity() override { ShutdownEntity(); }
    std::string GetDefaultName() const override { return "Entity"; }
    std::string GetWorkDataDescription() override { return "bind port: 6002\r\n"; }
    bool LoadWorkData() override {
        ++Loads;
        if (FailLoad) SetLastError("load failed");
        return !FailLoad;
    }
    bool FreeWorkData() override {
        ++Frees;
        return true;
    }
    bool CanUpdate(std::string& reason) override {
        reason = Blocked ? "busy" : "";
        return !Blocked;
    }

    int Loads = 0;
    int Frees = 0;
    bool FailLoad = false;
    bool Blocked = false;
};

class CRUDTest : public ::testing::Test {
protected:
    void TickPeriod() { Factory.Tick(25); }  // 500 ms
    TTestFactory Factory;
};

}  // namespace

// Init loads once and ties the entity to the system clock's id but leaves it stopped; IsWorking is
// still true, so working follows the status, not whether the entity runs.
TEST_F(CRUDTest, InitRegistersLoadsAndDoesNotStart) {
    TEntity entity;
    Factory.AttachLogger(&entity);
    ASSERT_TRUE(entity.Init());
    EXPECT_EQ(entity.Loads, 1);
    EXPECT_FALSE(entity.IsRunning());
    EXPECT_EQ(entity.GetClockID(), Factory.GetSystemClock()->GetClockID());
    EXPECT_EQ(entity.GetQueueTimeThreshold(), 1000);
    EXPECT_TRUE(entity.IsWorking());
}

// A requested update waits for the clock: the entity stays working with status UPDATE_REQUESTED
// until a tick rebuilds it with one free and a second load (Loads 2, Frees 1), leaves it running,
// and logs request, updating and done in that order.
TEST_F(CRUDTest, UpdateRebuildsAtTheNextTick) {
    TEntity entity;
    Factory.AttachLogger(&entity);
    ASSERT_TRUE(entity.Init());
    ASSERT_TRUE(entity.Start());
    ASSERT_TRUE(entity.RequestUpdate());
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_UPDATE_REQUESTED);
    EXPECT_TRUE(entity.IsWorking());
    TickPeriod();
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_WORKING);
    EXPECT_EQ(entity.Loads, 2);
    EXPECT_EQ(entity.Frees, 1);
    EXPECT_TRUE(entity.IsRunning());
    const std::string log = Factory.LogText();
    const size_t request = log.find("|Update request for Entity\r\n");
    const size_t updating = log.find("|Entity updating ....\r\n");
    const size_t done = log.find("|Entity successfully updated\r\n");
    ASSERT_NE(request, std::string::npos);
    ASSERT_NE(updating, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(request, updating);
    EXPECT_LT(updating, done);
}

TEST_F(CRUDTest, StoppedEntityIsNotStartedByTheUpdate) {
    TEntity entity;
    ASSERT_TRUE(entity.Init());
    // A stopped entity gets no clock events, so its update runs only when called.
    entity.RequestUpdate();
    TickPeriod();
    EXPECT_EQ(entity.Loads, 1);
    // A direct DoUpdate rebuilds without the clock and does not start the entity.
    EXPECT_TRUE(entity.DoUpdate());
    EXPECT_EQ(entity.Loads, 2);
    EXPECT_FALSE(entity.IsRunning());
}

// While CanUpdate refuses, a full period leaves the request pending; the next period after
// unblocking completes it.
TEST_F(CRUDTest, WaitsWhileUpdateIsNotAllowed) {
    TEntity entity;
    ASSERT_TRUE(entity.Init());
    ASSERT_TRUE(entity.Start());
    entity.Blocked = true;
    entity.RequestUpdate();
    TickPeriod();
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_UPDATE_REQUESTED);
    entity.Blocked = false;
    TickPeriod();
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_WORKING);
}

// A failed load during the update stops the entity with status UPDATE_FAILED and logs the failure;
// after that, RequestUpdate is refused with "invalid status".
TEST_F(CRUDTest, FailedLoadLeavesItStoppedWithStatusSixAndRefusesUpdates) {
    TEntity entity;
    Factory.AttachLogger(&entity);
    ASSERT_TRUE(entity.Init());
    ASSERT_TRUE(entity.Start());
    entity.FailLoad = true;
    entity.RequestUpdate();
    TickPeriod();
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_UPDATE_FAILED);
    EXPECT_FALSE(entity.IsRunning());
    EXPECT_FALSE(entity.IsWorking());
    EXPECT_NE(Factory.LogText().find("|Entity work data loading failed\r\n"), std::string::npos);
    EXPECT_FALSE(entity.RequestUpdate());
    EXPECT_EQ(entity.TakeLastError(), "invalid status");
}

// Any thread may ask for an update while the clock thread runs them.
TEST_F(CRUDTest, UpdatesRequestedFromAnotherThreadWhileTheClockRunsThem) {
    // Requests may arrive while one is pending or running, so the number of updates is not fixed;
    // each update frees and then loads, which keeps Loads one above Frees because of the load in
    // Init.
    TEntity entity;
    Factory.AttachLogger(&entity);
    ASSERT_TRUE(entity.Init());
    ASSERT_TRUE(entity.Start());
    std::thread requester([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(entity.RequestUpdate());
    });
    for (int i = 0; i < 50; ++i)
        TickPeriod();
    requester.join();
    // One more period runs any request made after the last tick of the loop.
    TickPeriod();
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_WORKING);
    EXPECT_EQ(entity.Loads, entity.Frees + 1);
}

// The error set by LoadWorkData reaches the caller unchanged, and a failed Init leaves the same
// UPDATE_FAILED status as a failed update.
TEST_F(CRUDTest, InitFailsWhenLoadFails) {
    TEntity entity;
    entity.FailLoad = true;
    EXPECT_FALSE(entity.Init());
    EXPECT_EQ(entity.TakeLastError(), "load failed");
    EXPECT_FALSE(entity.IsWorking());
    EXPECT_EQ(entity.GetStatus(), CRUD_STATUS_UPDATE_FAILED);
}
