// The G.729 far end of the call tests: a tiny SIP UAS over UDP that answers one call
// (100, 180, 200 with G.729 and telephone events), sends a tone coded with bcg729 as RTP
// every 20 ms once the ACK came, decodes what it receives with bcg729, and on BYE (or
// SIGTERM) writes that to a WAV file and ends. One line on standard output per step:
// READY, INVITE, ACK, BYE, DONE.
//
//   g729_far_end ADDRESS SIP_PORT RTP_PORT WAV_FILE [TONE_HZ]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "T_RtpCapture.h"

namespace {

// Set only by the signal handler and read by the Run loop, which checks it at least every 20 ms
// because each SIP receive times out after that long.
volatile std::sig_atomic_t GStop = 0;
void OnTerm(int) {
    GStop = 1;
}

// A UDP socket bound to address:port, closed when it goes.
class TUdpSocket {
public:
    // If socket() fails, bind is skipped and FFd stays negative; if bind fails, the descriptor is
    // closed and FFd becomes -1. Either way Ok() reports false.
    TUdpSocket(const std::string& address, int port) : FFd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TUdpSocket() {
        if (FFd >= 0) ::close(FFd);
    }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
    bool Ok() const { return FFd >= 0; }
    // A datagram within `timeoutMs`, with its sender.
    std::optional<std::string> Receive(int timeoutMs, sockaddr_in& from) const {
        pollfd wait{FFd, POLLIN, 0};
        // A timeout (0) or a poll error returns nullopt, so callers just loop. This is what lets
        // both Run and ReceiveMedia check their stop conditions.
        if (::poll(&wait, 1, timeoutMs) <= 0) return std::nullopt;
        // recvfrom truncates UDP datagrams longer than the buffer to 4096 bytes.
        char buffer[4096];
        socklen_t size = sizeof(from);
        const ssize_t got =
            ::recvfrom(FFd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got <= 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(got));
    }
    void Send(const std::string& data, const sockaddr_in& to) const {
        ::sendto(FFd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
    }

private:
    int FFd;
};

// The header lines and body of a SIP message.
struct TMessage {
    std::string StartLine;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The body is whatever follows the first blank line. Without one, the body is empty and the
    // whole text is parsed as headers. The start line keeps any trailing '\r', which does no harm
    // because Method cuts at the first space. Header lines without a colon are skipped, and
    // leading spaces are trimmed from values.
    static TMessage Parse(const std::string& text) {
        TMessage message;
        const size_t end = text.find("\r\n\r\n");
        message.Body = end == std::string::npos ? "" : text.substr(end + 4);
        std::istringstream lines(text.substr(0, end));
        std::getline(lines, message.StartLine);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            message.Headers.emplace_back(Canonical(line.substr(0, colon)), value);
        }
        return message;
    }
    // Compact forms and any spelling to one name.
    static std::string Canonical(std::string name) {
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        std::string lower;
        for (const char c : name)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "v" || lower == "via") return "Via";
        if (lower == "f" || lower == "from") return "From";
        if (lower == "t" || lower == "to") return "To";
        if (lower == "i" || lower == "call-id") return "Call-ID";
        if (lower == "cseq") return "CSeq";
        if (lower == "record-route") return "Record-Route";
        return name;
    }
    std::string Method() const { return StartLine.substr(0, StartLine.find(' ')); }
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : Headers)
            if (key == name) return value;
        return {};
    }
    // The lines of the listed headers, in their order, as an answer copies them.
    std::string Copy(const std::vector<std::string>& names, const std::string& toTag) const {
        std::string lines;
        for (const auto& [key, value] : Headers)
            for (const std::string& name : names)
                if (key == name) {
                    std::string copied = value;
                    if (key == "To" && !toTag.empty() && value.find(";tag=") == std::string::npos)
                        copied += ";tag=" + toTag;
                    lines += key + ": " + copied + "\r\n";
                }
        return lines;
    }
};

// The far end's one call.
class TFarEnd {
public:
    TFarEnd(std::string address, int sipPort, int rtpPort, double tone)
        : FAddress(std::move(address)),
          FSipPort(sipPort),
          FRtpPort(rtpPort),
          FTone(tone),
          FSip(FAddress, sipPort),
          FRtp(FAddress, rtpPort) {}

    bool Ok() const { return FSip.Ok() && FRtp.Ok(); }

