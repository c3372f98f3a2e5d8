// Network namespaces seen from a test process: run a piece of work inside one (the
// sockets it makes stay there, whatever thread uses them later), or move the calling
// thread into one for as long as an object lives.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

// Runs `work` on a thread of its own inside namespace `ns`; false when it could not enter.
inline bool InNamespace(const std::string& ns, const std::function<void()>& work) {
    bool entered = false;
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) work();
    }).join();
    return entered;
}

// Moves the calling thread (and so the threads and processes it starts later) into a
// namespace, and back where it was when the object goes.
class TNamespaceGuard {
public:
    TNamespaceGuard() = default;
    ~TNamespaceGuard() { Leave(); }
    TNamespaceGuard(const TNamespaceGuard&) = delete;
    TNamespaceGuard& operator=(const TNamespaceGuard&) = delete;

    bool Enter(const std::string& ns) {
        Leave();
        FHome = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = FHome >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!entered) Leave();
        return entered;
    }
    void Leave() {
        if (FHome < 0) return;
        ::setns(FHome, CLONE_NEWNET);
        ::close(FHome);
        FHome = -1;
    }

private:
    int FHome = -1;  // the namespace the thread came from
};
