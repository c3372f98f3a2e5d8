/*
 * Turns a classic pcap file into per-direction RTP streams and measures them. ReadRtpStreams walks
 * the capture records and peels link, IPv4 and UDP headers through IpPacket. ParseRtp splits the
 * RTP header from the payload, and packets are grouped by source, destination and SSRC. A
 * TRtpStream can then check its headers and timing, or join its payloads and decode them through
 * the G.711, G.722 (spandsp) or G.729 (bcg729) decoders. ToneFrequency reads back a played tone by
 * scanning Goertzel powers, and the WAV reader and writer move samples to and from files.
 */
#include "T_RtpCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <sstream>
#include <tuple>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
// After <cmath>: spandsp declares lrint and friends of its own when math.h has not.
// telephony.h before g722.h, which uses its declaration macros.
#include <spandsp/telephony.h>

#include <spandsp/g722.h>

namespace {

// Network byte order, as used in the IPv4, UDP and RTP headers.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Little-endian, as used in native-order pcap headers and in WAV files.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

std::string Address(const uint8_t* ip, uint16_t port) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(port);
}

// A file that cannot be opened reads as an empty vector, which every caller rejects by size.
std::vector<uint8_t> ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The IPv4 packet inside a captured frame of `linkType`, or nullptr.
const uint8_t* IpPacket(int linkType, const uint8_t* frame, size_t length, size_t& ipLength) {
    size_t offset = 0;
    uint16_t protocol = 0;
    // The EtherType sits at byte 12; a 0x8100 tag pushes it 4 bytes on, so the IP header starts at
    // 18 instead of 14.
    if (linkType == 1) {  // Ethernet, perhaps with one VLAN tag
        if (length < 14) return nullptr;
        offset = 12;
        protocol = Be16(frame + offset);
        if (protocol == 0x8100 && length >= 18) {
            offset += 4;
            protocol = Be16(frame + offset);
        }
        offset += 2;
    } else if (linkType == 113) {  // Linux cooked capture
        if (length < 16) return nullptr;
        // In the first cooked format the protocol ends the 16-byte header; in the second it leads
        // a 20-byte one.
        protocol = Be16(frame + 14);
        offset = 16;
    } else if (linkType == 276) {  // Linux cooked capture v2
        if (length < 20) return nullptr;
        protocol = Be16(frame);
        offset = 20;
    } else {
        return nullptr;
    }
    // Anything but IPv4, or fewer than the 20 bytes of a minimal IP header after the link header,
    // is skipped.
    if (protocol != 0x0800 || length < offset + 20) return nullptr;
    ipLength = length - offset;
    return frame + offset;
}

// The RTP packet in one UDP payload, when it looks like one.
std::optional<TRtpPacket> ParseRtp(const uint8_t* data, size_t length, uint32_t& ssrc) {
    // The top two bits hold the version, and only version 2 passes. With the marker bit masked
    // off, types 72 to 76 are what a second byte of 200 to 204 leaves.
    if (length < 12 || data[0] >> 6 != 2) return std::nullopt;
    const uint8_t type = data[1] & 0x7f;
    if (type >= 72 && type <= 76) return std::nullopt;  // RTCP 200 to 204
    TRtpPacket packet;
    packet.Version = data[0] >> 6;
    packet.PayloadType = type;
    packet.Marker = (data[1] & 0x80) != 0;
    packet.Sequence = Be16(data + 2);
    packet.Timestamp = Be32(data + 4);
    ssrc = Be32(data + 8);
    // The low four bits count 4-byte CSRC entries. An extension adds its 4-byte header plus its
    // length in 32-bit words. An oversized count makes start pass end and drops the packet.
    size_t start = 12 + 4 * static_cast<size_t>(data[0] & 0x0f);
    if ((data[0] & 0x10) && length >= start + 4) start += 4 + 4 * size_t{Be16(data + start + 2)};
    size_t end = length;
    // With the padding bit set, the last byte tells how many bytes to drop from the end, capped at
    // the whole length.
    if ((data[0] & 0x20) && length > 0) end -= std::min<size_t>(data[length - 1], length);
    if (start > end) return std::nullopt;
    packet.Payload.assign(data + start, data + end);
    return packet;
}

}  // namespace

