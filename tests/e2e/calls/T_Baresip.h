// baresip as a far end of the call tests: a configuration folder of its own (one account
// registered with the PBX, answering by itself, one codec, a sine tone as its audio source,
// what it receives recorded to WAV files by the sndfile module), run in a namespace of the
// LAN and driven through its ctrl_tcp module (JSON commands in netstrings on a TCP port
// bound to the namespace's loopback). Its log tells registration, calls and the DTMF it
// receives.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "T_Netns.h"
#include "T_RtpCapture.h"
#include "registration/T_ChildProcess.h"

class TBaresip {
public:
    struct TOptions {
        std::string User = "202";  // also the password's tail: "pw" + user
        std::string Namespace;     // where it runs
        std::string Address;       // its address there
        std::string Registrar = "10.77.0.1";
        std::string Codec = "PCMU";  // baresip's name: PCMU, PCMA or G722
        int Tone = 1000;             // Hz of what it sends
        int SipPort = 5062;
        int ControlPort = 4402;
        int RtpPorts = 10200;    // first of 100
        bool AutoAnswer = true;  // false: rings until Accept
    };

    TBaresip(TOptions options, const std::string& folder)
        : FOptions(std::move(options)), FFolder(folder) {}
    ~TBaresip() { Stop(); }
    TBaresip(const TBaresip&) = delete;
    TBaresip& operator=(const TBaresip&) = delete;

    // Writes the configuration, starts baresip and waits until the PBX accepted its
    // registration; false with the reason otherwise.
    bool Start(std::string& error) {
        std::filesystem::create_directories(FFolder + "/rec");
        WriteConfig();
        FProcess = std::make_unique<TChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", FOptions.Namespace, "baresip", "-f",
                                     FFolder},
            FFolder + "/baresip.log");
        using namespace std::chrono_literals;
        const std::string registered =
            FOptions.User + "@" + FOptions.Registrar + ": {0/UDP/v4} 200 OK";
        if (!FProcess->Started() || !WaitUntil([&] { return Has(registered); }, 15s)) {
            error = "baresip " + FOptions.User + " did not register: " + Log();
            return false;
        }
        if (!Connect()) {
            error = "baresip " + FOptions.User + " control port refused: " + Log();
            return false;
        }
        return true;
    }
    void Stop() {
        if (FControl >= 0) ::close(FControl);
        FControl = -1;
        FProcess.reset();
    }

    // Commands; true when baresip accepted them.
    bool Dial(const std::string& number) { return Command("dial", number); }
    bool Accept() { return Command("accept", ""); }
    bool Hangup() { return Command("hangup", ""); }
    bool SendDtmf(char digit) { return Command("sndcode", std::string(1, digit)); }
    bool Hold() { return Command("hold", ""); }
    bool Resume() { return Command("resume", ""); }

    // Calls established and ended since it started, from its log.
    int Established() const { return Count("Call established:"); }
    int Terminated() const { return Count(" terminated (duration"); }
    // Calls ended, whoever ended them ("terminated" is only written for some).
    int Closed() const { return Count(": session closed: "); }
    int Incoming() const { return Count("Incoming call from: "); }
    // The DTMF digits received, in order, one per key press (the start of each event).
    std::string ReceivedDtmf() const {
        std::string digits;
        const std::string text = Log(), marker = "received event: '";
        for (size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + 1)) {
            const size_t digit = at + marker.size();
            if (text.compare(digit + 1, 9, "' (end=0)") == 0) digits += text[digit];
        }
        return digits;
    }
    // The newest recording of what it received (mono samples and their rate).
    std::vector<int16_t> Recorded(int& rate) const {
        std::string newest;
        for (const auto& entry : std::filesystem::directory_iterator(FFolder + "/rec")) {
            const std::string name = entry.path().string();
            if (name.ends_with("-dec.wav") && name > newest) newest = name;
        }
        rate = 8000;
        auto samples = newest.empty() ? std::nullopt : ReadWav(newest, &rate);
        return samples ? *samples : std::vector<int16_t>{};
    }
    // The frequency of the tone it recorded, 0 when it heard none.
    double RecordedTone() const {
        int rate = 8000;
        const auto samples = Recorded(rate);
        return ToneFrequency(samples, rate);
    }
    // Seconds of sound it recorded in its newest call.
    double RecordedSeconds() const {
        int rate = 8000;
        const auto samples = Recorded(rate);
        return static_cast<double>(samples.size()) / rate;
    }
    std::string Log() const { return FProcess ? FProcess->Text() : ""; }
    const TOptions& Options() const { return FOptions; }

