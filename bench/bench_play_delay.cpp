// The delay from an RTP packet's arrival to its sound leaving the playback device, on the
// real receive path: a call session answered on 127.0.0.1, its RTP socket and receive
// checks, the terminal controller's depacketiser, the playback terminal's jitter buffer
// and the ALSA default device, here a PulseAudio null sink that the benchmark starts
// itself (without PulseAudio, ALSA's own null device, which holds no sound, so that only
// the part before the device is real). A far end on 127.0.0.1 sends a PCMU packet every
// 20 ms whose first samples carry a marker and the packet's number; a decorator around
// the device sees each marked frame written and asks the device how much it still holds
// (snd_pcm_delay), which tells when the frame's first sample is heard.
// Prints the median and 99th percentile over the call after its first second and over its
// last 10 seconds (the jitter depth has settled by then in a call of a minute), where the
// time in the device is split into the buffers its room says it holds and what the sound
// server holds beyond them, and the buffers the device refused; the call lasts
// VIDIV_BENCH_CALL_SECONDS seconds (60 unless set).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/audio/T_PulseSandbox.h"
#include "C_Clock.h"
#include "C_Converter.h"
#include "C_Factory.h"
#include "C_PlayAudioTerminal.h"
#include "C_RecAudioTerminal.h"
#include "C_RtpPortBroker.h"
#include "C_SdpSession.h"
#include "C_SipInviteSession.h"
#include "C_SipMessage.h"
#include "C_SystemMessage.h"
#include "C_TerminalController.h"
#include "C_UDPSocket.h"
#include "I_MessageTransport.h"
#include "RtpPacket.h"
#include "SipTransactionFactory.h"
#include "T_AlsaWaveOut.h"

namespace {

constexpr int kFrameSamples = 160;  // 20 ms of PCMU
constexpr int kRate = 8000;
constexpr int kWarmUpFrames = 50;  // the device's start is not the steady path
constexpr int kTailFrames = 500;   // the last 10 s
constexpr double kAimMilliseconds = 80;

int64_t NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The marker: four code bytes no tone below half scale makes, then the frame's number
// in three bytes of seven bits (µ-law codes 0x00-0x7F decode to distinct values).
constexpr std::array<uint8_t, 4> kMagic = {0x01, 0x05, 0x03, 0x07};
constexpr int kMarkLength = 7;

// Where a marked frame was heard; filled once per frame number on the receive thread.
struct THeard {
    int64_t WrittenAt = -1;  // steady-clock microseconds of the device write
    // Milliseconds of sound the device held before the frame's first sample.
    double QueuedMilliseconds = 0;
    // Of those, what the device's room says it holds (the rest is the sound server's).
    double HeldMilliseconds = 0;
    size_t QueuedBuffers = 0;  // buffers at the device, this one included
    bool DeviceDelayKnown = false;
};

// Reads the marks the decoded samples carry back into frame numbers.
class TMarkReader {
public:
    explicit TMarkReader(const CConverter& converter) {
        for (int code = 0; code < 0x80; ++code)
            Values[static_cast<size_t>(code)] =
                converter.G711ToLinear(CConverter::kMuLaw, static_cast<uint8_t>(code));
    }
    // The number marked at `samples` (kMarkLength of them), or -1.
    int32_t Read(const int16_t* samples) const {
        for (size_t i = 0; i < kMagic.size(); ++i)
            if (samples[i] != Values[kMagic[i]]) return -1;
        int32_t number = 0;
        for (int i = static_cast<int>(kMagic.size()); i < kMarkLength; ++i) {
            const int code = CodeOf(samples[i]);
            if (code < 0) return -1;
            number = number << 7 | code;
        }
        return number;
    }

private:
    int CodeOf(int16_t value) const {
        for (size_t code = 0; code < Values.size(); ++code)
            if (Values[code] == value) return static_cast<int>(code);
        return -1;
    }
    std::array<int16_t, 0x80> Values{};
};

// The ALSA playback device with a look at each buffer written: the first marked frame in
// it and what the device holds afterwards are noted, without allocating.
class TDelayProbeDevice : public IPlayDevice {
public:
    TDelayProbeDevice(std::unique_ptr<TAlsaWaveOut> device, const TMarkReader& marks,
                      std::vector<THeard>& heard)
        : Device(std::move(device)), Marks(marks), Heard(heard) {}