    // Serves the call until BYE or SIGTERM; the samples received.
    std::vector<int16_t> Run() {
        // The receiver starts before any SIP is handled, so media that arrives before the ACK is
        // still decoded.
        std::jthread receiver([this](std::stop_token stop) { ReceiveMedia(stop); });
        bool ended = false;
        while (!GStop && !ended) {
            sockaddr_in from{};
            const auto text = FSip.Receive(20, from);
            RetransmitAnswer();
            if (text) ended = OnMessage(TMessage::Parse(*text), from);
        }
        // Resetting the optional destroys the sender's jthread, which requests a stop and joins.
        // The tone thread is therefore finished before the receiver is stopped and the samples are
        // returned.
        FSender.reset();
        receiver.request_stop();
        receiver.join();
        std::lock_guard lock(FReceivedLock);
        return FReceived;
    }

private:
    // One request of the caller; true once the call is over.
    bool OnMessage(const TMessage& message, const sockaddr_in& from) {
        const std::string method = message.Method();
        if (method == "INVITE" && !FFinalAnswer) {
            OnInvite(message, from);
        } else if (method == "INVITE") {
            FSip.Send(*FFinalAnswer, from);  // a retransmitted INVITE
        } else if (method == "ACK" && FFinalAnswer && !FAcked) {
            FAcked = true;
            Say("ACK");
            FSender.emplace([this](std::stop_token stop) { SendTone(stop); });
        } else if (method == "BYE") {
            FSip.Send(Answer(message, "200 OK", false, ""), from);
            Say("BYE");
            return true;
        } else if (method != "ACK" && !method.empty() && method.rfind("SIP/", 0) != 0) {
            FSip.Send(Answer(message, "501 Not Implemented", false, FTag), from);
        }
        return false;
    }

    // The offer is read before any answer is sent, so FMediaPeer is set by the time the ACK starts
    // the tone. Of the three answers, only the 100 carries no To tag.
    void OnInvite(const TMessage& invite, const sockaddr_in& from) {
        FPeer = from;
        Say("INVITE");
        ReadOffer(invite.Body);
        FSip.Send(Answer(invite, "100 Trying", false, ""), from);
        FSip.Send(Answer(invite, "180 Ringing", false, FTag), from);
        FFinalAnswer = Answer(invite, "200 OK", true, FTag);
        FSip.Send(*FFinalAnswer, from);
        FNextRetransmit = std::chrono::steady_clock::now() + FInterval;
    }

    // The 200 again until the ACK, at 0.5, 1, 2, 4, 4... s as over UDP.
    void RetransmitAnswer() {
        if (!FFinalAnswer || FAcked || std::chrono::steady_clock::now() < FNextRetransmit) return;
        FSip.Send(*FFinalAnswer, FPeer);
        FNextRetransmit = std::chrono::steady_clock::now() + FInterval;
        FInterval = std::min(FInterval * 2, std::chrono::milliseconds(4000));
    }