private:
    void WriteConfig() const {
        std::ofstream config(FFolder + "/config");
        // ausine makes 48 kHz stereo only; baresip resamples it for the codec.
        config << "poll_method epoll\n"
               << "sip_listen " << FOptions.Address << ":" << FOptions.SipPort << "\n"
               << "audio_source ausine," << FOptions.Tone << "\n"
               << "ausrc_srate 48000\nausrc_channels 2\n"
               << "rtp_ports " << FOptions.RtpPorts << "-" << FOptions.RtpPorts + 99 << "\n"
               << "module_path /usr/lib/baresip/modules\n"
               << "module g711.so\nmodule g722.so\nmodule ausine.so\nmodule sndfile.so\n"
               << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
               << "ctrl_tcp_listen 127.0.0.1:" << FOptions.ControlPort << "\n"
               << "snd_path " << FFolder << "/rec\n";
        // Without its rate baresip looks G.722 up at the RTP clock rate of 8000 and finds
        // nothing, which leaves every codec on.
        const std::string codec = FOptions.Codec == "G722" ? "G722/16000/1" : FOptions.Codec;
        std::ofstream accounts(FFolder + "/accounts");
        accounts << "<sip:" << FOptions.User << "@" << FOptions.Registrar << ">;auth_pass=pw"
                 << FOptions.User << ";answermode=" << (FOptions.AutoAnswer ? "auto" : "manual")
                 << ";audio_codecs=" << codec << ";regint=600\n";
    }

    bool Has(const std::string& text) const { return Log().find(text) != std::string::npos; }
    int Count(const std::string& text) const {
        const std::string log = Log();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // The control socket is made inside baresip's namespace: its port is on that loopback.
    bool Connect() {
        InNamespace(FOptions.Namespace, [&] {
            using namespace std::chrono_literals;
            WaitUntil(
                [&] {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(static_cast<uint16_t>(FOptions.ControlPort));
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
                        FControl = fd;
                        return true;
                    }
                    ::close(fd);
                    return false;
                },
                5s);
        });
        return FControl >= 0;
    }

    // Sends one command and waits up to 5 s for its response among the events.
    bool Command(const std::string& name, const std::string& parameters) {
        if (FControl < 0) return false;
        const std::string token = "t" + std::to_string(++FTokens);
        const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + parameters +
                                 "\",\"token\":\"" + token + "\"}";
        const std::string frame = std::to_string(json.size()) + ":" + json + ",";
        if (::send(FControl, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            return false;
        const std::string answer = "\"token\":\"" + token + "\"";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            for (size_t at = FReceived.find(answer); at != std::string::npos;
                 at = FReceived.find(answer, at + 1)) {
                const size_t start = FReceived.rfind('{', at);
                const std::string message = FReceived.substr(start, at - start);
                if (message.find("\"response\":true") == std::string::npos) continue;
                FReceived.erase(0, at);
                return message.find("\"ok\":true") != std::string::npos;
            }
            pollfd wait{FControl, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(FControl, buffer, sizeof(buffer), 0);
            if (got <= 0) return false;
            FReceived.append(buffer, static_cast<size_t>(got));
        }
        return false;
    }

    TOptions FOptions;
    std::string FFolder;
    std::unique_ptr<TChildProcess> FProcess;
    int FControl = -1;      // ctrl_tcp connection
    std::string FReceived;  // what came from it and was not yet read
    int FTokens = 0;
};
