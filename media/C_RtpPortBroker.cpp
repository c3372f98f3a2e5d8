/*
 * Keeps a growable list of slots under one recursive mutex, one slot per step of three above the
 * base port. GetPort reuses the lowest free slot or appends a new one, ReleasePort maps a port
 * back to its slot by integer division, and GetPortsInUse counts the taken slots. Slots are never
 * removed while the broker lives, so the list only grows to the highest slot ever used. The
 * destructor reports every slot still taken.
 */
#include "C_RtpPortBroker.h"

#include <algorithm>
#include <string>

namespace {

constexpr uint32_t kPortStep = 3;  // RTP, RTCP and one spare per media
constexpr uint32_t kHighestPort = 65535;

}  // namespace

CRtpPortBroker::CRtpPortBroker(uint16_t basePort, int32_t id)
    : CLoggable(id, false), BasePort(basePort) {}

// Builds a "|"-joined list of the ports of taken slots and clears the list inside the lock, then
// logs after the lock is released. Example: base 20000 with slots 0 and 2 taken gives
// "20000|20006".
CRtpPortBroker::~CRtpPortBroker() {
    try {
        std::string list;
        int count = 0;
        {
            std::lock_guard guard(Lock);
            for (std::size_t i = 0; i < Slots.size(); ++i) {
                if (Slots[i]) continue;
                if (count++ > 0) list += '|';
                list += std::to_string(BasePort + kPortStep * i);
            }
            Slots.clear();
        }
        if (count > 0) {
            Log(ID, "Warning!! there are \"" + std::to_string(count) +
                        "\" rtp port not released -> " + list);
        }
    } catch (...) {
        // A destructor reports what it can and never throws.
    }
}

uint16_t CRtpPortBroker::GetPort() {
    try {
        uint32_t port = 0;
        std::size_t index = 0;
        {
            std::lock_guard guard(Lock);
            // Example: base 20000 and slots [taken, free, taken] stop at index 1 and yield 20003.
            // With no free slot the index equals the size, and a new slot is appended below.
            while (index < Slots.size() && !Slots[index])
                ++index;
            port = BasePort + kPortStep * static_cast<uint32_t>(index);
            // A slot past the last port number would wrap around to low ports that
            // belong to other programs.
            if (port > kHighestPort) {
                // The slot is left unmarked when the port is out of range, so a failed call does
                // not change the count in use.
                SetLastError("No RTP port left above " + std::to_string(BasePort));
                if (GetVerbosity() > 0) Log(ID, "GetPort -> " + GetLastError());
                return 0;
            }
            if (index < Slots.size()) {
                Slots[index] = false;
            } else {
                Slots.push_back(false);
            }
        }
        if (GetVerbosity() >= 3) {
            Log(ID, "GetPort -> available port found: " + std::to_string(port) +
                        " - index: " + std::to_string(index));
        }
        return static_cast<uint16_t>(port);
    } catch (...) {
        SetLastError("Exception on \"GetPort\"");
        Log(ID, GetLastError());
        return 0;
    }
}

bool CRtpPortBroker::ReleasePort(uint16_t port) {
    try {
        const bool trace = GetVerbosity() > 2;
        if (trace) Log(ID, "Release port : " + std::to_string(port));
        // Ports below the base belong to no slot; the division alone would round the two
        // just below it up to slot 0.
        if (port < BasePort) return false;
        // Integer division maps every port of a step to its slot: at base 20000, both 20004 and
        // 20005 free slot 1. Releasing a slot that is already free still returns true.
        const std::size_t index = (port - BasePort) / kPortStep;
        {
            std::lock_guard guard(Lock);
            if (index >= Slots.size()) return false;
            Slots[index] = true;
        }
        if (trace) Log(ID, "Release port index: " + std::to_string(index) + " OK.");
        return true;
    } catch (...) {
        SetLastError("Exception on \"ReleasePort\" #" + std::to_string(port));
        Log(ID, GetLastError());
        return false;
    }
}

int32_t CRtpPortBroker::GetPortsInUse() {
    std::lock_guard guard(Lock);
    return static_cast<int32_t>(std::count(Slots.begin(), Slots.end(), false));
}
