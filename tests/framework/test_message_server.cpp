// Message servers: acceptance, queueing while stopped, processing passes, the two
// timing alarms, the processing thread, and delivery to observers as clones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "C_Observable.h"
#include "C_Observer.h"
#include "C_SystemMessage.h"

namespace {

// A server that records what it processes and the alarms it raises.
class TRecordingServer : public CObserver {
public:
    // hasThread goes to the base class; refuse is the tag value that CheckInMessage turns away.
    explicit TRecordingServer(bool hasThread = false, std::string refuse = "")
        : CObserver(0, hasThread), FRefuse(std::move(refuse)) {}
    // Stops the processing thread here, before this class's members are destroyed, so OnMessage
    // never runs against a lock or vector that is already gone.
    ~TRecordingServer() override { StopThread(); }

    // Only a system message whose tag matches FRefuse is refused. When the tag is missing,
    // GetParam fails and short-circuits, so with the default empty FRefuse nothing is refused.
    bool CheckInMessage(CMessage& message) override {
        auto* system = dynamic_cast<CSystemMessage*>(&message);
        std::string tag;
        return !(system && system->GetParam("tag", tag) && tag == FRefuse);
    }
    // The tag "throw" or ThrowAll raises before anything is recorded. OnProcess runs outside the
    // lock, so the hook can advance time or send to this same server.
    bool OnMessage(CMessage& message) override {
        auto* system = dynamic_cast<CSystemMessage*>(&message);
        std::string tag;
        if (system) system->GetParam("tag", tag);
        if (tag == "throw" || ThrowAll) throw std::runtime_error("boom");
        if (OnProcess) OnProcess();
        std::lock_guard guard(Lock);
        Processed.push_back(tag);
        // Wakes WaitFor callers each time a tag is recorded.
        Done.notify_all();
        return true;
    }
    void OnQueueAlarm(CMessage*, const std::string& text) override {
        std::lock_guard guard(Lock);
        Alarms.push_back(text);
    }
    void OnProcessingAlarm(CMessage*, const std::string& text) override {
        std::lock_guard guard(Lock);
        Alarms.push_back(text);
    }
    // Gives up after 10 seconds and returns false, so a test fails instead of hanging.
    bool WaitFor(size_t count) {
        std::unique_lock lock(Lock);
        return Done.wait_for(lock, std::chrono::seconds(10),
                             [&] { return Processed.size() >= count; });
    }
    std::vector<std::string> ProcessedTags() {
        std::lock_guard guard(Lock);
        return Processed;
    }

    std::function<void()> OnProcess;
    std::vector<std::string> Alarms;
    bool ThrowAll = false;

private:
    std::string FRefuse;
    std::mutex Lock;
    std::condition_variable Done;
    std::vector<std::string> Processed;
};

// Returned as a CMessage pointer because the send calls take the message over through this
// pointer.
std::unique_ptr<CMessage> Tagged(const std::string& tag) {
    auto message = std::make_unique<CSystemMessage>();
    message->SetParam("tag", tag);
    return message;
}

// Each test runs on a manual clock it advances itself; TearDown clears the time source so it does
// not outlive the fixture's member.
class MessageServerTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeSource(&Time); }
    void TearDown() override { SetTimeSource(nullptr); }
    TManualTimeSource Time;
};

}  // namespace

// A server without a thread queues the message and takes ownership. Even after Start, the message
// is processed only when ProcessQueue runs.
TEST_F(MessageServerTest, QueuedWhileStoppedProcessedAfterStart) {
    TRecordingServer server;
    auto message = Tagged("a");
    ASSERT_TRUE(server.SendSyncMessage(message));
    EXPECT_EQ(message, nullptr);  // taken over
    EXPECT_TRUE(server.ProcessedTags().empty());
    EXPECT_EQ(server.GetQueueCount(), 1);
    server.Start();
    server.ProcessQueue();
    EXPECT_EQ(server.ProcessedTags(), std::vector<std::string>{"a"});
    server.Stop();
    auto second = Tagged("b");
    server.SendSyncMessage(second);
    // After Stop, a send still queues; the queue is not dropped.
    EXPECT_EQ(server.GetQueueCount(), 1);  // a stopped server keeps its queue
}

