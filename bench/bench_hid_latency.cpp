// From a HID input report to its event on the owner's thread: a scripted telephone's
// report is stamped when it is queued, read by the device's read thread, posted, decoded
// on an owner thread and stamped again by the hook handler. Reports p50, p99 and the
// maximum (should stay well under 20 ms at p99). Also the CPU that idle read and monitor
// threads take (should be nothing measurable).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/devices/T_ScriptedHid.h"
#include "T_HidApiAccess.h"
#include "T_UsbHidDevice.h"

namespace {

using TClock = std::chrono::steady_clock;

// An owner thread that runs posted work until stopped.
class TOwnerThread {
public:
    TOwnerThread()
        : FThread([this](std::stop_token stop) {
              while (!stop.stop_requested())
                  FQueue.RunOne();
          }) {}
    ~TOwnerThread() {
        FThread.request_stop();
        FQueue.Poster()([] {});  // wakes RunOne
    }
    THidPoster Poster() { return FQueue.Poster(); }

private:
    hid_test::TPostQueue FQueue;
    std::jthread FThread;
};

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

void BM_HidReportToOwnerEvent(benchmark::State& state) {
    hid_test::TScriptedHid hid;
    THidDeviceInfo info;
    info.VendorId = 0x6993;
    info.ProductId = 0xB021;
    info.UsagePage = TUsbHidDevice::kTelephonyUsagePage;
    hid.AddDevice("phone", info);
    TOwnerThread owner;
    TUsbHidDevice device(hid, owner.Poster());

    std::mutex lock;
    std::condition_variable arrived;
    int events = 0;
    TClock::time_point stamped;
    auto handler = [&](int32_t, int32_t) {
        std::lock_guard guard(lock);
        stamped = TClock::now();
        ++events;
        arrived.notify_all();
    };
    device.SetOnHookUp(handler);
    device.SetOnHookDown(handler);
    if (!device.LinkDevice(TUsbHidDevice::FAMILY_YEA_UH36)) {
        state.SkipWithError("scripted telephone not linked");
        return;
    }

    std::vector<double> latencies;
    for (auto _ : state) {
        std::unique_lock guard(lock);
        const int before = events;
        const TClock::time_point sent = TClock::now();
        hid.Inject("phone", {0x02, 0x02});  // hook toggle: one event per report
        if (!arrived.wait_for(guard, hid_test::kPatience, [&] { return events > before; })) {
            state.SkipWithError("event lost");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(stamped - sent).count());
    }
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["max_ms"] = Percentile(latencies, 1.0);
}
BENCHMARK(BM_HidReportToOwnerEvent)->Iterations(2000)->UseRealTime();

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A linked device that sends nothing and the udev monitor, left alone; the figure is the
// process's CPU over that time as a share of one core.
void BM_HidIdleThreads(benchmark::State& state) {
    hid_test::TScriptedHid hid;
    THidDeviceInfo info;
    info.VendorId = 0x6993;
    info.ProductId = 0xB021;
    info.UsagePage = TUsbHidDevice::kTelephonyUsagePage;
    hid.AddDevice("phone", info);
    TOwnerThread owner;
    TUsbHidDevice device(hid, owner.Poster());
    device.SetOnHookDown([](int32_t, int32_t) {});
    THidApiAccess access;
    auto monitor = access.CreateMonitor();
    const bool monitoring = monitor->Start([](const THidChange&) {});
    if (!device.LinkDevice(TUsbHidDevice::FAMILY_YEA_UH36)) {
        state.SkipWithError("scripted telephone not linked");
        return;
    }
    const auto idle = std::chrono::seconds(state.range(0));
    double share = 0;
    for (auto _ : state) {
        const double cpu = ProcessCpuSeconds();
        const auto wall = TClock::now();
        std::this_thread::sleep_for(idle);
        const double seconds = std::chrono::duration<double>(TClock::now() - wall).count();
        share = (ProcessCpuSeconds() - cpu) / seconds;
    }
    state.counters["cpu_percent"] = share * 100;
    state.counters["monitor"] = monitoring ? 1 : 0;
    if (monitoring) monitor->Stop();
}
BENCHMARK(BM_HidIdleThreads)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
