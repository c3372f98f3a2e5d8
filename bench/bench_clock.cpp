// The clock's cost per tick with 1000 listeners, all due at every tick (the tick is
// driven by hand, so only the walk and the calls are measured).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "C_Clock.h"
#include "C_Clocked.h"

namespace {

class TListener : public CClocked {
public:
    TListener() : CClocked(0, false) {}
    bool ProcessMessage(CMessage&) override { return true; }
    bool ProcessClockEvent(int32_t, int32_t) override {
        ++Calls;
        return true;
    }
    long Calls = 0;
};

void BM_ClockTick(benchmark::State& state) {
    std::recursive_mutex lock;
    CClock clock(1, &lock, 20, TThreadPriority::Normal);
    std::vector<std::unique_ptr<TListener>> listeners;
    for (int64_t i = 0; i < state.range(0); ++i) {
        listeners.push_back(std::make_unique<TListener>());
        clock.AddClockListener(listeners.back().get(), static_cast<int32_t>(state.range(1)));
        listeners.back()->SetClockID(1);
        listeners.back()->Start();
        clock.EnableClockListener(listeners.back().get());
    }
    clock.DoClock();
    for (auto _ : state)
        clock.DoClock();
    state.counters["listeners"] = static_cast<double>(state.range(0));
    state.counters["calls/tick"] = static_cast<double>(clock.MaxCalls());
}
BENCHMARK(BM_ClockTick)->Args({1000, 20})->Args({1000, 500})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
