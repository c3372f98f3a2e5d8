// The LAN of one call test (lan.sh): namespaces NAME-ua (10.77.0.10), NAME-pbx
// (10.77.0.1, kamailio as registrar and record-routing proxy) and NAME-far (10.77.0.20)
// on one bridge, a capture of everything on the bridge, a PulseAudio daemon of the
// test's own in NAME-ua, and the far ends: baresip instances registered with the PBX and
// the G.729 far end (number 209). Everything it started is stopped and the namespaces
// are removed when it goes, whatever happened.
//
// PulseAudio: the test process moves its thread into NAME-ua (StartPulse) before it starts
// the sandbox, so the daemon and every program the test starts afterwards run there.
// The daemon only listens on a unix socket in the sandbox folder, and a socket bound to a
// path belongs to no network namespace: ALSA clients reach it from any namespace through
// PULSE_SERVER and the .asoundrc of the sandbox's home.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "T_Baresip.h"
#include "T_Netns.h"
#include "T_RtpCapture.h"
#include "audio/T_PulseSandbox.h"
#include "registration/T_ChildProcess.h"

// One SIP message of the capture.
struct TSipMessage {
    double Time = 0;
    std::string Source, Destination;  // addresses
    std::string Method, Status, CSeqMethod, RecordRoute, ToTag, Direction, AnswerMode;
};

class TCallLan {
public:
    static constexpr const char* kUaAddress = "10.77.0.10";
    static constexpr const char* kPbxAddress = "10.77.0.1";
    static constexpr const char* kFarAddress = "10.77.0.20";
    static constexpr int kG729SipPort = 5070;
    static constexpr int kG729RtpPort = 12000;

    TCallLan() = default;
    ~TCallLan() { Stop(); }
    TCallLan(const TCallLan&) = delete;
    TCallLan& operator=(const TCallLan&) = delete;

    // Why this machine cannot run the tests (not root, a tool missing); empty when it can.
    static std::string Unsupported() {
        if (::geteuid() != 0) return "network namespaces need root";
        for (const char* tool : {"ip", "kamailio", "kamcmd", "tshark", "baresip"})
            if (!Run(std::string("command -v ") + tool + " >/dev/null 2>&1"))
                return std::string(tool) + " is not installed";
        return "";
    }

    // Builds the LAN, starts kamailio and the capture; false with the reason otherwise.
    bool Start(std::string& error) {
        Run(Script() + " sweep >/dev/null 2>&1");
        FName = "vdc" + std::to_string(::getpid());
        char pattern[] = "/tmp/vidiv-calls-XXXXXX";
        if (!::mkdtemp(pattern)) return Fail(error, "cannot make a temporary folder");
        FDir = pattern;
        if (!Run(Script() + " up " + FName + " " + FDir + " >" + FDir + "/lan.log 2>&1"))
            return Fail(error, "LAN not built: " + ReadText(FDir + "/lan.log"));
        FLanUp = true;
        return StartKamailio(error) && StartCapture(error);
    }

    void Stop() {
        FFarEnds.clear();
        FG729.reset();
        FPulse.reset();
        FUa.Leave();
        FCapture.reset();
        if (FProbe >= 0) ::close(FProbe);
        FProbe = -1;
        FKamailio.reset();
        if (FLanUp) Run(Script() + " down " + FName + " >/dev/null 2>&1");
        FLanUp = false;
        if (!FDir.empty() && !std::getenv("VIDIV_KEEP_CALL_LAN")) {
            std::error_code ignored;
            std::filesystem::remove_all(FDir, ignored);
        }
        FDir.clear();
    }

    std::string Ns(const std::string& side) const { return FName + "-" + side; }
    const std::string& Dir() const { return FDir; }

