// Encoding and decoding of parameter messages of a typical size (a call's parameters).
#include <benchmark/benchmark.h>

#include "C_SystemMessage.h"

namespace {

// Fills the message with a code, five text parameters and one integer parameter; the 400-character
// "sdp" value makes up most of the encoded size.
void FillTypical(CSystemMessage& message) {
    message.Code = 1;
    message.SetParam("agent", "Sonivert_VIDIV (v0.1.0 build 1)");
    message.SetParam("contact", "sip:201@10.0.0.5:6002");
    message.SetParam("remote_ip", "10.0.0.1");
    message.SetParamInt("remote_port", 5060);
    message.SetParam("display_name", "Reception");
    message.SetParam("sdp", std::string(400, 's'));
}

// Encodes the same filled message into the same string on every iteration; DoNotOptimize keeps the
// encoded bytes from being discarded as unused.
void BM_SystemMessageEncode(benchmark::State& state) {
    CSystemMessage message;
    FillTypical(message);
    std::string wire;
    for (auto _ : state) {
        message.Encode(wire);
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemMessageEncode);

// Encodes once before the loop, so each iteration times constructing an empty message plus one
// Decode of the same wire text.
void BM_SystemMessageDecode(benchmark::State& state) {
    CSystemMessage source;
    FillTypical(source);
    std::string wire;
    source.Encode(wire);
    for (auto _ : state) {
        CSystemMessage message;
        benchmark::DoNotOptimize(message.Decode(wire));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemMessageDecode);

}  // namespace

BENCHMARK_MAIN();
