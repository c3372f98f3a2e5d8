// Host name resolution off the senders' threads: senders read a cache and never wait;
// names that are missing or older than an hour are queued and resolved by a thread of
// its own with the platform's blocking lookup.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "C_Object.h"
#include "DateTime.h"

class CRecordCircularQueue;
class CTxtLogger;

class CDNSthread : public CObject {
public:
    struct TCachedIp {
        std::string Host;          // as asked, letter case included
        std::string Address;       // empty until resolved, or when the last attempt failed
        TDateTime ResolvedAt = 0;  // the last attempt; 0 for a new entry
    };
    // A request record: the skip-cache flag, then the host as a length byte and 255
    // character bytes.
    static constexpr uint16_t kRecordSize = 257;
    static constexpr std::size_t kMaxHostLength = 255;
    static constexpr int64_t kRefreshSeconds = 3600;
    using TRequest = std::array<uint8_t, kRecordSize>;

    // The thread starts with the first queued request.
    CDNSthread();
    ~CDNSthread() override;

    std::string GetDefaultName() const override { return "DNSThread"; }

    // The cached address (possibly empty or stale); queues a resolution when the entry is
    // missing, empty or older than an hour.
    std::string GetResolvedHostFromCache(const std::string& host);
    // The cached address; adds an empty entry for a new host. `needsRefresh` is true
    // for an address resolved more than an hour ago.
    std::string FindInsertCachedIp(const std::string& host, bool& needsRefresh);
    // Queues a request and starts the thread if needed.
    virtual bool AddResolutionItem(const TRequest& request);
    // Stores the result of an attempt (empty when it failed) with the time of now.
    virtual void UpdateCache(const std::string& host, const std::string& address);

    static TRequest MakeRequest(const std::string& host, bool skipCache);
    static std::string RequestHost(const TRequest& request);

    int32_t GetCacheCount();
    bool GetCachedIp(const std::string& host, TCachedIp& entry);
    int32_t GetPendingCount();
    // Ends and joins the thread. A subclass that overrides the virtual operations calls
    // it in its own destructor, so that the thread never calls into a half-gone object.
    void Terminate();

private:
    void Execute(std::stop_token stop);
    // Resolves one queued request; false when the queue is empty.
    bool ProcessOneRequest();
    void WriteLog(const std::string& text);

    std::recursive_mutex CacheLock;  // guards Cache
    std::vector<TCachedIp> Cache;    // in order of first request, never shrunk
    std::unique_ptr<CRecordCircularQueue> Requests;
    CTxtLogger* Logger = nullptr;  // the factory's, when there is one

    std::mutex FWakeLock;
    std::condition_variable_any FWake;
    bool FWakeSet = false;   // a request was queued since the thread last looked
    std::mutex FThreadLock;  // guards the thread's creation and end
    std::jthread FThread;
};