std::vector<TRtpStream> ReadRtpStreams(const std::string& pcapFile, size_t minimumPackets) {
    const std::vector<uint8_t> bytes = ReadBytes(pcapFile);
    if (bytes.size() < 24) return {};
    const uint32_t magic = Le32(bytes.data());
    // The magic tells byte order and whether the record fraction is in micro- or nanoseconds. Any
    // other magic leaves no streams.
    const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    const bool nanoseconds = magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
    if (!swapped && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return {};
    auto word = [&](size_t at) { return swapped ? Be32(&bytes[at]) : Le32(&bytes[at]); };
    const int linkType = static_cast<int>(word(20) & 0xffff);

    std::map<std::tuple<std::string, std::string, uint32_t>, size_t> index;
    std::vector<TRtpStream> streams;
    for (size_t at = 24; at + 16 <= bytes.size();) {
        // Each 16-byte record header gives seconds, the fraction and then the captured length. For
        // example, 12 s plus 500000 microseconds gives 12.5.
        const double time = word(at) + word(at + 4) / (nanoseconds ? 1e9 : 1e6);
        const size_t length = word(at + 8);
        at += 16;
        // A record cut short by the end of the file ends the walk.
        if (at + length > bytes.size()) break;
        const uint8_t* frame = &bytes[at];
        at += length;
        size_t ipLength = 0;
        const uint8_t* ip = IpPacket(linkType, frame, length, ipLength);
        // Only UDP datagrams with no fragment offset and no more-fragments flag are kept, since a
        // fragment would hold only part of the payload.
        if (!ip || ip[9] != 17 || (Be16(ip + 6) & 0x3fff) != 0) continue;  // UDP, whole
        const size_t header = 4 * static_cast<size_t>(ip[0] & 0x0f);
        if (ipLength < header + 8) continue;
        const uint8_t* udp = ip + header;
        // The UDP length field is trusted only as far as the captured bytes reach.
        const size_t udpLength = std::min<size_t>(Be16(udp + 4), ipLength - header);
        if (udpLength < 8) continue;
        uint32_t ssrc = 0;
        auto packet = ParseRtp(udp + 8, udpLength - 8, ssrc);
        if (!packet) continue;
        packet->Time = time;
        // The key holds direction and SSRC, so the two directions of a call, or a new SSRC on the
        // same ports, become separate streams.
        auto key =
            std::make_tuple(Address(ip + 12, Be16(udp)), Address(ip + 16, Be16(udp + 2)), ssrc);
        auto found = index.find(key);
        if (found == index.end()) {
            found = index.emplace(key, streams.size()).first;
            streams.push_back({std::get<0>(key), std::get<1>(key), ssrc, {}});
        }
        streams[found->second].Packets.push_back(std::move(*packet));
    }
    // Pruning after grouping drops stray UDP traffic that happened to parse as RTP a few times.
    std::erase_if(streams,
                  [&](const TRtpStream& stream) { return stream.Packets.size() < minimumPackets; });
    return streams;
}

// The map iterates types in ascending order and only a strictly larger count replaces the best. A
// tie therefore goes to the lower type, and an empty stream gives 0.
uint8_t TRtpStream::MainPayloadType() const {
    std::map<uint8_t, size_t> counts;
    for (const TRtpPacket& packet : Packets)
        ++counts[packet.PayloadType];
    uint8_t main = 0;
    size_t most = 0;
    for (const auto& [type, count] : counts)
        if (count > most) std::tie(main, most) = std::tie(type, count);
    return main;
}

// Fewer than two packets give 0.
double TRtpStream::LargestGap() const {
    double largest = 0;
    for (size_t i = 1; i < Packets.size(); ++i)
        largest = std::max(largest, Packets[i].Time - Packets[i - 1].Time);
    return largest;
}

// N packets span N-1 intervals: 51 packets from 0.0 s to 1.0 s give 50 per second.
double TRtpStream::PacketRate() const {
    if (Packets.size() < 2) return 0;
    const double life = Packets.back().Time - Packets.front().Time;
    return life > 0 ? (Packets.size() - 1) / life : 0;
}

// Packet 50 is taken as the end of the first second at 20 ms per packet. With fewer than 100
// packets the plain rate is used. Example: 150 packets, packet 50 at 1.0 s, last at 3.0 s, gives
// 99 / 2 = 49.5.
double TRtpStream::SteadyPacketRate() const {
    constexpr size_t kFirstSecond = 50;
    if (Packets.size() < 2 * kFirstSecond) return PacketRate();
    const double life = Packets.back().Time - Packets[kFirstSecond].Time;
    return life > 0 ? (Packets.size() - 1 - kFirstSecond) / life : 0;
}

std::vector<std::string> TRtpStream::HeaderFaults(uint8_t payloadType, uint32_t timestampStep,
                                                  uint8_t eventType, double largestGap) const {
    std::vector<std::string> faults;
    // A fault that repeats on every packet is told once.
    auto add = [&](const std::string& fault) {
        // At most 20 faults are kept, so a stream broken throughout still gives a short report.
        if (faults.size() < 20) faults.push_back(fault);
    };
    const std::string name = Source + " -> " + Destination + ": ";
    bool wrongVersion = false, wrongType = false;
    for (size_t i = 0; i < Packets.size(); ++i) {
        const TRtpPacket& packet = Packets[i];
        // Version and payload type faults are reported only for the first offending packet.
        if (packet.Version != 2 && !wrongVersion) {
            wrongVersion = true;
            add(name + "version " + std::to_string(packet.Version));
        }
        if (packet.PayloadType != payloadType && packet.PayloadType != eventType && !wrongType) {
            wrongType = true;
            add(name + "payload type " + std::to_string(packet.PayloadType));
        }
        if (i == 0) continue;
        const TRtpPacket& before = Packets[i - 1];
        // The cast makes 65535 followed by 0 count as +1.
        if (packet.Sequence != static_cast<uint16_t>(before.Sequence + 1))
            add(name + "sequence " + std::to_string(before.Sequence) + " then " +
                std::to_string(packet.Sequence));
        // Only two audio packets in a row are compared, so telephone events between them break the
        // chain instead of being reported. Unsigned subtraction lets the timestamp wrap.
        if (packet.PayloadType == payloadType && before.PayloadType == payloadType &&
            packet.Timestamp - before.Timestamp != timestampStep)
            add(name + "timestamp " + std::to_string(before.Timestamp) + " then " +
                std::to_string(packet.Timestamp));
    }
    const double rate = SteadyPacketRate();
    // The fixed band assumes 20 ms packets, that is 50 a second.
    if (rate < 45 || rate > 55) add(name + "rate " + std::to_string(rate) + " packets/s");
    if (LargestGap() > largestGap)
        add(name + "gap of " + std::to_string(LargestGap() * 1000) + " ms");
    return faults;
}

// Payloads of the chosen type are concatenated first, so frame boundaries between packets do not
// matter to the decoders.
std::vector<int16_t> TRtpStream::Decode(uint8_t payloadType) const {
    std::vector<uint8_t> payload;
    for (const TRtpPacket& packet : Packets)
        if (packet.PayloadType == payloadType)
            payload.insert(payload.end(), packet.Payload.begin(), packet.Payload.end());
    std::vector<int16_t> samples;
    switch (payloadType) {
        // G.711 gives one sample per byte.
        case 0:
            std::transform(payload.begin(), payload.end(), std::back_inserter(samples), DecodePcmu);
            break;
        case 8:
            std::transform(payload.begin(), payload.end(), std::back_inserter(samples), DecodePcma);
            break;
        case 9:
            return DecodeG722(payload);
        case 18: {
            // A fresh decoder per call, so state never carries over between streams.
            TG729Decoder decoder;
            return decoder.Decode(payload.data(), payload.size());
        }
        default:
            break;
    }
    return samples;
}

// The byte is inverted, then its low nibble is scaled and biased and shifted by the 3-bit segment;
// the bias is taken off again. Example: 0xFF inverts to 0, magnitude 0x84, no shift, sign bit
// clear, result 0.
int16_t DecodePcmu(uint8_t code) {
    code = static_cast<uint8_t>(~code);
    int magnitude = ((code & 0x0f) << 3) + 0x84;
    magnitude <<= (code & 0x70) >> 4;
    return static_cast<int16_t>((code & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

// Alternate bits are flipped first. Segment 0 is linear with half a step added; higher segments
// add the implied leading bit and shift. Example: 0xD5 becomes 0x80, segment 0, magnitude 8, sign
// set, so +8.
int16_t DecodePcma(uint8_t code) {
    code ^= 0x55;
    int magnitude = (code & 0x0f) << 4;
    const int segment = (code & 0x70) >> 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        magnitude = (magnitude + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((code & 0x80) ? magnitude : -magnitude);
}

std::vector<int16_t> DecodeG722(const std::vector<uint8_t>& payload) {
    // Opened at 64 kbit/s with no options, where each byte gives two 16 kHz samples; the slack
    // beyond size * 2 guards the output buffer.
    g722_decode_state_t* state = g722_decode_init(nullptr, 64000, 0);
    if (!state) return {};
    std::vector<int16_t> samples(payload.size() * 2 + 16);
    const int count =
        g722_decode(state, samples.data(), payload.data(), static_cast<int>(payload.size()));
    g722_decode_free(state);
    samples.resize(static_cast<size_t>(std::max(count, 0)));
    return samples;
}

TG729Encoder::TG729Encoder() : FContext(initBcg729EncoderChannel(0)) {}
TG729Encoder::~TG729Encoder() {
    closeBcg729EncoderChannel(static_cast<bcg729EncoderChannelContextStruct*>(FContext));
}
std::vector<uint8_t> TG729Encoder::Encode(const int16_t* frame80) {
    // Room for one full frame; the encoder reports how many bytes it wrote and the vector shrinks
    // to that.
    std::vector<uint8_t> bits(10);
    uint8_t length = 0;
    bcg729Encoder(static_cast<bcg729EncoderChannelContextStruct*>(FContext), frame80, bits.data(),
                  &length);
    bits.resize(length);
    return bits;
}

TG729Decoder::TG729Decoder() : FContext(initBcg729DecoderChannel()) {}
TG729Decoder::~TG729Decoder() {
    closeBcg729DecoderChannel(static_cast<bcg729DecoderChannelContextStruct*>(FContext));
}
std::vector<int16_t> TG729Decoder::Decode(const uint8_t* payload, size_t length) {
    auto* context = static_cast<bcg729DecoderChannelContextStruct*>(FContext);
    std::vector<int16_t> samples;
    int16_t frame[80];
    size_t at = 0;
    // Each 10-byte frame gives 80 samples; the two zero flags mark it as neither erased nor a SID
    // frame.
    for (; at + 10 <= length; at += 10) {
        bcg729Decoder(context, payload + at, 10, 0, 0, 0, frame);
        samples.insert(samples.end(), frame, frame + 80);
    }
    // Only a 2-byte tail left after the whole frames is decoded, with the SID flag set. Any other
    // remainder is ignored.
    if (length - at == 2) {  // comfort noise (Annex B)
        bcg729Decoder(context, payload + at, 2, 0, 1, 0, frame);
        samples.insert(samples.end(), frame, frame + 80);
    }
    return samples;
}

namespace {

// The power of `frequency` in the samples (Goertzel).
double Power(const int16_t* samples, size_t count, double frequency, int rate) {
    // Goertzel recurrence: the coefficient is 2cos of the frequency in radians per sample, and the
    // closing expression is the squared magnitude at that frequency.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (size_t i = 0; i < count; ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious -
           coefficient * previous * beforePrevious;
}

// The frequency of the strongest power between `low` and `high`, looked at every `step`.
double Strongest(const int16_t* samples, size_t count, int rate, double low, double high,
                 double step) {
    // A power of -1 makes the first frequency win at once, and later ones replace it only when
    // strictly stronger.
    double best = low, bestPower = -1;
    for (double frequency = low; frequency <= high; frequency += step) {
        const double power = Power(samples, count, frequency, rate);
        if (power > bestPower) std::tie(best, bestPower) = std::tie(frequency, power);
    }
    return best;
}

}  // namespace

double ToneFrequency(const std::vector<int16_t>& samples, int rate, double skipSeconds) {
    // At 8000 Hz with the default skip, 4000 samples are skipped and up to 16000 measured. Fewer
    // than 2000 left, or an RMS below 100, count as no tone.
    const size_t skip = std::min(samples.size(), static_cast<size_t>(skipSeconds * rate));
    const size_t count = std::min(samples.size() - skip, static_cast<size_t>(2 * rate));
    if (count < static_cast<size_t>(rate / 4)) return 0;
    const int16_t* start = samples.data() + skip;
    double energy = 0;
    for (size_t i = 0; i < count; ++i)
        energy += static_cast<double>(start[i]) * start[i];
    if (std::sqrt(energy / count) < 100) return 0;
    // A short window finds the tone roughly (its main lobe is wide enough not to fall
    // between two steps), the whole window then pins it to a tenth of a hertz.
    const size_t shortCount = std::min(count, static_cast<size_t>(rate / 10));
    // The rough pass checks 1901 frequencies on at most rate/10 samples. The fine pass checks
    // about 301 frequencies within 15 Hz of the rough result, over the whole window.
    const double rough = Strongest(start, shortCount, rate, 100, 3900, 2);
    return Strongest(start, count, rate, rough - 15, rough + 15, 0.1);
}

std::vector<int16_t> SineTone(double frequency, int rate, double seconds, double amplitude) {
    // The length truncates rate * seconds, and each value truncates toward zero.
    std::vector<int16_t> samples(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(
            amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    return samples;
}

bool WriteWav(const std::string& file, const std::vector<int16_t>& samples, int rate) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    auto put32 = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>(value >> (8 * i)));
    };
    auto put16 = [&](uint16_t value) {
        out.put(static_cast<char>(value));
        out.put(static_cast<char>(value >> 8));
    };
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data. The
    // fields then follow in order: fmt size 16, PCM format 1, one channel, rate, bytes per second,
    // block align 2, and 16 bits.
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(static_cast<uint32_t>(rate));
    put32(static_cast<uint32_t>(rate) * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    for (const int16_t sample : samples)
        put16(static_cast<uint16_t>(sample));
    // The stream state after every write is the result, so a failed open or write gives false.
    return static_cast<bool>(out);
}

std::optional<std::vector<int16_t>> ReadWav(const std::string& file, int* rate) {
    const std::vector<uint8_t> bytes = ReadBytes(file);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(&bytes[8], "WAVE", 4) != 0)
        return std::nullopt;
    int channels = 0;
    // Chunks are walked by their declared size, with a pad byte after odd sizes. A data chunk
    // before any fmt chunk is stepped over, since channels is still 0.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = Le32(&bytes[at + 4]);
        const uint8_t* body = &bytes[at + 8];
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16 && at + 24 <= bytes.size()) {
            // Bits per sample is at body offset 14, channels at 2 and rate at 4. Anything but 16
            // bits is refused.
            if (Le16(body + 14) != 16) return std::nullopt;
            channels = Le16(body + 2);
            if (rate) *rate = static_cast<int>(Le32(body + 4));
        } else if (std::memcmp(&bytes[at], "data", 4) == 0 && channels > 0) {
            // A recorder stopped before it closed the file leaves the size unset.
            const size_t available = bytes.size() - at - 8;
            const size_t length = size == 0 || size > available ? available : size;
            std::vector<int16_t> samples;
            const size_t frame = 2 * static_cast<size_t>(channels);
            // Stepping by a whole frame keeps only the first channel: with two channels, bytes 0-1
            // of each 4-byte frame.
            for (size_t i = 0; i + frame <= length; i += frame)
                samples.push_back(static_cast<int16_t>(Le16(body + i)));
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}