    int GetCaps(int32_t deviceId, TCaps& caps, bool withFormats) override {
        return Device->GetCaps(deviceId, caps, withFormats);
    }
    int Open(int32_t deviceId, const TWaveFormat& format) override {
        Channels = std::max<int>(1, format.Channels);
        Rate = std::max<uint32_t>(1, format.SamplesPerSec);
        return Device->Open(deviceId, format);
    }
    int Write(TWaveHeader& header) override {
        const int rc = Device->Write(header);
        if (rc == 0 && header.Data) Note(header);
        return rc;
    }
    void Update() override { Device->Update(); }
    int Reset() override { return Device->Reset(); }
    int Close() override { return Device->Close(); }
    bool IsOpen() const override { return Device->IsOpen(); }
    std::string ErrorText(int code) const override { return Device->ErrorText(code); }
    int PrepareHeader(TWaveHeader& header) override { return Device->PrepareHeader(header); }
    int UnprepareHeader(TWaveHeader& header) override { return Device->UnprepareHeader(header); }

    // Buffers the device had no room for (counted as played by the device).
    uint64_t DroppedBuffers() const { return Device->GetDroppedBuffers(); }

private:
    void Note(const TWaveHeader& header) {
        const int64_t now = NowMicroseconds();
        // A dropped buffer is marked done at once and never heard.
        if (header.Flags.load() & TWaveHeader::kDone) return;
        const int32_t frames = static_cast<int32_t>(header.BufferLength / 2 / Channels);
        const int16_t* samples = header.Data;
        for (int32_t at = 0; at + kMarkLength <= frames; ++at) {
            const int32_t number = Marks.Read(samples + at * Channels);
            if (number < 0 || static_cast<size_t>(number) >= Heard.size()) continue;
            THeard& heard = Heard[static_cast<size_t>(number)];
            if (heard.WrittenAt >= 0) return;
            heard.WrittenAt = now;
            // The device holds this buffer too: the frame is heard once what lies before
            // its first sample has played.
            const long held = Device->GetDelayFrames();
            heard.DeviceDelayKnown = held >= 0;
            heard.QueuedMilliseconds =
                static_cast<double>(std::max(0L, held - (frames - at))) * 1000.0 / Rate;
            const long inRoom = Device->GetHeldFrames();
            heard.HeldMilliseconds =
                static_cast<double>(std::max(0L, inRoom - (frames - at))) * 1000.0 / Rate;
            heard.QueuedBuffers = Device->GetQueuedBuffers();
            return;
        }
    }

    std::unique_ptr<TAlsaWaveOut> Device;
    const TMarkReader& Marks;
    std::vector<THeard>& Heard;
    int Channels = 1;
    uint32_t Rate = kRate;
};

class TNullTransport : public IMessageTransport {
public:
    bool SendProtocolMessage(int32_t, CMessage*) override { return true; }
    bool SendKeepAlive(const std::string&, uint16_t) override { return true; }
    std::string GetTransportError() override { return {}; }
};

// The services a call session on 127.0.0.1 asks for: SIP goes nowhere, RTP sockets are
// real. The system clock only moves when the benchmark ticks it (to take the call), so
// that no SIP timer ends the call while it plays.
class TBenchFactory : public CFactory {
public:
    TBenchFactory() : Broker(static_cast<uint16_t>(30000 + (getpid() % 3000) * 4)) {
        SetManualClock(true);
    }
    ~TBenchFactory() override {
        Sockets.clear();
        DestroyAll();
    }
    IMessageTransport* GetMessageTransport(int) override { return &Transport; }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        if (protocol != 1) return nullptr;
        std::string error;
        return NewSipTransaction(diagId, request, direction, error);
    }
    CRtpPortBroker* GetRtpPortBroker() override { return &Broker; }
    CConverter* GetConverter() override { return &Converter; }
    std::string GetLocalAddressFor(const std::string&) override { return "127.0.0.1"; }
    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port,
                             const TUdpDatagramHandler& onDatagram, const TUdpErrorHandler& onError,
                             const TRxLock& lock) override {
        auto socket = std::make_unique<CUDPSocket>(NewId(), lock);
        if (!socket->SetBinding(address, port)) return nullptr;
        socket->SetDatagramHandler(onDatagram);
        socket->SetErrorHandler(onError);
        Sockets.push_back(std::move(socket));
        return Sockets.back().get();
    }
    bool ReleaseUdpSocket(CUDPSocket* socket) override {
        std::erase_if(Sockets, [socket](const auto& held) { return held.get() == socket; });
        return true;
    }

    CConverter Converter;

