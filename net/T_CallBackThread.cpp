/*
 * Watches one kind of kernel network change, IPv4 addresses or IPv4 routes, by joining the
 * matching netlink multicast group, and calls the owner's handler from its own thread after each
 * read. The constructor opens the socket and an eventfd, Start launches the thread, and Stop
 * requests the stop, writes the eventfd to end the wait, then joins. When opening fails the error
 * number is kept for Start to report, and no thread starts.
 */
#include "T_CallBackThread.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ThreadPriority.h"

TCallBackThread::TCallBackThread(TChange change, THandler handler)
    : FChange(change), FHandler(std::move(handler)) {
    TFileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = change == TChange::Address ? RTMGRP_IPV4_IFADDR : RTMGRP_IPV4_ROUTE;
    if (!fd.IsValid() ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Both descriptors stay invalid, which is what Start checks.
        FOpenError = errno;
        return;
    }
    TFileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.IsValid()) {
        FOpenError = errno;
        return;
    }
    // Moved in only once both opened, so a valid FNotification implies a valid FWake.
    FNotification = std::move(fd);
    FWake = std::move(wake);
}

TCallBackThread::~TCallBackThread() {
    Stop();
}

bool TCallBackThread::Start() {
    if (!FNotification.IsValid()) {
        SetLastError("network change notification not available, error: " +
                     std::to_string(FOpenError));
        return false;
    }
    // A second Start while the thread runs does nothing.
    if (!FThread.joinable())
        FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
    return true;
}

void TCallBackThread::Stop() {
    if (!FThread.joinable()) return;
    FThread.request_stop();
    const uint64_t one = 1;
    // A netlink socket cannot be shut down; the eventfd ends the wait instead.
    [[maybe_unused]] const ssize_t written = ::write(FWake.Get(), &one, sizeof one);
    // A Stop from inside the handler skips the join, which would wait on its own thread.
    if (std::this_thread::get_id() != FThread.get_id()) FThread.join();
}

bool TCallBackThread::IsRunning() const {
    return FThread.joinable();
}

void TCallBackThread::Execute(std::stop_token stop) {
    SetCurrentThreadName(GetName().c_str());
    std::vector<char> buffer(16384);
    while (!stop.stop_requested()) {
        pollfd waits[2] = {{FNotification.Get(), POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is checked before any read, so Stop takes effect even while notifications are
        // pending.
        if (stop.stop_requested() || (waits[1].revents & POLLIN) != 0) return;
        if ((waits[0].revents & (POLLIN | POLLERR)) == 0) continue;
        // The message is never parsed; any read counts as a change, so the handler may run once
        // per read for one burst of changes.
        const ssize_t received = ::recv(FNotification.Get(), buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            // An overrun only means that changes came faster than we read them: still a
            // change. Any other failure ends the watch.
            if (errno != ENOBUFS) return;
        }
        if (stop.stop_requested()) return;
        try {
            if (FHandler) FHandler();
        } catch (...) {
            // The owner's failure is its own; the watch goes on.
        }
    }
}