// The refused sync send returns false, leaves the message with the caller and runs no pass, so the
// earlier "yes" is still waiting.
TEST_F(MessageServerTest, RefusedMessageStaysWithCallerAndRunsNoPass) {
    TRecordingServer server(false, "no");
    server.Start();
    auto queued = Tagged("yes");
    server.SendMessage(queued);
    auto refused = Tagged("no");
    EXPECT_FALSE(server.SendSyncMessage(refused));
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(server.ProcessedTags().empty());  // no pass ran
    EXPECT_EQ(server.GetQueueCount(), 1);
}

// Both messages wait the same 150 ms; each alarm shows the queue length left after taking that
// message, so 1 and then 0.
TEST_F(MessageServerTest, QueueTimeAlarmText) {
    TRecordingServer server;
    server.Start();
    auto first = Tagged("late");
    auto second = Tagged("later");
    server.SendMessage(first);
    server.SendMessage(second);
    Time.Advance(150);
    server.ProcessQueue();
    ASSERT_EQ(server.Alarms.size(), 2u);
    EXPECT_EQ(server.Alarms[0], "Queue time alarm: 150 msec -> queue len: 1");
    EXPECT_EQ(server.Alarms[1], "Queue time alarm: 150 msec -> queue len: 0");
}

// A wait of 100 ms raises no queue alarm. The hook adds 51 ms inside processing, which raises a
// processing alarm.
TEST_F(MessageServerTest, NoAlarmWithinThresholdAndProcessingAlarm) {
    TRecordingServer server;
    server.Start();
    server.OnProcess = [&] { Time.Advance(51); };
    auto message = Tagged("slow");
    server.SendMessage(message);
    Time.Advance(100);
    server.ProcessQueue();
    ASSERT_EQ(server.Alarms.size(), 1u);
    EXPECT_EQ(server.Alarms[0], "Processing time alarm: 51 msec");
}