private:
    TNullTransport Transport;
    CRtpPortBroker Broker;
    std::vector<std::unique_ptr<CUDPSocket>> Sockets;
};

// A controller whose playback terminal plays on the probed ALSA default device.
class TProbedController : public CTerminalController {
public:
    TProbedController(const TMarkReader& marks, std::vector<THeard>& heard)
        : Marks(marks), Heard(heard) {}

    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool traceEnabled) override {
        auto device =
            std::make_unique<TDelayProbeDevice>(std::make_unique<TAlsaWaveOut>(), Marks, Heard);
        Probe = device.get();
        return std::make_unique<CPlayAudioTerminal>(-1, traceEnabled, std::move(device));
    }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool traceEnabled) override {
        return std::make_unique<CRecAudioTerminal>(-1, traceEnabled);
    }

    TDelayProbeDevice* Probe = nullptr;

private:
    const TMarkReader& Marks;
    std::vector<THeard>& Heard;
};

// The far end: a UDP socket on 127.0.0.1 that sends the marked packets.
class TFarEnd {
public:
    TFarEnd() {
        Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
    }
    ~TFarEnd() {
        if (Fd >= 0) ::close(Fd);
    }
    TFarEnd(const TFarEnd&) = delete;
    TFarEnd& operator=(const TFarEnd&) = delete;

    // Sends `count` packets to `port` on 127.0.0.1, one every 20 ms by the monotonic
    // clock (late wake-ups do not shift the later packets); notes each send time.
    void Send(uint16_t port, int32_t count, const CConverter& converter,
              std::vector<int64_t>& sentAt) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        std::array<uint8_t, kRtpHeaderLength + kFrameSamples> packet{};
        std::array<int16_t, kFrameSamples> tone{};
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        for (int32_t n = 0; n < count; ++n) {
            // A 1 kHz tone at a quarter of full scale behind the mark.
            for (int i = 0; i < kFrameSamples; ++i)
                tone[static_cast<size_t>(i)] = static_cast<int16_t>(
                    8000 * std::sin(2 * std::numbers::pi * 1000 * (n * kFrameSamples + i) / kRate));
            uint8_t* payload = packet.data() + kRtpHeaderLength;
            converter.EncodeG711(CConverter::kMuLaw, tone.data(), kFrameSamples, payload);
            std::copy(kMagic.begin(), kMagic.end(), payload);
            payload[4] = static_cast<uint8_t>(n >> 14 & 0x7F);
            payload[5] = static_cast<uint8_t>(n >> 7 & 0x7F);
            payload[6] = static_cast<uint8_t>(n & 0x7F);
            WriteRtpHeader(packet.data(), 0, n == 0, static_cast<uint16_t>(n),
                           static_cast<uint32_t>(n) * kFrameSamples, 0x5EED0001);
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            // On loopback the datagram is in the session's socket once sendto returns.
            sentAt[static_cast<size_t>(n)] = NowMicroseconds();
            ::sendto(Fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            next.tv_nsec += 20'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
        }
    }

    uint16_t Port = 0;

private:
    int Fd = -1;
};

