// A re-entrant lock that counts its depth and logs its creation, destruction and
// unbalanced releases; the factory hands one out as the shared data lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CTxtLogger;

class CCriticalSection {
public:
    CCriticalSection(int32_t tag, CTxtLogger* logger);
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Acquire();
    void Release();
    void Release(const std::string& caller);
    int32_t GetDepth() const { return Depth.load(); }
    int32_t GetTag() const { return Tag; }

private:
    void WriteLog(const std::string& text);

    std::recursive_mutex Lock;
    std::atomic<int32_t> Depth{0};  // acquisitions minus releases
    int32_t Tag;
    CTxtLogger* Logger;
};
