// Helpers of the network tests: a log collector to attach to loggable objects, network
// namespaces that a test creates and removes, and the receive inbox of a socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "C_LogMessage.h"
#include "C_Observer.h"

// Collects the text of every log line of the objects it observes, in the thread that
// logs.
class TLogCollector : public CObserver {
public:
    TLogCollector() : CObserver(0, false) {}
    bool OnMessage(CMessage& message) override {
        if (auto* line = dynamic_cast<CLogMessage*>(&message)) {
            std::lock_guard guard(FLock);
            FLines.push_back(line->Text);
        }
        return true;
    }
    std::vector<std::string> Lines() {
        std::lock_guard guard(FLock);
        return FLines;
    }
    int Count(const std::string& text) {
        std::lock_guard guard(FLock);
        return static_cast<int>(std::count(FLines.begin(), FLines.end(), text));
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Lines that begin with `prefix`.
    int CountPrefix(const std::string& prefix) {
        std::lock_guard guard(FLock);
        return static_cast<int>(std::count_if(
            FLines.begin(), FLines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    std::mutex FLock;
    std::vector<std::string> FLines;
};

// A network namespace of the test's own, removed when the object goes (also when the
// test fails). Creating one needs root and iproute2; Ok() tells whether it worked.
class TTestNamespace {
public:
    TTestNamespace() {
        static std::atomic<int> counter{0};
        FName = "vidiv-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        FOk = Shell("ip netns add " + FName);
    }
    ~TTestNamespace() {
        if (FOk) Shell("ip netns delete " + FName);
    }
    TTestNamespace(const TTestNamespace&) = delete;
    TTestNamespace& operator=(const TTestNamespace&) = delete;

    bool Ok() const { return FOk; }
    const std::string& Name() const { return FName; }
    // "ip -n <name> " + arguments; true when it succeeded.
    bool Ip(const std::string& arguments) { return Shell("ip -n " + FName + " " + arguments); }
    // Runs `body` in a thread that has entered the namespace, and waits for it.
    void Run(const std::function<void()>& body) {
        std::jthread worker([&] {
            const int fd = ::open(("/run/netns/" + FName).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (!entered) {
                ADD_FAILURE() << "cannot enter network namespace " << FName;
                return;
            }
            body();
        });
    }
    // A veth pair "va" / "vb", both up, inside the namespace.
    bool AddVethPair() {
        return Ip("link add va type veth peer name vb") && Ip("link set va up") &&
               Ip("link set vb up");
    }

private:
    static bool Shell(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string FName;
    bool FOk = false;
};

#define VIDIV_REQUIRE_NAMESPACE(ns)                                                 \
    if (!(ns).Ok())                                                                 \
    GTEST_SKIP() << "cannot create a network namespace (needs root and iproute2); " \
                    "CI runs this test as root"

// Counts calls of a handler and lets the test wait for the count to grow.
class TCallCounter {
public:
    void Call() {
        std::lock_guard guard(FLock);
        ++FCount;
        FChanged.notify_all();
    }
    int Count() {
        std::lock_guard guard(FLock);
        return FCount;
    }
    // Waits until the count exceeds `than`; false after 10 seconds without.
    bool WaitAbove(int than) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, std::chrono::seconds(10), [&] { return FCount > than; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FCount = 0;
};

// The system call a thread of this process is blocked in (-1 when running or unknown).
inline long BlockedSyscall(int32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return -1;
    return number;
}

// Waits until the thread blocks in the given system call (SYS_recvmsg, SYS_futex); false
// after 10 seconds.
inline bool WaitUntilBlockedIn(int32_t tid, long syscall) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (BlockedSyscall(tid) != syscall) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