std::string OfferFrom(uint16_t port) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio " +
        std::to_string(port) + " RTP/AVP 0\r\n";
    return "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKplaydelay\r\n"
           "From: <sip:100@127.0.0.1>;tag=f\r\nTo: <sip:200@127.0.0.1>\r\n"
           "Call-ID: play-delay-call\r\nCSeq: 1 INVITE\r\nContact: <sip:100@127.0.0.1>\r\n"
           "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(
        values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

// The delay figures of a stretch of the call, each in milliseconds.
struct TDelayFigures {
    std::vector<double> Total, BeforeDevice, InDevice, InRoom, InServer, Buffers;

    void Add(double waited, const THeard& frame) {
        BeforeDevice.push_back(waited);
        InDevice.push_back(frame.QueuedMilliseconds);
        InRoom.push_back(frame.HeldMilliseconds);
        InServer.push_back(std::max(0.0, frame.QueuedMilliseconds - frame.HeldMilliseconds));
        Buffers.push_back(static_cast<double>(frame.QueuedBuffers));
        Total.push_back(waited + frame.QueuedMilliseconds);
    }
    void Print(const char* stretch) const {
        if (Total.empty()) return;
        std::printf(
            "  %s (%zu frames): median %.1f ms, 99th percentile %.1f ms, worst %.1f ms "
            "(aim: at most %.0f ms)\n",
            stretch, Total.size(), Percentile(Total, 0.5), Percentile(Total, 0.99),
            Percentile(Total, 1.0), kAimMilliseconds);
        std::printf(
            "    waiting before the device write: median %.1f ms, 99th percentile %.1f ms\n"
            "    queued in the device: median %.1f ms, 99th percentile %.1f ms; of which in its "
            "room (%.0f buffers queued, median) %.1f ms, beyond it in the sound server %.1f "
            "ms (medians)\n",
            Percentile(BeforeDevice, 0.5), Percentile(BeforeDevice, 0.99),
            Percentile(InDevice, 0.5), Percentile(InDevice, 0.99), Percentile(Buffers, 0.5),
            Percentile(InRoom, 0.5), Percentile(InServer, 0.5));
    }
};

int CallSeconds() {
    const char* text = std::getenv("VIDIV_BENCH_CALL_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 1 ? seconds : 60;
}

// Points this process's ALSA default device at ALSA's null device through an
// .asoundrc in a home of its own, removed when the object goes.
class TAlsaNullHome {
public:
    TAlsaNullHome() {
        char pattern[] = "/tmp/vidiv-null-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        Folder = pattern;
        std::ofstream(Folder + "/.asoundrc") << "pcm.!default { type null }\n";
        ::setenv("HOME", Folder.c_str(), 1);
    }
    ~TAlsaNullHome() {
        std::error_code ignored;
        if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
    }
    TAlsaNullHome(const TAlsaNullHome&) = delete;
    TAlsaNullHome& operator=(const TAlsaNullHome&) = delete;

private:
    std::string Folder;
};

}  // namespace

