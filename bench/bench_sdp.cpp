// Decode and encode of a typical 12-line audio offer, as every INVITE, 200 and ACK with a
// body costs the call session once or twice.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "C_SdpSession.h"

namespace {

const std::string kOffer =
    "v=0\r\n"
    "o=- 3973070478 208142209 IN IP4 192.168.10.21\r\n"
    "s=-\r\n"
    "c=IN IP4 192.168.10.21\r\n"
    "t=0 0\r\n"
    "m=audio 34718 RTP/AVP 0 8 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n";

void BM_SdpDecodeEncode(benchmark::State& state) {
    CSdpSession session;
    for (auto _ : state) {
        session.EncodedText = kOffer;
        if (!session.Decode() || !session.Encode()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(session.EncodedText.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdpDecodeEncode);

void BM_SdpBuildAnswer(benchmark::State& state) {
    const std::vector<int32_t> local = {117, 9, 8, 18, 0};
    for (auto _ : state) {
        TSdpAnswer answer = BuildAnswer(kOffer, local, false);
        benchmark::DoNotOptimize(answer.Sdp.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdpBuildAnswer);

}  // namespace

BENCHMARK_MAIN();