    // The flush makes each line reach a reader on a pipe at once rather than when the buffer
    // fills.
    static void Say(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    // Takes the last c= and m=audio lines. atoi stops at the space, so "m=audio 4000 RTP/AVP 18"
    // gives port 4000. The address has its trailing '\r' and spaces removed before inet_pton.
    void ReadOffer(const std::string& sdp) {
        std::istringstream lines(sdp);
        std::string address;
        int port = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("c=IN IP4 ", 0) == 0) address = line.substr(9);
            if (line.rfind("m=audio ", 0) == 0) port = std::atoi(line.c_str() + 8);
        }
        while (!address.empty() && (address.back() == '\r' || address.back() == ' '))
            address.pop_back();
        FMediaPeer.sin_family = AF_INET;
        FMediaPeer.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &FMediaPeer.sin_addr);
    }

    // Content-Length is computed from the body, so answers without SDP carry 0. The SDP offers
    // payload 18 (G.729, annex B off) and 101 (telephone events), in 20 ms packets.
    std::string Answer(const TMessage& request, const std::string& status, bool withSdp,
                       const std::string& tag) const {
        std::string text =
            "SIP/2.0 " + status + "\r\n" +
            request.Copy({"Via", "Record-Route", "From", "To", "Call-ID", "CSeq"}, tag) +
            "Contact: <sip:209@" + FAddress + ":" + std::to_string(FSipPort) +
            ">\r\nUser-Agent: g729_far_end\r\n";
        std::string body;
        if (withSdp) {
            body = "v=0\r\no=g729 1 1 IN IP4 " + FAddress + "\r\ns=-\r\nc=IN IP4 " + FAddress +
                   "\r\nt=0 0\r\nm=audio " + std::to_string(FRtpPort) +
                   " RTP/AVP 18 101\r\na=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\n"
                   "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
                   "a=sendrecv\r\n";
            text += "Content-Type: application/sdp\r\n";
        }
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Two 10 ms frames of the tone every 20 ms, paced by the steady clock.
    void SendTone(std::stop_token stop) {
        TG729Encoder encoder;
        uint16_t sequence = 4711;
        uint32_t timestamp = 160000, sample = 0;
        const uint32_t ssrc = 0x729f0e0d;
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            std::string packet(12, '\0');
            packet[0] = static_cast<char>(0x80);
            packet[1] = 18;
            for (int i = 0; i < 2; ++i) {
                packet[2 + i] = static_cast<char>(sequence >> (8 * (1 - i)));
            }
            for (int i = 0; i < 4; ++i) {
                packet[4 + i] = static_cast<char>(timestamp >> (8 * (3 - i)));
                packet[8 + i] = static_cast<char>(ssrc >> (8 * (3 - i)));
            }
            // Two 80-sample frames make 160 samples, which is 20 ms at 8 kHz; that is why the
            // timestamp advances by 160. The sample counter runs on across packets so the sine
            // stays continuous. At 1000 Hz one period is 8000/1000 = 8 samples, with an amplitude
            // of 8000.
            for (int frame = 0; frame < 2; ++frame) {
                int16_t pcm[80];
                for (int16_t& value : pcm)
                    value = static_cast<int16_t>(
                        8000 * std::sin(2 * std::numbers::pi * FTone * sample++ / 8000.0));
                for (const uint8_t byte : encoder.Encode(pcm))
                    packet += static_cast<char>(byte);
            }
            FRtp.Send(packet, FMediaPeer);
            ++sequence;
            timestamp += 160;
            // sleep_until a target that advances by 20 ms each time keeps late wake-ups from
            // adding up into drift.
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    // Packets shorter than the fixed 12-byte header, or with a payload type other than 18, are
    // skipped. Masking with 0x7f drops the marker bit. The header grows by 4 bytes per CSRC: a
    // first byte of 0x82 means 12 + 2·4 = 20 bytes.
    void ReceiveMedia(std::stop_token stop) {
        TG729Decoder decoder;
        while (!stop.stop_requested()) {
            sockaddr_in from{};
            const auto packet = FRtp.Receive(20, from);
            if (!packet || packet->size() < 12) continue;
            const auto* data = reinterpret_cast<const uint8_t*>(packet->data());
            if ((data[1] & 0x7f) != 18) continue;
            const size_t header = 12 + 4 * static_cast<size_t>(data[0] & 0x0f);
            if (packet->size() <= header) continue;
            const auto samples = decoder.Decode(data + header, packet->size() - header);
            // The lock pairs with the one in Run that copies the samples out.
            std::lock_guard lock(FReceivedLock);
            FReceived.insert(FReceived.end(), samples.begin(), samples.end());
        }
    }

    std::string FAddress;
    int FSipPort, FRtpPort;
    double FTone;
    TUdpSocket FSip, FRtp;
    // Including the process id gives each run of the far end its own To tag.
    std::string FTag = "g729fe" + std::to_string(::getpid());
    sockaddr_in FMediaPeer{};
    sockaddr_in FPeer{};                      // where the INVITE came from
    std::optional<std::string> FFinalAnswer;  // the 200, once sent
    std::chrono::steady_clock::time_point FNextRetransmit;
    std::chrono::milliseconds FInterval{500};  // until the next retransmission of the 200
    bool FAcked = false;
    std::optional<std::jthread> FSender;  // the tone, from the ACK on
    std::mutex FReceivedLock;
    std::vector<int16_t> FReceived;  // decoded samples, 8 kHz
};

}  // namespace

// Exits 2 on missing arguments and 1 when either socket cannot be bound or the WAV cannot be
// written. The tone defaults to 1000 Hz.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s ADDRESS SIP_PORT RTP_PORT WAV_FILE [TONE_HZ]\n", argv[0]);
        return 2;
    }
    // Both handlers are installed before Run, so TERM or INT only ends the loop; the received
    // samples are still written and DONE is printed.
    std::signal(SIGTERM, OnTerm);
    std::signal(SIGINT, OnTerm);
    TFarEnd farEnd(argv[1], std::atoi(argv[2]), std::atoi(argv[3]),
                   argc > 5 ? std::atof(argv[5]) : 1000.0);
    if (!farEnd.Ok()) {
        std::fprintf(stderr, "cannot bind %s:%s/%s\n", argv[1], argv[2], argv[3]);
        return 1;
    }
    // READY is printed only after both sockets are bound, so a test that waits for this line can
    // start the call.
    std::printf("READY\n");
    std::fflush(stdout);
    const std::vector<int16_t> received = farEnd.Run();
    if (!WriteWav(argv[4], received, 8000)) return 1;
    std::printf("DONE samples=%zu\n", received.size());
    return 0;
}
