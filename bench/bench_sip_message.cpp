// Throughput of the SIP message text: parse, encode, and parse followed by encode for the
// messages of a call's life (REGISTER and its challenge, INVITE with SDP, 180, 200 with
// SDP, ACK, BYE, OPTIONS). Items per second are messages per second; the time column is
// nanoseconds per message. After the benchmarks, 1,000,000 messages are parsed one after
// another into fresh message objects, as the transport does, and the peak resident size
// before and after is printed: it must not grow.
//
// Extra option: --parses=N changes the number of messages of the memory run;
// VIDIV_BENCH_QUICK=1 makes it 10,000 (a short run that only shows the program works).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "C_SipMessage.h"

namespace {

// SDP body shared by the INVITE and 200 samples.
const std::string kSdp =
    "v=0\r\n"
    "o=- 3912480023 3912480023 IN IP4 10.0.0.2\r\n"
    "s=VIDIV\r\n"
    "c=IN IP4 10.0.0.2\r\n"
    "t=0 0\r\n"
    "m=audio 5004 RTP/AVP 8 0 9 18 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:40\r\n"
    "a=sendrecv\r\n"
    "a=rtcp:5005 IN IP4 10.0.0.2\r\n"
    "a=ssrc:3221225473 cname:100@10.0.0.2\r\n"
    "a=label:1\r\n";

// Appends a Content-Length computed from the body, the blank line and the body; an empty body
// gives "Content-Length: 0".
std::string WithBody(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Via and dialog headers shared by several samples, so those samples carry the same branch, tags
// and Call-ID.
const std::string kVia = "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK1A2B3C4D5\r\n";
const std::string kDialog =
    "From: \"Desk 100\" <sip:100@10.0.0.1>;tag=5E1D2C3B\r\n"
    "To: <sip:200@10.0.0.1>;tag=as6d4f1a2b\r\n"
    "Call-ID: 0001A2B300C4D5E6\r\n";

struct TSample {
    const char* Name;
    std::string Text;
};

// Eight messages; each gets three benchmarks in RegisterAll, and all eight are cycled through in
// the fresh-object runs.
const std::array<TSample, 8> kSamples = {{
    {"REGISTER", WithBody("REGISTER sip:10.0.0.1 SIP/2.0\r\n" + kVia +
                              "Max-Forwards: 70\r\n"
                              "From: <sip:100@10.0.0.1>;tag=5E1D2C3B\r\n"
                              "To: <sip:100@10.0.0.1>\r\n"
                              "Call-ID: 0001A2B300C4D5E6\r\n"
                              "CSeq: 4711 REGISTER\r\n"
                              "Contact: <sip:100@10.0.0.2:5060>\r\n"
                              "Expires: 3600\r\n"
                              "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO\r\n"
                              "User-Agent: VIDIV v0.1.0 build 1\r\n",
                          "")},
    {"401", WithBody("SIP/2.0 401 Unauthorized\r\n" + kVia +
                         "From: <sip:100@10.0.0.1>;tag=5E1D2C3B\r\n"
                         "To: <sip:100@10.0.0.1>;tag=as0e2d5f1c\r\n"
                         "Call-ID: 0001A2B300C4D5E6\r\n"
                         "CSeq: 4711 REGISTER\r\n"
                         "Server: PBX\r\n"
                         "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY\r\n"
                         "WWW-Authenticate: Digest algorithm=MD5, realm=\"pbx\", "
                         "nonce=\"5f3a9c1e\"\r\n",
                     "")},
    {"INVITE", WithBody("INVITE sip:200@10.0.0.1 SIP/2.0\r\n" + kVia +
                            "Max-Forwards: 70\r\n"
                            "From: \"Desk 100\" <sip:100@10.0.0.1>;tag=5E1D2C3B\r\n"
                            "To: <sip:200@10.0.0.1>\r\n"
                            "Call-ID: 0001A2B300C4D5E6\r\n"
                            "CSeq: 812 INVITE\r\n"
                            "Contact: <sip:100@10.0.0.2:5060>\r\n"
                            "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO\r\n"
                            "Supported: replaces\r\n"
                            "User-Agent: VIDIV v0.1.0 build 1\r\n"
                            "Content-Type: application/sdp\r\n",
                        kSdp)},
    {"180", WithBody("SIP/2.0 180 Ringing\r\n" + kVia + kDialog +
                         "CSeq: 812 INVITE\r\n"
                         "Contact: <sip:200@10.0.0.1:5060>\r\n",
                     "")},
    {"200-SDP", WithBody("SIP/2.0 200 OK\r\n" + kVia + kDialog +
                             "CSeq: 812 INVITE\r\n"
                             "Contact: <sip:200@10.0.0.1:5060>\r\n"
                             "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER\r\n"
                             "Supported: replaces, timer\r\n"
                             "Content-Type: application/sdp\r\n",
                         kSdp)},
    {"ACK", WithBody("ACK sip:200@10.0.0.1:5060 SIP/2.0\r\n" + kVia + "Max-Forwards: 70\r\n" +
                         kDialog + "CSeq: 812 ACK\r\n",
                     "")},
    {"BYE", WithBody("BYE sip:200@10.0.0.1:5060 SIP/2.0\r\n" + kVia + "Max-Forwards: 70\r\n" +
                         kDialog + "CSeq: 813 BYE\r\n",
                     "")},
    {"OPTIONS", WithBody("OPTIONS sip:100@10.0.0.2:5060 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK0c1e2a3b;rport\r\n"
                         "Max-Forwards: 70\r\n"
                         "From: \"PBX\" <sip:pbx@10.0.0.1>;tag=as12ab34cd\r\n"
                         "To: <sip:100@10.0.0.2:5060>\r\n"
                         "Call-ID: 4f1e2d3c4b5a69788796a5b4c3d2e1f0@10.0.0.1:5060\r\n"
                         "CSeq: 102 OPTIONS\r\n"
                         "Contact: <sip:pbx@10.0.0.1:5060>\r\n"
                         "Accept: application/sdp\r\n",
                         "")},
}};

// One message object is reused, so each decode goes into an object the previous decode already
// filled.
void Parse(benchmark::State& state, const std::string& text) {
    CSipMessage message;
    for (auto _ : state) {
        if (!message.Decode(text)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(message.Method);
    }
    state.SetItemsProcessed(state.iterations());
}

// The message is decoded once before the loop; the loop times Encode alone, writing into the same
// string each time.
void Encode(benchmark::State& state, const std::string& text) {
    CSipMessage message;
    if (!message.Decode(text)) state.SkipWithError("decode failed");
    std::string encoded;
    for (auto _ : state) {
        message.Encode(encoded);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// Decode and encode in turn on the same object and output string.
void ParseEncode(benchmark::State& state, const std::string& text) {
    CSipMessage message;
    std::string encoded;
    for (auto _ : state) {
        if (!message.Decode(text)) state.SkipWithError("decode failed");
        message.Encode(encoded);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// A new message object per datagram, as the transport receives them, over the whole mix.
void ParseEncodeFreshMix(benchmark::State& state) {
    // next cycles through the samples: indexes 0 to 7, then back to 0.
    size_t next = 0;
    std::string encoded;
    for (auto _ : state) {
        // Construction and destruction of the message are inside the timed loop, as they are for
        // each datagram the transport receives.
        auto message = std::make_unique<CSipMessage>();
        if (!message->Decode(kSamples[next].Text)) state.SkipWithError("decode failed");
        message->Encode(encoded);
        benchmark::DoNotOptimize(encoded.data());
        next = (next + 1) % kSamples.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
    for (const TSample& sample : kSamples) {
        const std::string& text = sample.Text;
        // The lambdas hold references to entries of kSamples, which lives for the whole program.
        // Benchmarks are named after the sample, such as "Parse/REGISTER"; with the mix, 25 are
        // registered.
        benchmark::RegisterBenchmark((std::string("Parse/") + sample.Name).c_str(),
                                     [&text](benchmark::State& s) { Parse(s, text); });
        benchmark::RegisterBenchmark((std::string("Encode/") + sample.Name).c_str(),
                                     [&text](benchmark::State& s) { Encode(s, text); });
        benchmark::RegisterBenchmark((std::string("ParseEncode/") + sample.Name).c_str(),
                                     [&text](benchmark::State& s) { ParseEncode(s, text); });
    }
    benchmark::RegisterBenchmark("ParseEncode/FreshMessageMix", ParseEncodeFreshMix);
}

// ru_maxrss is the process's peak resident size in kilobytes on Linux. It never falls, so a
// difference between two readings shows only a new peak.
long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Parses `count` messages one after another, each into a new message object.
void MemoryRun(long count) {
    long failures = 0;
    // The message is a local of the lambda, so each parse builds and destroys a new object.
    const auto parse = [&failures](size_t i) {
        CSipMessage message;
        if (!message.Decode(kSamples[i % kSamples.size()].Text)) ++failures;
    };
    // 10,000 warm-up parses run before the first reading, so one-time growth lands in the
    // baseline.
    for (size_t i = 0; i < 10000; ++i)
        parse(i);
    const long before = PeakKilobytes();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
        parse(static_cast<size_t>(i));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long after = PeakKilobytes();
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count();
    // When count is 0, the time per message is printed as 0; when no time elapsed, the rate is
    // printed as 0.
    std::printf(
        "Parsed %ld messages one after another (new message object each): %.0f ns per "
        "message, %.0f messages per second, %ld failures\n",
        count, count ? ns / static_cast<double>(count) : 0.0,
        ns > 0 ? static_cast<double>(count) * 1e9 / ns : 0.0, failures);
    std::printf("Peak memory (ru_maxrss): %ld KB before, %ld KB after, growth %ld KB\n", before,
                after, after - before);
}

}  // namespace

int main(int argc, char** argv) {
    // The default is 1,000,000 messages; if the quick-run environment variable is set at all,
    // whatever its value, it is 10,000.
    long parses = std::getenv("VIDIV_BENCH_QUICK") != nullptr ? 10000 : 1000000;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        // --parses= is removed from argv before the benchmark library sees it, which would
        // otherwise report it as unrecognized. "--parses=500" gives 500, and text that is not a
        // number gives 0.
        if (std::strncmp(argv[i], "--parses=", 9) == 0) {
            parses = std::strtol(argv[i] + 9, nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    // Any argument left over that the library does not recognize ends the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The memory run follows the benchmarks every time, whatever benchmarks a filter selected.
    MemoryRun(parses);
    return 0;
}
