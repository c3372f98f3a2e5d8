/*
 * Keeps the process's list of local IPv4 addresses and owns every UDP socket in numbered, reusable
 * slots. Init marks the registry started and fills HostName, AdapterAddresses and LocalAddresses
 * through RefreshAddresses from the injected address source. GetUdpSocket refuses to create
 * sockets before that. GetUdpSocket fills the first empty slot and DropUDPSocket empties it. A
 * dropped socket whose receive thread is still running is parked in FFinishing until
 * DestroyFinished sees the thread ended. The recursive Lock guards all state, while stopping a
 * socket happens outside it.
 */
#include "C_NetworkInterface.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "C_UDPSocket.h"
#include "Utilities.h"

namespace {

// Any address in the 127.x.x.x range counts as loopback; the test is on the text prefix only.
bool IsLoopbackAddress(const std::string& address) {
    return address.starts_with("127.");
}

}  // namespace

CNetworkInterface::CNetworkInterface(TAddressSource source)
    : CLoggable(0, false), FSource(std::move(source)) {}

// Both socket lists are moved out under the lock and destroyed after it is released. Parked
// sockets are destroyed without checking whether their receive thread has ended.
CNetworkInterface::~CNetworkInterface() {
    try {
        if (IsStarted()) Cleanup();
        std::vector<std::unique_ptr<CUDPSocket>> sockets;
        std::vector<std::unique_ptr<CUDPSocket>> finishing;
        {
            std::lock_guard guard(Lock);
            sockets = std::move(Sockets);
            finishing = std::move(FFinishing);
        }
        for (std::size_t slot = 0; slot < sockets.size(); ++slot) {
            if (!sockets[slot]) continue;
            LogOperation("Free",
                         "warning: udp socket #" + std::to_string(slot) + " not yet destroyed!");
            sockets[slot].reset();
        }
        finishing.clear();
        LogOperation("Free", "ip interface successfully destroyed!");
    } catch (...) {
        // A destructor reports what it can and never throws.
    }
}

void CNetworkInterface::LogOperation(const std::string& operation, const std::string& text) {
    if (GetVerbosity() > 0) Log(ID, "\"" + operation + "\" -> " + text);
}

// The result is IsStarted, which is true even when reading the addresses fails; only the log line
// differs. Started is set before the refresh.
bool CNetworkInterface::Init() {
    // Linux has no socket library to start: the activation always succeeds.
    {
        std::lock_guard guard(Lock);
        Started = true;
    }
    LogOperation("Init", "Win sock activation OK.");
    if (RefreshAddresses()) {
        LogOperation("Init", "ip interface successfully created!");
    } else {
        LogOperation("Init", "an error occurred while creating ip interface!");
    }
    return IsStarted();
}

// Two lists come out of one read. AdapterAddresses holds the running interfaces with their masks.
// LocalAddresses holds every interface that is up, loopback last. When the source fails, both
// lists, errno's report and HostName are left as before and errno is cleared. When gethostname
// fails, AdapterAddresses is already replaced but LocalAddresses and HostName keep their old
// values.
bool CNetworkInterface::RefreshAddresses() {
    std::vector<TInterfaceAddress> found;
    if (!FSource || !FSource(found)) {
        LogOperation("Init", "an error occurred while reading the interface addresses! error: " +
                                 std::to_string(errno));
        errno = 0;
        return false;
    }
    std::vector<TLocalAddress> adapters;
    for (const TInterfaceAddress& item : found) {
        if (item.Running) adapters.push_back({item.Address, item.MaskLength});
    }
    // The buffer is one byte longer than HOST_NAME_MAX and only size-1 is offered to gethostname,
    // so the last byte stays zero and the name is always terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        LogOperation("Init",
                     "an error occurred while getting hostname! error: " + std::to_string(errno));
        errno = 0;
        std::lock_guard guard(Lock);
        AdapterAddresses = std::move(adapters);
        return false;
    }
    // The addresses of the interfaces that are up, loopback last: the first one is the
    // default local address of the transports and of address selection.
    std::vector<TLocalAddress> locals;
    std::vector<bool> operational;  // whether the mask came from an operational interface
    for (const bool loopback : {false, true}) {
        for (const TInterfaceAddress& item : found) {
            if (!item.Up || item.Loopback != loopback) continue;
            TLocalAddress local{item.Address, 0};
            // The mask is known for operational interfaces only.
            const auto adapter =
                std::find_if(adapters.begin(), adapters.end(),
                             [&](const TLocalAddress& a) { return a.Address == item.Address; });
            if (adapter != adapters.end()) local.MaskLength = adapter->MaskLength;
            locals.push_back(local);
            // Kept parallel to locals, it decides below whether a mask is logged; a mask of 0 from
            // an operational interface is still logged.
            operational.push_back(adapter != adapters.end());
        }
    }
    {
        std::lock_guard guard(Lock);
        HostName = name;
        AdapterAddresses = std::move(adapters);
        // Copied, not moved, because the logging loop below still reads locals.
        LocalAddresses = locals;
    }
    LogOperation("Init", "host name: " + std::string(name));
    for (std::size_t i = 0; i < locals.size(); ++i) {
        const std::string prefix =
            "local ip address #" + std::to_string(i + 1) + ": " + locals[i].Address;
        LogOperation("Init", prefix);
        if (operational[i])
            LogOperation("Init",
                         prefix + " with mask size: " + std::to_string(locals[i].MaskLength));
    }
    return true;
}

