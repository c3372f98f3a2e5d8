/*
 * Resolves host names on a worker thread while callers only read a cache. GetResolvedHostFromCache
 * looks the host up through FindInsertCachedIp, which adds an empty entry for a new host. When the
 * address is empty or more than an hour old, it queues a skip-cache request. AddResolutionItem
 * pushes a fixed-size record, starts the jthread on first use and sets FWakeSet. Each turn of
 * Execute pops one record in ProcessOneRequest, resolves it with ResolveHost outside any lock and
 * stores the result with UpdateCache. Cache entries are matched by the exact host string and are
 * never removed.
 */
#include "C_DNSthread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "C_Factory.h"
#include "C_RecordCircularQueue.h"
#include "C_TxtLogger.h"
#include "ThreadPriority.h"
#include "Utilities.h"

namespace {

// With the queue empty, the thread sleeps at most this long; a new request (FWakeSet) or a stop
// ends the sleep early.
constexpr auto kIdlePoll = std::chrono::milliseconds(800);
// After each processed request the thread waits this long, ending early only on stop, so that
// lookups are spaced out even when many are queued.
constexpr auto kPauseBetweenRequests = std::chrono::milliseconds(200);

// Only the time of day goes into the refresh log line, as "HH.MM.SS"; the date part of the value
// is dropped.
std::string TimeOfDay(TDateTime value) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    DecodeDateTime(value, year, month, day, hour, minute, second, millisecond);
    char text[16];
    std::snprintf(text, sizeof text, "%02d.%02d.%02d", hour, minute, second);
    return text;
}

}  // namespace

// The factory's queue and logger are preferred; with no factory, or when it gives no queue, a
// local circular queue of 257-byte records is made instead, and Logger stays null so WriteLog does
// nothing.
CDNSthread::CDNSthread() {
    if (CFactory* factory = Factory()) {
        Requests = factory->NewRecordQueue(kRecordSize);
        Logger = factory->GetLogger();
    }
    if (!Requests) {
        Requests = std::make_unique<CRecordCircularQueue>();
        Requests->InitCircular(kRecordSize, 10, 10);
    }
}

CDNSthread::~CDNSthread() {
    Terminate();
}

// A second call finds the thread not joinable and returns at once. Holding FThreadLock across the
// join keeps AddResolutionItem from starting a thread meanwhile, though a later AddResolutionItem
// starts a new one.
void CDNSthread::Terminate() {
    std::lock_guard guard(FThreadLock);
    if (!FThread.joinable()) return;
    FThread.request_stop();
    {
        std::lock_guard wake(FWakeLock);
        FWake.notify_all();
    }
    FThread.join();
}

void CDNSthread::WriteLog(const std::string& text) {
    if (Logger) Logger->WriteLine(GetName(), Now(), 0, text);
}

// Example: host "pbx.local" with skipCache false gives bytes 0, 9, then the nine characters, with
// the rest left zero. A host longer than 255 characters is cut to 255, so RequestHost gives back
// only that prefix.
CDNSthread::TRequest CDNSthread::MakeRequest(const std::string& host, bool skipCache) {
    TRequest request{};
    const std::size_t length = std::min(host.size(), kMaxHostLength);
    request[0] = skipCache ? 1 : 0;
    request[1] = static_cast<uint8_t>(length);
    std::memcpy(request.data() + 2, host.data(), length);
    return request;
}

std::string CDNSthread::RequestHost(const TRequest& request) {
    return std::string(reinterpret_cast<const char*>(request.data() + 2), request[1]);
}

// The caller gets whatever is cached, stale or empty, and never waits; the queued request skips
// the cache because it was just checked here. Any exception yields an empty string.
std::string CDNSthread::GetResolvedHostFromCache(const std::string& host) {
    try {
        WriteLog("host: " + host);
        bool needsRefresh = false;
        const std::string address = FindInsertCachedIp(host, needsRefresh);
        if (address.empty() || needsRefresh) AddResolutionItem(MakeRequest(host, true));
        return address;
    } catch (...) {
        return {};
    }
}

