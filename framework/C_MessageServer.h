// An object with an input queue of messages and, optionally, a processing thread of its
// own. Senders hand messages over with SendMessage; the server takes them in order,
// processes and destroys them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "C_Message.h"
#include "C_ObjectQueue.h"

class CMessageServer : public CObject {
public:
    CMessageServer(int32_t id, bool hasThread);
    ~CMessageServer() override;

    // Milliseconds a message may wait in the queue before the queue-time alarm.
    virtual int32_t GetQueueTimeThreshold() { return 100; }
    // The work done for one queued message; the server destroys the message afterwards.
    virtual bool ProcessMessage(CMessage& message) = 0;
    // Whether this server takes the message.
    virtual bool CheckInMessage(CMessage& message);
    virtual std::unique_ptr<CObjectQueue> CreateQueue();
    // Bracket SendMessage, Start and Stop; subclasses take their own lock here.
    virtual void EnterLock() {}
    virtual void LeaveLock() {}
    virtual void OnQueueAlarm(CMessage* message, const std::string& text);
    virtual void OnProcessingAlarm(CMessage* message, const std::string& text);
    virtual bool Start();
    virtual bool Stop();
    // One processing pass over the messages queued when it begins.
    virtual bool ProcessQueue();

    // Hands the message over. True: the server took it (the pointer is emptied). False:
    // the message stays with the caller.
    bool SendMessage(std::unique_ptr<CMessage>& message);
    // SendMessage, then one processing pass in the caller's thread.
    bool SendSyncMessage(std::unique_ptr<CMessage>& message);

    bool IsRunning() const { return Running.load(); }
    bool HasThread() const { return FHasThread; }
    int32_t GetQueueCount();
    // Times the processing thread woke up; it wakes only for messages and starts.
    uint64_t GetThreadPasses() const { return FThreadPasses.load(); }

protected:
    CObjectQueue& GetQueue();
    // Ends and joins the processing thread. A subclass with a thread calls it in its own
    // destructor, so the thread never calls into a half-destroyed object.
    void StopThread();

    std::atomic<bool> Running{false};

private:
    void ThreadLoop(std::stop_token stop);
    void WakeThread();
    void DestroyQueued();

    std::once_flag FQueueOnce;
    std::unique_ptr<CObjectQueue> Queue;  // made on first use, so CreateQueue can be overridden
    const bool FHasThread;
    std::mutex FThreadLock;
    std::condition_variable_any FWake;
    bool FWorkPending = false;  // under FThreadLock: a message or a start since the last pass
    std::atomic<uint64_t> FThreadPasses{0};
    std::jthread Thread;  // present once started, when the server has a thread
};