    // Moves the calling thread into NAME-ua and starts PulseAudio there (see above).
    bool StartPulse(std::string& error) {
        if (!FUa.Enter(Ns("ua"))) return Fail(error, "cannot enter " + Ns("ua"));
        FPulse = std::make_unique<TPulseSandbox>();
        return FPulse->Start(error);
    }
    TPulseSandbox* Pulse() { return FPulse.get(); }
    // Plays a tone into a sink of the sandbox ("mic": what the user agent captures); the
    // player's id, 0 when it did not start.
    pid_t PlayTone(const std::string& sink, int frequency, double seconds) {
        const std::string file = FDir + "/tone-" + std::to_string(frequency) + ".wav";
        if (!FPulse || !WriteWav(file, SineTone(frequency, 8000, seconds), 8000)) return 0;
        return FPulse->Spawn({"paplay", "--device=" + sink, file}, FDir + "/paplay.log");
    }
    // Records a source of the sandbox ("call_out.monitor": what the user agent plays) to
    // `file` as raw 8 kHz mono 16-bit samples (ReadRaw), until the recorder is killed.
    pid_t Record(const std::string& source, const std::string& file) {
        if (!FPulse) return 0;
        return FPulse->Spawn({"parec", "--device=" + source, "--rate=8000", "--channels=1",
                              "--format=s16le", "--latency-msec=20", "--raw"},
                             file, FDir + "/parec.log");
    }
    static std::vector<int16_t> ReadRaw(const std::string& file) {
        const std::string bytes = ReadText(file);
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    // Starts baresip registered as `user` in namespace `side` ("far" or "ua") playing a
    // `tone` and speaking only `codec`.
    TBaresip* StartBaresip(const std::string& user, const std::string& side, int tone,
                           const std::string& codec, std::string& error) {
        TBaresip::TOptions options = BaresipOptions(user, side);
        options.Codec = codec;
        options.Tone = tone;
        return StartBaresip(options, error);
    }
    // The options of baresip `user` in namespace `side`, ports apart from other users'.
    TBaresip::TOptions BaresipOptions(const std::string& user, const std::string& side) const {
        const int slot = std::atoi(user.c_str()) - 200;
        TBaresip::TOptions options;
        options.User = user;
        options.Namespace = Ns(side);
        options.Address = side == "ua" ? kUaAddress : kFarAddress;
        options.SipPort = 5060 + slot;
        options.ControlPort = 4400 + slot;
        options.RtpPorts = 10000 + 100 * slot;
        return options;
    }
    TBaresip* StartBaresip(const TBaresip::TOptions& options, std::string& error) {
        auto far = std::make_unique<TBaresip>(options, FDir + "/baresip" + options.User);
        if (!far->Start(error)) return nullptr;
        return (FFarEnds[options.User] = std::move(far)).get();
    }
    TBaresip* Baresip(const std::string& user) {
        auto found = FFarEnds.find(user);
        return found == FFarEnds.end() ? nullptr : found->second.get();
    }

    // The far end most tests talk to: baresip 202 in NAME-far.
    TBaresip* StartFarEnd(const std::string& codec, int tone, std::string& error) {
        return StartBaresip("202", "far", tone, codec, error);
    }
    // Commands to it (StartFarEnd first).
    bool FarEndDial(const std::string& number) { return Far().Dial(number); }
    bool FarEndHangup() { return Far().Hangup(); }
    bool FarEndSendDtmf(char digit) { return Far().SendDtmf(digit); }
    bool FarEndHold() { return Far().Hold(); }
    bool FarEndResume() { return Far().Resume(); }
    std::string FarEndReceivedDtmf() { return Far().ReceivedDtmf(); }
    double FarEndRecordedTone() { return Far().RecordedTone(); }

    // The G.729 far end, reached as number 209 through the PBX.
    bool StartG729FarEnd(int tone, std::string& error) {
        FG729 = std::make_unique<TChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", Ns("far"), VIDIV_G729_FAR_END,
                                     kFarAddress, std::to_string(kG729SipPort),
                                     std::to_string(kG729RtpPort), FDir + "/g729.wav",
                                     std::to_string(tone)},
            FDir + "/g729.log");
        using namespace std::chrono_literals;
        if (FG729->Started() && FG729->WaitForLine("READY", 10s)) return true;
        return Fail(error, "G.729 far end did not start: " + FG729->Text());
    }
    TChildProcess* G729FarEnd() { return FG729.get(); }
    // The tone the G.729 far end received, once it ended (after BYE).
    double G729RecordedTone() {
        const auto samples = ReadWav(FDir + "/g729.wav");
        return samples ? ToneFrequency(*samples, 8000) : 0;
    }

    // A command in NAME-ua through the shell; its output, nothing when it failed.
    std::optional<std::string> RunInUa(const std::string& command) const {
        std::string quoted;
        for (const char c : command)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return Output("ip netns exec " + Ns("ua") + " sh -c '" + quoted + "' 2>&1");
    }
    // A program in NAME-`side` ("ua", "pbx" or "far", e.g. sipp sending from the far
    // end's address) with its output in `outputFile`, stopped when the result goes.
    std::unique_ptr<TChildProcess> SpawnIn(const std::string& side,
                                           std::vector<std::string> arguments,
                                           const std::string& outputFile) const {
        arguments.insert(arguments.begin(), {"ip", "netns", "exec", Ns(side)});
        return std::make_unique<TChildProcess>(arguments, outputFile);
    }
    std::unique_ptr<TChildProcess> SpawnInUa(std::vector<std::string> arguments,
                                             const std::string& outputFile) const {
        return SpawnIn("ua", std::move(arguments), outputFile);
    }
    // kamcmd against the PBX (e.g. "ul.dump").
    std::optional<std::string> Kamcmd(const std::string& command) const {
        return Output("ip netns exec " + Ns("pbx") + " kamcmd -s unix:" + FDir + "/kamailio.ctl " +
                      command + " 2>/dev/null");
    }
    std::string KamailioLog() const { return FKamailio ? FKamailio->Text() : ""; }

    // A marker datagram from NAME-ua to the discard port, again every 50 ms until one is
    // in the file: the capture hands packets over in blocks, some time after they passed.
    // Everything sent before the marker is in the file once it is.
    bool SyncCapture() {
        if (FProbe < 0)
            InNamespace(Ns("ua"),
                        [&] { FProbe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        if (FProbe < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, kPbxAddress, &to.sin_addr);
        const std::string marker = "vidiv-capture-mark-" + std::to_string(++FMarks);
        using namespace std::chrono_literals;
        return WaitUntil(
            [&] {
                ::sendto(FProbe, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to));
                return ReadText(CaptureFile()).find(marker) != std::string::npos;
            },
            20s);
    }

    // Ends the capture once all that passed so far is in it; it can be read after.
    void StopCapture() {
        if (!FCapture) return;
        SyncCapture();
        FCapture->Signal(SIGINT);
        using namespace std::chrono_literals;
        FCapture->WaitForExit(10s);
    }
    std::string CaptureFile() const { return FDir + "/lan.pcap"; }
    std::vector<TRtpStream> RtpStreams(size_t minimumPackets = 10) const {
        return ReadRtpStreams(CaptureFile(), minimumPackets);
    }
    // The stream from `source` to `destination` addresses (any ports) with most packets.
    std::optional<TRtpStream> RtpStream(const std::string& source,
                                        const std::string& destination) const {
        std::optional<TRtpStream> best;
        for (TRtpStream& stream : RtpStreams())
            if (stream.Source.rfind(source + ":", 0) == 0 &&
                stream.Destination.rfind(destination + ":", 0) == 0 &&
                (!best || stream.Packets.size() > best->Packets.size()))
                best = std::move(stream);
        return best;
    }
    std::vector<TSipMessage> SipMessages() const {
        const auto text =
            Output("tshark -r " + CaptureFile() + " -Y sip -T fields -E separator=/t " +
                   "-e frame.time_relative -e ip.src -e ip.dst -e sip.Method -e sip.Status-Code " +
                   "-e sip.CSeq.method -e sip.Record-Route -e sip.to.tag -e sdp.media_attr " +
                   "-e sip.Answer-Mode 2>/dev/null");
        std::vector<TSipMessage> messages;
        if (!text) return messages;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            for (std::string field; std::getline(split, field, '\t');)
                fields.push_back(field);
            fields.resize(10);
            std::string direction;
            for (const char* mode : {"sendrecv", "sendonly", "recvonly", "inactive"})
                if (fields[8].find(mode) != std::string::npos) direction = mode;
            messages.push_back({std::atof(fields[0].c_str()), fields[1], fields[2], fields[3],
                                fields[4], fields[5], fields[6], fields[7], direction, fields[9]});
        }
        return messages;
    }

    static std::optional<std::string> Output(const std::string& command) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return std::nullopt;
        std::string text;
        char buffer[4096];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            text.append(buffer, read);
        return ::pclose(pipe) == 0 ? std::optional<std::string>(text) : std::nullopt;
    }

