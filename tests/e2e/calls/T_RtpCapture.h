// Measuring tools of the call tests: the RTP streams of a pcap capture (classic pcap,
// Ethernet, IPv4, UDP) with their header checks, the decoders of the codecs the tests
// speak (PCMU, PCMA, G.722, G.729), 16-bit WAV files, and the frequency of a tone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One RTP packet as captured.
struct TRtpPacket {
    double Time = 0;  // seconds, from the capture's clock
    uint8_t Version = 0;
    uint8_t PayloadType = 0;
    bool Marker = false;
    uint16_t Sequence = 0;
    uint32_t Timestamp = 0;
    std::vector<uint8_t> Payload;
};

// The packets of one SSRC from one address and port to another, in capture order.
struct TRtpStream {
    std::string Source, Destination;  // "address:port"
    uint32_t Ssrc = 0;
    std::vector<TRtpPacket> Packets;

    // The payload type most packets carry (telephone events come on the side).
    uint8_t MainPayloadType() const;
    // What is wrong with the headers for audio of `payloadType` sent every 20 ms with
    // `timestampStep` per packet: version 2, only that payload type (and `eventType`, the
    // telephone events), sequence +1 per packet, timestamp +step between audio packets,
    // 45 to 55 packets a second after the first second, no gap above `largestGap` seconds.
    // Empty when all is well.
    std::vector<std::string> HeaderFaults(uint8_t payloadType, uint32_t timestampStep = 160,
                                          uint8_t eventType = 101, double largestGap = 0.060) const;
    // The largest time between two packets that follow each other, in seconds.
    double LargestGap() const;
    // Packets a second over the stream's life.
    double PacketRate() const;
    // The same after the stream's first second: when capture starts on a busy machine the
    // sound server may hand over its first buffers at once, and they go out as a burst.
    double SteadyPacketRate() const;
    // The audio payloads of `payloadType`, decoded to 16-bit samples (8 kHz; G.722 at
    // 16 kHz); empty for a codec the tools cannot decode.
    std::vector<int16_t> Decode(uint8_t payloadType) const;
};

// The RTP streams in a pcap file: UDP datagrams of version 2 whose payload type is not
// RTCP's and that do not start like a SIP message. Streams with fewer than
// `minimumPackets` packets are left out.
std::vector<TRtpStream> ReadRtpStreams(const std::string& pcapFile, size_t minimumPackets = 10);

// The frequency in Hz of the strongest tone between 100 and 3900 Hz in `samples` taken
// at `rate`, measured over up to two seconds after skipping `skipSeconds`; 0 when there
// is not enough sound.
double ToneFrequency(const std::vector<int16_t>& samples, int rate, double skipSeconds = 0.5);

// A sine tone of `frequency` Hz, `seconds` long, at `rate`.
std::vector<int16_t> SineTone(double frequency, int rate, double seconds, double amplitude = 8000);

// Codecs one frame at a time.
int16_t DecodePcmu(uint8_t code);
int16_t DecodePcma(uint8_t code);
std::vector<int16_t> DecodeG722(const std::vector<uint8_t>& payload);  // 16 kHz out

// bcg729 behind RAII: 10 ms frames of 80 samples <-> 10 bytes.
class TG729Encoder {
public:
    TG729Encoder();
    ~TG729Encoder();
    TG729Encoder(const TG729Encoder&) = delete;
    TG729Encoder& operator=(const TG729Encoder&) = delete;
    std::vector<uint8_t> Encode(const int16_t* frame80);

private:
    void* FContext;
};

class TG729Decoder {
public:
    TG729Decoder();
    ~TG729Decoder();
    TG729Decoder(const TG729Decoder&) = delete;
    TG729Decoder& operator=(const TG729Decoder&) = delete;
    // A payload of whole 10-byte frames (a 2-byte comfort noise frame is decoded as such).
    std::vector<int16_t> Decode(const uint8_t* payload, size_t length);

private:
    void* FContext;
};

// 16-bit PCM WAV files, mono.
bool WriteWav(const std::string& file, const std::vector<int16_t>& samples, int rate);
// The samples of a 16-bit PCM WAV file (first channel) and its rate; nothing when the file
// is not one.
std::optional<std::vector<int16_t>> ReadWav(const std::string& file, int* rate = nullptr);
