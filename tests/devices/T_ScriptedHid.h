// A scripted stand-in for the system's HID devices, for tests of what is built on
// IHidAccess: named devices that can be plugged, unplugged and made to refuse opening;
// input reports queued by the test and read by the device's reader; output reports kept
// (or refused). Also the owner's thread as a queue the test drains, and a button timer
// driven by hand.
//
// Fixture scripts have one line per step: "time device report-bytes", e.g.
//   0    yealink  02 02
//   300  -
// time is in milliseconds on the manual timer, "-" only lets time pass, the bytes are
// hexadecimal (the report id first, for a device that uses report ids).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "I_HidAccess.h"
#include "T_UsbHidDevice.h"

namespace hid_test {

// Long enough never to be reached on a loaded machine; only a broken test waits this long.
constexpr auto kPatience = std::chrono::seconds(10);

class TScriptedHid : public IHidAccess {
public:
    // What the test and the device's open handle share.
    struct TDeviceState {
        std::mutex Lock;
        std::condition_variable Changed;
        std::deque<std::vector<uint8_t>> Reports;
        std::vector<std::vector<uint8_t>> Written;
        bool ReportIds = true;
        bool Unplugged = false;
        bool FailWrites = false;
        int32_t OpenHandles = 0;
        int32_t ReadsWaiting = 0;
    };

    void AddDevice(const std::string& name, THidDeviceInfo info, bool reportIds = true,
                   bool noPermission = false) {
        std::lock_guard guard(FLock);
        if (info.Path.empty()) info.Path = "/dev/hidraw-" + name;
        TEntry& entry = FDevices[name];
        entry.Info = info;
        entry.NoPermission = noPermission;
        entry.Present = true;
        entry.State = std::make_shared<TDeviceState>();
        entry.State->ReportIds = reportIds;
        FOrder.push_back(name);
    }

    // Takes the device out of the enumeration; failReads also makes its open handle's reads
    // fail, as the kernel does once the node is gone.
    void Unplug(const std::string& name, bool failReads = true) {
        auto state = State(name);
        {
            std::lock_guard guard(FLock);
            FDevices.at(name).Present = false;
        }
        std::lock_guard guard(state->Lock);
        state->Unplugged = failReads;
        state->Changed.notify_all();
    }

    void Inject(const std::string& name, std::vector<uint8_t> bytes) {
        auto state = State(name);
        std::lock_guard guard(state->Lock);
        state->Reports.push_back(std::move(bytes));
        state->Changed.notify_all();
    }

    std::shared_ptr<TDeviceState> State(const std::string& name) {
        std::lock_guard guard(FLock);
        return FDevices.at(name).State;
    }

    std::vector<std::vector<uint8_t>> Written(const std::string& name) {
        auto state = State(name);
        std::lock_guard guard(state->Lock);
        return state->Written;
    }

    int32_t OpenHandles(const std::string& name) {
        auto state = State(name);
        std::lock_guard guard(state->Lock);
        return state->OpenHandles;
    }

    std::vector<THidDeviceInfo> Enumerate() override {
        std::lock_guard guard(FLock);
        std::vector<THidDeviceInfo> result;
        for (const auto& name : FOrder)
            if (FDevices.at(name).Present) result.push_back(FDevices.at(name).Info);
        return result;
    }

    THidOpenResult Open(const std::string& path) override {
        std::lock_guard guard(FLock);
        THidOpenResult result;
        for (auto& [name, entry] : FDevices) {
            if (entry.Info.Path != path || !entry.Present) continue;
            if (entry.NoPermission) {
                result.NoPermission = true;
                result.Error = "Permission denied";
                return result;
            }
            result.Handle = std::make_unique<THandle>(entry.State);
            return result;
        }
        result.Error = "No such device";
        return result;
    }