// True whenever the registry is started and the refresh did not throw, even if RefreshAddresses
// returned false; callers then see the previous lists.
bool CNetworkInterface::RefreshIfStarted() {
    if (!IsStarted()) return false;
    try {
        RefreshAddresses();
        return true;
    } catch (...) {
        return false;
    }
}

bool CNetworkInterface::IsStarted() {
    std::lock_guard guard(Lock);
    return Started;
}

int32_t CNetworkInterface::GetLocalAddressCount() {
    std::lock_guard guard(Lock);
    return static_cast<int32_t>(LocalAddresses.size());
}

std::string CNetworkInterface::GetLocalAddress(int32_t index) {
    std::lock_guard guard(Lock);
    if (index < 0 || index >= static_cast<int32_t>(LocalAddresses.size())) return {};
    // An index out of range gives an empty string; a valid one gives the address cut to at most 20
    // characters.
    return LocalAddresses[static_cast<std::size_t>(index)].Address.substr(0, 20);
}

int32_t CNetworkInterface::GetMaskLength(int32_t index) {
    std::lock_guard guard(Lock);
    if (index < 0 || index >= static_cast<int32_t>(LocalAddresses.size())) return 0;
    return LocalAddresses[static_cast<std::size_t>(index)].MaskLength;
}

std::vector<CNetworkInterface::TLocalAddress> CNetworkInterface::GetLocalAddresses() {
    std::lock_guard guard(Lock);
    return LocalAddresses;
}

std::vector<CNetworkInterface::TLocalAddress> CNetworkInterface::GetAdapterAddresses() {
    std::lock_guard guard(Lock);
    return AdapterAddresses;
}

std::string CNetworkInterface::GetHostName() {
    std::lock_guard guard(Lock);
    return HostName;
}

bool CNetworkInterface::IsLocalAddress(const std::string& address) {
    std::lock_guard guard(Lock);
    return std::any_of(LocalAddresses.begin(), LocalAddresses.end(),
                       [&](const TLocalAddress& local) { return local.Address == address; });
}

bool CNetworkInterface::IsNetworkAvailable() {
    if (!RefreshIfStarted()) return false;
    std::lock_guard guard(Lock);
    // Any loopback address, not only 127.0.0.1: none of them reaches another machine.
    return std::any_of(LocalAddresses.begin(), LocalAddresses.end(), [](const TLocalAddress& a) {
        return IsIPv4Address(a.Address) && !IsLoopbackAddress(a.Address);
    });
}

int32_t CNetworkInterface::GetSocketCount() {
    std::lock_guard guard(Lock);
    return static_cast<int32_t>(Sockets.size());
}