// The thrown exception is caught and recorded as an error, and "b" is still processed.
// ProcessQueue still returns true, and the failed message is removed, not kept for retry.
TEST_F(MessageServerTest, FailingMessageDoesNotStopThePass) {
    TRecordingServer server;
    server.Start();
    for (const char* tag : {"a", "throw", "b"}) {
        auto message = Tagged(tag);
        server.SendMessage(message);
    }
    EXPECT_TRUE(server.ProcessQueue());
    EXPECT_EQ(server.ProcessedTags(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(server.TakeLastError(), "Exception while message processing");
    EXPECT_EQ(server.GetQueueCount(), 0);
}

// The hook sends "extra" during the first pass only; the pass handles only what was queued at its
// start, so "extra" waits for the next pass.
TEST_F(MessageServerTest, PassTakesOnlyWhatWasQueuedAtItsStart) {
    TRecordingServer server;
    server.Start();
    server.OnProcess = [&] {
        // The static flag makes the hook send just once, so "extra" is not queued again when it is
        // processed itself.
        static bool once = false;
        if (once) return;
        once = true;
        auto extra = Tagged("extra");
        server.SendMessage(extra);
    };
    auto message = Tagged("first");
    server.SendMessage(message);
    server.ProcessQueue();
    EXPECT_EQ(server.ProcessedTags(), std::vector<std::string>{"first"});
    server.ProcessQueue();
    EXPECT_EQ(server.ProcessedTags(), (std::vector<std::string>{"first", "extra"}));
}

// Twenty messages queued before Start are processed in send order, on a thread other than the
// test's.
TEST(MessageServerThread, ProcessesInOrderOnItsOwnThreadAfterStart) {
    TRecordingServer server(true);
    std::thread::id worker;
    server.OnProcess = [&] { worker = std::this_thread::get_id(); };
    for (int i = 0; i < 20; ++i) {
        auto message = Tagged(std::to_string(i));
        server.SendMessage(message);
    }
    server.Start();
    ASSERT_TRUE(server.WaitFor(20));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(server.ProcessedTags(), expected);
    EXPECT_NE(worker, std::this_thread::get_id());
}

// The thread waits for work instead of polling: idle, it does not wake at all (a poll
// would wake it every few milliseconds), and each message sent from another thread, also
// after a stop and a new start, still reaches it.
TEST(MessageServerThread, WakesOnlyForMessagesAndStarts) {
    TRecordingServer server(true);
    server.Start();
    // The start's own pass.
    for (int i = 0; i < 1000 && server.GetThreadPasses() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.GetThreadPasses(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.GetThreadPasses(), 1u) << "woke with nothing to do";

    // The send comes from a thread other than the one that started the server, to check that a
    // message wakes the waiting thread from anywhere.
    std::thread([&] {
        auto message = Tagged("a");
        server.SendMessage(message);
    }).join();
    ASSERT_TRUE(server.WaitFor(1));
    // Stopping and sending again checks that a message queued while stopped is picked up by the
    // next Start.
    server.Stop();
    auto queued = Tagged("b");
    server.SendMessage(queued);
    server.Start();
    ASSERT_TRUE(server.WaitFor(2));
    EXPECT_EQ(server.ProcessedTags(), (std::vector<std::string>{"a", "b"}));
    // One pass each for "a", "b" sent while stopped, and the new start.
    EXPECT_LE(server.GetThreadPasses(), 4u);
}

// The server is never started, so all five messages are still queued when it is destroyed.
TEST(MessageServerThread, DestructionFreesQueuedMessages) {
    // Leaks would show under the sanitizers.
    TRecordingServer server(true);
    for (int i = 0; i < 5; ++i) {
        auto message = Tagged("x");
        server.SendMessage(message);
    }
}

namespace {

class TSubject : public CObservable {
public:
    TSubject() : CObservable(0, false) {}
    bool ProcessMessage(CMessage&) override { return true; }
};

}  // namespace

// Adding the same observer twice reports success but registers it once. Unthreaded observers
// process each clone before NotifyObservers returns, in the order they were added. Removing an
// absent observer changes nothing, and the rest keep their order.
TEST(Observable, DeliversClonesOnceInOrderAndRemovesKeepOrder) {
    TSubject subject;
    TRecordingServer a, b, c;
    for (auto* observer : {&a, &b, &c})
        observer->Start();
    EXPECT_TRUE(subject.AddObserver(&a));
    EXPECT_TRUE(subject.AddObserver(&a));
    subject.AddObserver(&b);
    subject.AddObserver(&c);
    EXPECT_EQ(subject.ObserverCount(), 3);
    std::vector<std::string> order;
    a.OnProcess = [&] { order.push_back("a"); };
    b.OnProcess = [&] { order.push_back("b"); };
    c.OnProcess = [&] { order.push_back("c"); };
    auto message = Tagged("n1");
    // The order is complete on return because these started observers have no thread of their own.
    subject.NotifyObservers(*message);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(a.ProcessedTags().size(), 1u);
    subject.RemoveObserver(&b);
    subject.RemoveObserver(&b);
    order.clear();
    subject.NotifyObservers(*message);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_NE(message, nullptr);  // the caller keeps the original
}

// The refusing filter stops delivery to that observer only. The exception from the throwing
// observer is recorded on it with its name, and the last observer still gets both messages. None
// of these three observers was started.
TEST(Observable, FilterAndFailingObserver) {
    TSubject subject;
    TRecordingServer refusing(false, "n");
    TRecordingServer throwing;
    TRecordingServer last;
    subject.AddObserver(&refusing);
    subject.AddObserver(&throwing);
    subject.AddObserver(&last);
    auto refused = Tagged("n");
    subject.NotifyObservers(*refused);
    EXPECT_TRUE(refusing.ProcessedTags().empty());
    throwing.ThrowAll = true;
    auto failing = Tagged("f");
    subject.NotifyObservers(*failing);
    EXPECT_EQ(throwing.TakeLastError(),
              "Exception while message notify to observer " + throwing.GetName());
    EXPECT_EQ(last.ProcessedTags(), (std::vector<std::string>{"n", "f"}));
}

// A threaded observer receives its clone through its queue, so the test waits for its thread to
// process it.
TEST(Observable, ThreadedObserverGetsAQueuedClone) {
    TSubject subject;
    TRecordingServer observer(true);
    observer.Start();
    subject.AddObserver(&observer);
    auto message = Tagged("t");
    subject.NotifyObservers(*message);
    ASSERT_TRUE(observer.WaitFor(1));
    EXPECT_EQ(observer.ProcessedTags(), std::vector<std::string>{"t"});
}