// Lookup and insertion share one locked section, so two callers asking for the same new host add
// only one entry.
std::string CDNSthread::FindInsertCachedIp(const std::string& host, bool& needsRefresh) {
    needsRefresh = false;
    try {
        std::string address;
        TDateTime resolvedAt = 0;
        std::size_t length = 0;
        bool found = false;
        {
            std::lock_guard guard(CacheLock);
            for (const TCachedIp& entry : Cache) {
                if (entry.Host != host) continue;
                found = true;
                address = entry.Address;
                resolvedAt = entry.ResolvedAt;
                break;
            }
            if (!found) {
                Cache.push_back({host, {}, 0});
                length = Cache.size();
            }
        }
        if (!found) {
            WriteLog("IP not found for host " + host +
                     " -> new resolution needed. Len:" + std::to_string(length));
            return {};
        }
        // An empty address means a resolution is pending or failed: nothing to add.
        if (address.empty()) return {};
        // TDateTime counts days, so the difference times 86400 is seconds. Example: resolved 0.05
        // days ago gives 4320 s, above 3600, so a refresh is needed; exactly 3600 s does not need
        // one. fabs keeps the age positive if the clock went back.
        const double seconds = std::trunc(std::fabs(Now() - resolvedAt) * 86400.0);
        needsRefresh = seconds > static_cast<double>(kRefreshSeconds);
        WriteLog("IP found for host " + host + " -> " + address);
        if (needsRefresh) {
            WriteLog("Last resolution time " + TimeOfDay(resolvedAt) +
                     " -> update resolution needed ...");
        }
        return address;
    } catch (...) {
        needsRefresh = false;
        return {};
    }
}

// The return value is only the push result; the thread is started and woken even when the push
// failed.
bool CDNSthread::AddResolutionItem(const TRequest& request) {
    try {
        WriteLog("host: " + RequestHost(request) +
                 " - skip cache check: " + (request[0] == 1 ? "True" : "False"));
        const bool pushed = Requests->PushLocked(request.data());
        {
            std::lock_guard guard(FThreadLock);
            if (!FThread.joinable())
                FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
        }
        {
            std::lock_guard wake(FWakeLock);
            FWakeSet = true;
            FWake.notify_all();
        }
        return pushed;
    } catch (...) {
        SetLastError("Exception on \"AddResolutionItem\"");
        return false;
    }
}

// Only an existing entry is updated; a host that was never inserted is ignored. A failed attempt
// stores an empty address, so every later GetResolvedHostFromCache for that host queues a new
// request.
void CDNSthread::UpdateCache(const std::string& host, const std::string& address) {
    std::lock_guard guard(CacheLock);
    for (TCachedIp& entry : Cache) {
        if (entry.Host != host) continue;
        entry.Address = address;
        entry.ResolvedAt = Now();
        return;
    }
}

int32_t CDNSthread::GetCacheCount() {
    std::lock_guard guard(CacheLock);
    return static_cast<int32_t>(Cache.size());
}

bool CDNSthread::GetCachedIp(const std::string& host, TCachedIp& entry) {
    std::lock_guard guard(CacheLock);
    for (const TCachedIp& item : Cache) {
        if (item.Host != host) continue;
        entry = item;
        return true;
    }
    return false;
}

int32_t CDNSthread::GetPendingCount() {
    return Requests->GetCount();
}

// Records without the skip flag consult the cache first, which also inserts a new host so that
// UpdateCache has an entry to write to. A flagged record for a host not yet in the cache is
// resolved, but its result is dropped.
bool CDNSthread::ProcessOneRequest() {
    TRequest request{};
    if (!Requests->PopLocked(request.data())) return false;
    const std::string host = RequestHost(request);
    std::string address;
    bool needsRefresh = false;
    if (request[0] != 1) address = FindInsertCachedIp(host, needsRefresh);
    if (address.empty() || needsRefresh) {
        // The blocking lookup runs without any lock held.
        address = ResolveHost(host);
        UpdateCache(host, address);
    }
    return true;
}

// FWakeSet is cleared after each idle wait, so one queued request wakes the thread once. Requests
// are taken one per turn, so the loop pops again before it waits.
void CDNSthread::Execute(std::stop_token stop) {
    SetCurrentThreadName("DNSThread");
    try {
        while (!stop.stop_requested()) {
            if (!ProcessOneRequest()) {
                std::unique_lock wake(FWakeLock);
                // Passing the stop token lets a stop request end this wait as well as the
                // predicate or the timeout.
                FWake.wait_for(wake, stop, kIdlePoll, [this] { return FWakeSet; });
                FWakeSet = false;
                continue;
            }
            std::unique_lock wake(FWakeLock);
            FWake.wait_for(wake, stop, kPauseBetweenRequests, [] { return false; });
        }
    } catch (...) {
        // An error escaping a turn ends the thread, as a failed lookup never does.
    }
}