private:
    static std::string Script() { return VIDIV_CALL_LAN_SCRIPT; }
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
    static bool Fail(std::string& error, const std::string& reason) {
        error = reason;
        return false;
    }
    TBaresip& Far() { return *FFarEnds.at("202"); }

    bool StartKamailio(std::string& error) {
        FKamailio = std::make_unique<TChildProcess>(
            std::vector<std::string>{Script(), "kamailio", FName, FDir}, FDir + "/kamailio.log");
        using namespace std::chrono_literals;
        if (FKamailio->Started() &&
            WaitUntil([&] { return Kamcmd("core.version").has_value(); }, 10s))
            return true;
        return Fail(error, "kamailio did not start: " + FKamailio->Text());
    }
    // Everything on the bridge, in classic pcap for ReadRtpStreams.
    bool StartCapture(std::string& error) {
        FCapture = std::make_unique<TChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", Ns("pbx"), "tshark", "-i", "vd-lan",
                                     "-f", "udp", "-F", "pcap", "-w", CaptureFile()},
            FDir + "/tshark.log");
        using namespace std::chrono_literals;
        if (FCapture->Started() &&
            WaitUntil([&] { return FCapture->Text().find("Capturing on") != std::string::npos; },
                      20s) &&
            SyncCapture())
            return true;
        return Fail(error, "capture did not start: " + FCapture->Text());
    }
    std::string FName, FDir;
    bool FLanUp = false;
    TNamespaceGuard FUa;  // holds the test's thread in NAME-ua while PulseAudio runs
    std::unique_ptr<TChildProcess> FKamailio, FCapture, FG729;
    std::unique_ptr<TPulseSandbox> FPulse;
    int FProbe = -1;  // UDP socket in NAME-ua for the capture's markers
    int FMarks = 0;
    std::map<std::string, std::unique_ptr<TBaresip>> FFarEnds;
};