// Parked sockets are reclaimed first, so their slots are already emptied. The search and the
// creation both run under Lock, so two callers never claim the same slot. The slot index becomes
// the socket's ID. Example: slots [s0, empty, s2] reuse slot 1; slots [s0, s1] append slot 2. The
// address and port are only logged here and the socket is not bound. `step` tells which stage
// threw: 3 the search, 4 the growth, 5 the construction.
CUDPSocket* CNetworkInterface::GetUdpSocket(const std::string& address, uint16_t port,
                                            const TRxLock& rxLock) {
    DestroyFinished();
    int step = 0;
    try {
        std::lock_guard guard(Lock);
        LogOperation("GetUDPSocket",
                     "Getting socket for binding " + address + ":" + std::to_string(port) +
                         " - udp socket array length: " + std::to_string(Sockets.size()));
        if (!Started) {
            LogOperation("GetUdpSocket", "failure: win sock not yet activated!");
            SetLastError("failure: win sock not yet activated!");
            return nullptr;
        }
        try {
            step = 3;
            int32_t index = -1;
            for (std::size_t i = 0; i < Sockets.size(); ++i) {
                if (!Sockets[i]) {
                    index = static_cast<int32_t>(i);
                    break;
                }
            }
            LogOperation("GetUdpSocket",
                         "GetUdpSocket -> available socket id: " + std::to_string(index));
            step = 4;
            if (index < 0) {
                LogOperation("GetUdpSocket", "UDP socket array increasing -> current length: " +
                                                 std::to_string(Sockets.size()));
                // Growing the vector moves only the owning pointers, so socket pointers already
                // handed out stay valid.
                Sockets.emplace_back();
                index = static_cast<int32_t>(Sockets.size()) - 1;
                LogOperation("GetUdpSocket",
                             "New UDP socket array length: " + std::to_string(Sockets.size()));
            }
            step = 5;
            Sockets[static_cast<std::size_t>(index)] = std::make_unique<CUDPSocket>(index, rxLock);
            return Sockets[static_cast<std::size_t>(index)].get();
        } catch (...) {
            const std::string text =
                "Exception on udp socket create -> error code: " + std::to_string(step);
            LogOperation("GetUdpSocket", text);
            SetLastError(text);
            return nullptr;
        }
    } catch (...) {
        LogOperation("GetUdpSocket", "Exception on GetUdpSocket");
        SetLastError("Exception on GetUdpSocket");
        return nullptr;
    }
}

// The socket is found by pointer identity, and its slot is emptied under the lock, so the slot is
// reusable before the socket is even stopped. A pointer that is not registered, or is already
// dropped, fails with a log line.
bool CNetworkInterface::DropUDPSocket(CUDPSocket* socket) {
    if (!socket) return false;
    std::unique_ptr<CUDPSocket> dropped;
    std::size_t index = 0;
    try {
        std::lock_guard guard(Lock);
        for (; index < Sockets.size(); ++index) {
            if (Sockets[index].get() == socket) {
                dropped = std::move(Sockets[index]);
                break;
            }
        }
    } catch (...) {
        LogOperation("DropUDPSocket",
                     "Exception on DropUDPSocket at index: " + std::to_string(index));
        return false;
    }
    const std::string endpoint =
        socket->GetBindAddress() + ":" + std::to_string(socket->GetBindPort());
    if (!dropped) {
        LogOperation("DropUDPSocket", "Drop socket: " + endpoint + " failure: socket not found.");
        SetLastError("Drop socket: " + endpoint + " failure: socket not found.");
        return false;
    }
    // Not under the registry lock: stopping waits for the socket's receive thread.
    try {
        if (dropped->IsActive()) dropped->Stop();
        if (dropped->IsRxThreadRunning()) {
            // The thread waits for a lock that our caller may be holding: it ends as soon
            // as that lock is free, and is joined then.
            std::lock_guard guard(Lock);
            FFinishing.push_back(std::move(dropped));
        } else {
            // Destroyed here, with Lock released, because its receive thread has already ended.
            dropped.reset();
        }
    } catch (...) {
        LogOperation("DropUDPSocket", "Exception on destroy UdpSocket");
    }
    LogOperation("DropUDPSocket", "Drop socket " + endpoint + " OK");
    // Also reclaims sockets parked by earlier drops whose threads have ended since.
    DestroyFinished();
    return true;
}

// Sockets whose threads ended are moved out under the lock and the emptied entries are erased.
// Destruction then happens after the lock is released.
void CNetworkInterface::DestroyFinished() {
    std::vector<std::unique_ptr<CUDPSocket>> finished;
    {
        std::lock_guard guard(Lock);
        for (auto& socket : FFinishing) {
            if (!socket->IsRxThreadRunning()) finished.push_back(std::move(socket));
        }
        std::erase(FFinishing, nullptr);
    }
    finished.clear();
}

bool CNetworkInterface::Start() {
    // The result comes from CLoggable; the success line is logged whatever it returns.
    const bool result = CLoggable::Start();
    LogOperation("Start", "ip interface successfully started!");
    return result;
}

bool CNetworkInterface::Stop() {
    const bool result = CLoggable::Stop();
    LogOperation("Start", "ip interface successfully stopped!");
    return result;
}

// Only Started is cleared; sockets and address lists stay. Afterwards GetUdpSocket refuses and
// IsNetworkAvailable returns false.
void CNetworkInterface::Cleanup() {
    std::lock_guard guard(Lock);
    if (!Started) {
        LogOperation("Free", "win sock clean-up failed! not previously activated.");
        return;
    }
    // Nothing to release on Linux.
    Started = false;
}
