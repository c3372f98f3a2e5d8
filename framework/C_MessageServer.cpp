/*
 * Runs a per-object message queue: SendMessage stamps each message and pushes it, and ProcessQueue
 * pops messages and hands them to ProcessMessage, raising alarms for long queue waits or slow
 * handling. With a thread, a push or Start sets a pending flag and wakes a loop that drains the
 * queue; without one, the caller drains it, as SendSyncMessage does. The queue is made once on
 * first use, from the factory when one exists. Running gates processing, so Stop leaves messages
 * queued until the next Start.
 */
#include "C_MessageServer.h"

#include <chrono>

#include "C_Factory.h"
#include "DateTime.h"

CMessageServer::CMessageServer(int32_t id, bool hasThread) : CObject(id), FHasThread(hasThread) {}

// The thread is joined before the queue is emptied, so no pass can pop while items are being
// deleted.
CMessageServer::~CMessageServer() {
    StopThread();
    DestroyQueued();
}

void CMessageServer::DestroyQueued() {
    if (!Queue) return;
    CObject* item = nullptr;
    // Leftover items are deleted here; one throwing destructor does not stop the rest.
    while (Queue->Pop(item)) {
        try {
            delete item;
        } catch (...) {
            SetLastError("Exception while destroying");
        }
    }
}

void CMessageServer::StopThread() {
    if (Thread.joinable()) {
        Thread.request_stop();
        FWake.notify_all();
        Thread.join();
    }
}

bool CMessageServer::CheckInMessage(CMessage&) {
    return true;
}

std::unique_ptr<CObjectQueue> CMessageServer::CreateQueue() {
    std::unique_ptr<CObjectQueue> queue;
    if (CFactory* factory = Factory()) queue = factory->NewObjectQueue();
    // Falls back to a local, initialised queue when there is no factory or it returns none.
    if (!queue) {
        queue = std::make_unique<CObjectQueue>();
        queue->Init();
    }
    return queue;
}

CObjectQueue& CMessageServer::GetQueue() {
    // call_once gives concurrent first callers one shared queue.
    std::call_once(FQueueOnce, [this] { Queue = CreateQueue(); });
    return *Queue;
}

int32_t CMessageServer::GetQueueCount() {
    return GetQueue().GetCount();
}

void CMessageServer::OnQueueAlarm(CMessage*, const std::string&) {}

void CMessageServer::OnProcessingAlarm(CMessage*, const std::string&) {}

// On a successful push the queue takes ownership and message is left empty; a failed push reports
// and destroys the message yet still returns true. False comes only from a null or rejected
// message or an exception, whose text carries step, e.g. 3 when the push failed and its error was
// being read.
bool CMessageServer::SendMessage(std::unique_ptr<CMessage>& message) {
    EnterLock();
    int step = 0;
    bool result = false;
    try {
        if (message && CheckInMessage(*message)) {
            step = 1;
            message->Stamp();
            step = 2;
            CObjectQueue& queue = GetQueue();
            if (queue.Push(message.get())) {
                message.release();
                WakeThread();
            } else {
                step = 3;
                std::string error = queue.TakeLastError();
                step = 4;
                SetLastError(error);
                step = 5;
                OnQueueAlarm(message.get(), "Push message failed -> " + error);
                step = 6;
                message.reset();
                step = 7;
            }
            result = true;
        }
    } catch (...) {
        SetLastError("Exception while \"SendMessage\" executing -> " + std::to_string(step));
        result = false;
    }
    LeaveLock();
    return result;
}

bool CMessageServer::SendSyncMessage(std::unique_ptr<CMessage>& message) {
    // Processing runs on the caller's thread even when the server also has its own.
    if (!SendMessage(message)) return false;
    return ProcessQueue();
}

bool CMessageServer::ProcessQueue() {
    // While stopped this does nothing and still reports success.
    if (!Running.load()) return true;
    try {
        CObjectQueue& queue = GetQueue();
        // Only items present on entry are handled; later pushes wait for the next pass.
        const int32_t count = queue.GetCount();
        for (int32_t i = 0; i < count; ++i) {
            // Nothing is processed once stopped; what is left waits for the next start.
            if (!Running.load()) break;
            CObject* item = nullptr;
            if (!queue.Pop(item)) continue;
            // Items enter the queue through SendMessage as messages, which this cast relies on.
            std::unique_ptr<CMessage> message(static_cast<CMessage*>(item));
            const uint32_t start = GetTickCount();
            // Unsigned subtraction stays right across tick wrap-around: enqueued at 4294967290 and
            // started at 4 gives 10 ms.
            const uint32_t waited = start - message->EnqueueTick;
            const int32_t threshold = GetQueueTimeThreshold();
            // A negative threshold alarms on every message; with 100 the alarm starts at 101 ms.
            if (threshold < 0 || waited > static_cast<uint32_t>(threshold))
                OnQueueAlarm(message.get(),
                             "Queue time alarm: " + std::to_string(waited) +
                                 " msec -> queue len: " + std::to_string(queue.GetCount()));
            try {
                ProcessMessage(*message);
            } catch (...) {
                SetLastError("Exception while message processing");
            }
            const uint32_t took = GetTickCount() - start;
            if (took > 50)
                OnProcessingAlarm(message.get(),
                                  "Processing time alarm: " + std::to_string(took) + " msec");
        }
        return true;
    } catch (...) {
        SetLastError("Exception while message processing");
        return false;
    }
}

void CMessageServer::ThreadLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(FThreadLock);
            // Woken by a message or a start, never by time: an idle server costs nothing.
            if (!FWake.wait(lock, stop, [this] { return FWorkPending; })) break;
            FWorkPending = false;
        }
        ++FThreadPasses;
        if (Running.load()) ProcessQueue();
    }
}

void CMessageServer::WakeThread() {
    if (!FHasThread) return;
    {
        std::lock_guard guard(FThreadLock);
        FWorkPending = true;
    }
    FWake.notify_one();
}

bool CMessageServer::Start() {
    EnterLock();
    bool result = true;
    Running = true;
    try {
        // Only the first Start of a threaded server creates its thread; later starts reuse it.
        if (FHasThread && !Thread.joinable())
            Thread = std::jthread([this](std::stop_token stop) { ThreadLoop(stop); });
        // What was queued while stopped is processed now.
        WakeThread();
    } catch (...) {
        SetLastError("Exception while starting");
        result = false;
    }
    LeaveLock();
    return result;
}

bool CMessageServer::Stop() {
    EnterLock();
    // The thread stays alive but idles while not running: nothing is processed between
    // Stop and the next Start.
    Running = false;
    LeaveLock();
    return true;
}