int main() {
    const int seconds = CallSeconds();
    const int32_t frames = seconds * 50;

    // PulseAudio first: ALSA reads its configuration once, at its first use.
    TPulseSandbox sandbox;
    std::string error;
    const bool pulse = sandbox.Start(error);
    std::unique_ptr<TAlsaNullHome> nullHome;
    if (!pulse) {
        std::printf("Playback delay: no PulseAudio (%s); playing on ALSA's null device\n",
                    error.c_str());
        nullHome = std::make_unique<TAlsaNullHome>();
    }

    TBenchFactory factory;
    const TMarkReader marks(factory.Converter);
    std::vector<THeard> heard(static_cast<size_t>(frames));
    std::vector<int64_t> sentAt(static_cast<size_t>(frames), -1);
    TFarEnd far;

    CSipMessage invite;
    invite.Decode(OfferFrom(far.Port));
    invite.RemoteAddress = "127.0.0.1";
    invite.RemotePort = 5060;
    invite.Direction = DIRECTION_INCOMING;
    auto session = std::make_unique<CSipInviteSession>(factory.NewId());
    session->InitSession(&invite);
    session->SetConnectionEvent();
    // The session takes the call on a tick of the system clock.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        factory.GetSystemClock()->DoClock();
    }
    CSystemMessage answer;
    answer.SetParam("contact", "200@127.0.0.1:5060");
    answer.SetParam("party_sdp", BuildOffer({0}));
    if (!session->Accept(&answer)) {
        std::printf("Playback delay: call set-up failed: %s\n", session->GetLastError().c_str());
        return 1;
    }
    const uint16_t port = session->GetLocalPort(CSipInviteSession::SLOT_AUDIO);

    auto controller = std::make_unique<TProbedController>(marks, heard);
    if (!controller->Init(false) || !controller->StartPlay(0, 1, 60)) {
        std::printf("Playback delay: the playback device did not start: %s\n",
                    controller->GetPlayTerminal()
                        ? controller->GetPlayTerminal()->GetLastError().c_str()
                        : "no terminal");
        return 1;
    }
    TProbedController* player = controller.get();
    {
        std::lock_guard guard(session->GetMediaLock());
        session->OnData = [player](CSession* from, const uint8_t* data,
                                   const TMediaDescriptor& descriptor) {
            player->PlayFrame(from, data, descriptor);
        };
    }

    far.Send(port, frames, factory.Converter, sentAt);
    // The last frames are written within the jitter buffer's depth.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    {
        std::lock_guard guard(session->GetMediaLock());
        session->OnData = nullptr;
    }
    auto* terminal = dynamic_cast<CPlayAudioTerminal*>(controller->GetPlayTerminal());
    const CPlayAudioTerminal::TStatistics stats =
        terminal ? terminal->GetStatistics() : CPlayAudioTerminal::TStatistics{};
    const uint64_t dropped = controller->Probe ? controller->Probe->DroppedBuffers() : 0;
    controller->StopPlay();
    controller.reset();
    const TRtpReceiveStatistics received = session->GetReceiveStatistics();
    session.reset();

    TDelayFigures whole, tail;
    int32_t heardFrames = 0, unknownDelay = 0;
    const size_t tailFrom = heard.size() > kWarmUpFrames + kTailFrames
                                ? heard.size() - kTailFrames
                                : static_cast<size_t>(kWarmUpFrames);
    for (size_t n = kWarmUpFrames; n < heard.size(); ++n) {
        const THeard& frame = heard[n];
        if (frame.WrittenAt < 0 || sentAt[n] < 0) continue;
        ++heardFrames;
        if (!frame.DeviceDelayKnown) {
            ++unknownDelay;
            continue;
        }
        const double waited = (frame.WrittenAt - sentAt[n]) / 1000.0;
        whole.Add(waited, frame);
        if (n >= tailFrom) tail.Add(waited, frame);
    }
    const int32_t counted = frames - kWarmUpFrames;
    std::printf(
        "Playback delay, PCMU over %d s on %s, packet arrival to its first sample "
        "leaving the device, %d of %d frames heard after the first second:\n",
        seconds, pulse ? "a PulseAudio null sink (ALSA pulse plugin)" : "ALSA's null device",
        heardFrames, counted);
    if (whole.Total.empty()) {
        std::printf("  no marked frame reached the device (%d without the device's delay)\n",
                    unknownDelay);
        return 1;
    }
    whole.Print("whole call after the first second");
    tail.Print("last 10 s");
    std::printf(
        "  jitter buffer at the end: depth %d buffers, %d written, %d played; %llu "
        "buffers the device refused (never heard); %d frames without the device's delay\n",
        stats.QSize, stats.Inserted, stats.Played, static_cast<unsigned long long>(dropped),
        unknownDelay);
    if (!pulse)
        std::printf(
            "  (ALSA's null device holds no sound: only the part before the device is "
            "real)\n");
    std::printf("  session: %u packets received, %u lost\n", received.PacketsReceived,
                received.LostPackets);
    return 0;
}
