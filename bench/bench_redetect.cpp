// Re-detection after a USB telephone arrives: the user agent runs, logged in on the
// onboard sound card, as the headless program wires it (tests/app/T_HeadlessUsbRig.h),
// and a scripted Yealink telephone is plugged in. The time to its controller connected is
// the polling intervals the logic waited, counted on its hand-moved clock as if the
// telephone came just after a tick, plus the measured time of the ticks' own work (freeing
// the old controller, trying the families, linking the telephone, starting its terminals).
// Prints the median and the worst over the runs; the aim is at most 5 s. Exits 1 when
// the worst run misses it or the telephone is not taken. VIDIV_BENCH_QUICK=1 makes fewer
// runs; benchmark options (--benchmark_min_time) are ignored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "T_HeadlessUsbRig.h"

namespace {

constexpr double kAimMilliseconds = 5000;

struct TRun {
    double Milliseconds = 0;  // polling wait plus the ticks' work
    double WorkMilliseconds = 0;
    int Ticks = 0;
};

// One arrival on a fresh user agent; none when the chain did not come up or the telephone
// was not taken.
std::optional<TRun> MeasureOne() {
    headless_usb::TRig rig;
    rig.Start();
    if (!rig.TickUntil([&] { return rig.ConnectedOn<CCuffiaMinkiaController>(); })) {
        std::fprintf(stderr, "the user agent did not start on the sound card:\n%s\n",
                     rig.Printed().c_str());
        return std::nullopt;
    }
    rig.Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
    rig.Tick();

    TRun run;
    const int64_t waitedBefore = rig.ElapsedMilliseconds;
    const auto workedBefore = rig.WorkTime;
    rig.PlugPhone();
    constexpr int kTickLimit = 400;  // 100 s of polling: far beyond the aim
    // Each tick counts the interval that follows it, which is the wait before the first
    // tick when the telephone comes just after one.
    while (!rig.ConnectedOn<CYealinkController>() && run.Ticks < kTickLimit) {
        rig.Tick();
        ++run.Ticks;
    }
    if (!rig.ConnectedOn<CYealinkController>()) {
        std::fprintf(stderr, "the telephone was not taken:\n%s\n", rig.Printed().c_str());
        return std::nullopt;
    }
    run.WorkMilliseconds =
        std::chrono::duration<double, std::milli>(rig.WorkTime - workedBefore).count();
    run.Milliseconds = double(rig.ElapsedMilliseconds - waitedBefore) + run.WorkMilliseconds;
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const char* quick = std::getenv("VIDIV_BENCH_QUICK");
    const int runs = quick && std::string(quick) == "1" ? 3 : 20;
    std::vector<double> totals;
    std::vector<double> works;
    int fewestTicks = 0;
    int mostTicks = 0;
    for (int i = 0; i < runs; ++i) {
        const std::optional<TRun> run = MeasureOne();
        if (!run) return 1;
        totals.push_back(run->Milliseconds);
        works.push_back(run->WorkMilliseconds);
        fewestTicks = i == 0 ? run->Ticks : std::min(fewestTicks, run->Ticks);
        mostTicks = std::max(mostTicks, run->Ticks);
    }
    const double worst = *std::max_element(totals.begin(), totals.end());
    std::printf(
        "Re-detection, USB telephone arrived to its controller connected (%d runs):\n"
        "  median %.0f ms, worst %.0f ms (aim: at most %.0f ms)\n"
        "  polling ticks %d to %d; the ticks' own work: median %.1f ms, worst %.1f ms\n",
        runs, Median(totals), worst, kAimMilliseconds, fewestTicks, mostTicks, Median(works),
        *std::max_element(works.begin(), works.end()));
    return worst <= kAimMilliseconds ? 0 : 1;
}