    std::unique_ptr<IHidMonitor> CreateMonitor() override { return nullptr; }

private:
    class THandle : public IHidHandle {
    public:
        explicit THandle(std::shared_ptr<TDeviceState> state) : FState(std::move(state)) {
            std::lock_guard guard(FState->Lock);
            ++FState->OpenHandles;
        }
        ~THandle() override {
            std::lock_guard guard(FState->Lock);
            --FState->OpenHandles;
        }
        THidReadResult Read(THidReport& report, int32_t timeoutMilliseconds) override {
            std::unique_lock lock(FState->Lock);
            ++FState->ReadsWaiting;
            FState->Changed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                     [&] { return FState->Unplugged || !FState->Reports.empty(); });
            --FState->ReadsWaiting;
            if (FState->Unplugged) return THidReadResult::Failed;
            if (FState->Reports.empty()) return THidReadResult::Timeout;
            std::vector<uint8_t> bytes = std::move(FState->Reports.front());
            FState->Reports.pop_front();
            report.ReportId = 0;
            size_t skip = 0;
            if (FState->ReportIds && !bytes.empty()) {
                report.ReportId = bytes[0];
                skip = 1;
            }
            report.Data.assign(bytes.begin() + skip, bytes.end());
            return THidReadResult::Report;
        }
        bool Write(const uint8_t* data, size_t length) override {
            std::lock_guard guard(FState->Lock);
            if (FState->Unplugged || FState->FailWrites) return false;
            FState->Written.emplace_back(data, data + length);
            return true;
        }

    private:
        std::shared_ptr<TDeviceState> FState;
    };

    struct TEntry {
        THidDeviceInfo Info;
        bool NoPermission = false;
        bool Present = true;
        std::shared_ptr<TDeviceState> State;
    };

    std::mutex FLock;
    std::map<std::string, TEntry> FDevices;
    std::vector<std::string> FOrder;  // enumeration order
};

// The owner's thread: work posted from any thread waits until the test runs it.
class TPostQueue {
public:
    THidPoster Poster() {
        return [this](std::function<void()> work) {
            std::lock_guard guard(FLock);
            FWork.push_back(std::move(work));
            FChanged.notify_all();
        };
    }

    // Waits for one piece of posted work and runs it; false if none came.
    bool RunOne() {
        std::function<void()> work;
        {
            std::unique_lock lock(FLock);
            if (!FChanged.wait_for(lock, kPatience, [this] { return !FWork.empty(); }))
                return false;
            work = std::move(FWork.front());
            FWork.pop_front();
        }
        work();
        return true;
    }

    // Runs whatever is queued now, without waiting.
    void RunPending() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard guard(FLock);
                if (FWork.empty()) return;
                work = std::move(FWork.front());
                FWork.pop_front();
            }
            work();
        }
    }

    // Waits until some work is queued; false if none came.
    bool WaitPending() {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, kPatience, [this] { return !FWork.empty(); });
    }

    size_t Pending() {
        std::lock_guard guard(FLock);
        return FWork.size();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FWork;
};

// A button timer that ticks only when the test moves time on.
class TManualTimer : public IButtonTimer {
public:
    void Start(int32_t intervalMilliseconds, std::function<void()> tick) override {
        FRunning = true;
        FInterval = intervalMilliseconds;
        FSinceTick = 0;
        FTick = std::move(tick);
    }
    void Stop() override { FRunning = false; }
    bool IsRunning() const override { return FRunning; }

    // Moves time on by milliseconds, ticking at every interval while running.
    void Advance(int32_t milliseconds) {
        while (milliseconds > 0) {
            if (!FRunning) return;
            const int32_t step = std::min(milliseconds, FInterval - FSinceTick);
            FSinceTick += step;
            milliseconds -= step;
            if (FSinceTick == FInterval) {
                FSinceTick = 0;
                auto tick = FTick;
                tick();
            }
        }
    }

private:
    bool FRunning = false;
    int32_t FInterval = 0;
    int32_t FSinceTick = 0;
    std::function<void()> FTick;
};

// One step of a fixture script.
struct TScriptStep {
    int32_t Time = 0;
    std::string Device;  // "-": time passes only
    std::vector<uint8_t> Bytes;
};

inline std::vector<TScriptStep> ParseScript(const std::string& text) {
    std::vector<TScriptStep> steps;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        TScriptStep step;
        if (!(words >> step.Time >> step.Device)) continue;  // blank line
        std::string byte;
        while (words >> byte)
            step.Bytes.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
        steps.push_back(std::move(step));
    }
    return steps;
}

}  // namespace hid_test
