// Logger figures: lines per second written to disk from four producer threads, and the
// cost of one WriteLine call (formatting and queuing; the caller never waits for the
// disk). Prints its figures; VIDIV_BENCH_QUICK=1 makes the run short.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "C_TxtLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

int main() {
    const bool quick = std::getenv("VIDIV_BENCH_QUICK") != nullptr;
    const int perThread = quick ? 5000 : 100000;
    char pattern[] = "/tmp/vidiv-bench-XXXXXX";
    const std::string folder = std::string(mkdtemp(pattern)) + "/";
    {
        CTxtLogger logger(folder, "Bench");
        const std::string text = "INVITE sip:201@10.0.0.1 -> 100 Trying (transaction z9hG4bK1A2B)";

        // Throughput to disk: producers keep within the ring by waiting for the writer
        // every 1000 lines, so every line reaches the file.
        auto start = Clock::now();
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    logger.WriteLine("Producer", 46000.5, t, text);
                    if (i % 1000 == 999) logger.Flush();
                }
            });
        for (auto& producer : producers)
            producer.join();
        logger.Flush();
        const double elapsed = Seconds(start);
        std::printf("logger: %d lines from 4 threads to disk in %.3f s = %.0f lines/s\n",
                    4 * perThread, elapsed, 4 * perThread / elapsed);

        // Cost of one call, measured in batches that fit the ring; the wait for the
        // writer between batches is not counted.
        const int batches = quick ? 5 : 100;
        const int batch = 4000;
        double callSeconds = 0;
        for (int b = 0; b < batches; ++b) {
            auto batchStart = Clock::now();
            for (int i = 0; i < batch; ++i)
                logger.WriteLine("Caller", 46000.5, i, text);
            callSeconds += Seconds(batchStart);
            logger.Flush();
        }
        std::printf("logger: WriteLine costs %.0f ns per call (%d calls)\n",
                    callSeconds * 1e9 / (batches * batch), batches * batch);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
