// The lock a socket's receive thread holds around its owner's callbacks: the factory's
// system lock (a plain re-entrant lock) or a call's counting critical section. An empty
// lock means the callbacks run without one.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

class CCriticalSection;

class TRxLock {
public:
    TRxLock() = default;
    TRxLock(std::nullptr_t) {}
    TRxLock(std::recursive_mutex* lock) : FPlain(lock) {}
    TRxLock(CCriticalSection* lock) : FCounting(lock) {}

    bool IsEmpty() const { return FPlain == nullptr && FCounting == nullptr; }
    explicit operator bool() const { return !IsEmpty(); }
    bool operator==(const TRxLock&) const = default;

    void Enter() const;
    // `tag` names the holder in the counting lock's warning about an unbalanced release.
    void Leave(const std::string& tag) const;

private:
    std::recursive_mutex* FPlain = nullptr;
    CCriticalSection* FCounting = nullptr;
};
