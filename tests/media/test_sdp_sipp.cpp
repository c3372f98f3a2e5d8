// A real SIP peer takes our descriptions: sipp, given a scenario that checks the SDP body
// with regular expressions, answers an INVITE carrying BuildOffer's text, and accepts a
// 200 carrying BuildAnswer's answer to each of its offers (plain G.711, and video plus a
// held audio stream with dynamic payload numbers); every dialog ends with BYE. The test
// plays the other side over a UDP socket on 127.0.0.1 and is skipped when sipp is not
// installed. The SDP rules themselves are pinned down in test_sdp.cpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "C_SdpSession.h"
#include "support/TestSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

// Path that SetUp checks with access(X_OK) and that the child passes to execv; when it is not
// executable there, every test of the fixture is skipped.
constexpr const char* kSipp = "/usr/bin/sipp";
// Guards against a peer that never answers; a passing run takes a few milliseconds.
constexpr auto kGuard = std::chrono::seconds(10);

class TUdpSocket {
public:
    // Binding with sin_port left at zero lets the kernel choose a free port, which getsockname
    // then reads back. If socket or bind fails, FPort stays 0, and the tests assert a nonzero
    // Port() before using the socket.
    TUdpSocket() {
        FHandle = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FHandle >= 0 &&
            ::bind(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length);
            // sin_port is in network byte order, so ntohs gives the host value that Port() returns
            // and that is written into Via, Contact and Call-ID headers.
            FPort = ntohs(address.sin_port);
        }
    }
    ~TUdpSocket() {
        if (FHandle >= 0) ::close(FHandle);
    }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    uint16_t Port() const { return FPort; }

    // Returns true only when the whole text went out as one datagram; a failed sendto returns -1,
    // which never equals the size.
    bool SendTo(uint16_t port, const std::string& text) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return ::sendto(FHandle, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(text.size());
    }

    // The next datagram within `wait`, with the port it came from.
    std::optional<std::string> Receive(std::chrono::milliseconds wait, uint16_t* from = nullptr) {
        // A poll timeout (0) and a poll error (-1) both end in nullopt, so callers see the same
        // result for either.
        pollfd entry{FHandle, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        // 65536 bytes holds any UDP payload, so a datagram is never cut short; the string is
        // shrunk to the received size afterwards.
        std::string buffer(65536, '\0');
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const ssize_t size = ::recvfrom(FHandle, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&address), &length);
        if (size < 0) return std::nullopt;
        // Only the port is reported, because every sender in these tests is on loopback; it is
        // written only when the caller passed somewhere to store it.
        if (from) *from = ntohs(address.sin_port);
        buffer.resize(static_cast<std::size_t>(size));
        return buffer;
    }

private:
    // -1 means no descriptor, which the destructor checks before calling close.
    int FHandle = -1;
    // Stays 0 when socket or bind failed.
    uint16_t FPort = 0;
};

// A port that was free a moment ago, for the peer to bind.
uint16_t FreePort() {
    // The probe closes its socket when it leaves scope, so the port it was given can be bound by
    // sipp; it returns 0 when the probe could not bind.
    TUdpSocket probe;
    return probe.Port();
}

// One sipp run in a folder of its own; killed if the test leaves it running.
class TSipp {
public:
    // Everything the child needs (argv and the output path) is prepared before fork, so after fork
    // the child only opens, redirects and execs. argv points into the strings of `args`, which
    // outlive the fork call.
    TSipp(const std::string& folder, std::vector<std::string> args) {
        // execv takes argv[0] as the program name, so the sipp path goes in front of the caller's
        // arguments.
        args.insert(args.begin(), kSipp);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // execv requires a null pointer to end the argument array.
        argv.push_back(nullptr);
        // Folder is expected to end with a separator, since the file name is appended directly.
        const std::string output = folder + "sipp.out";
        // In the parent FPid is the child's pid, or -1 when fork failed; Wait and the destructor
        // treat any non-positive value as "no child".
        FPid = ::fork();
        if (FPid == 0) {
            // The output file is opened by full path before chdir, so where it lands does not
            // depend on the working directory.
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Exit code 127 shows up in Wait as a nonzero status, so a child that cannot set
            // itself up fails the test instead of hanging it.
            if (::chdir(folder.c_str()) != 0 || out < 0) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // stdin is pointed at /dev/null so sipp never reads from the test runner's terminal.
            const int none = ::open("/dev/null", O_RDONLY);
            if (none >= 0) ::dup2(none, 0);
            ::execv(kSipp, argv.data());
            ::_exit(127);
        }
    }
    // Kill and reap: a test that returns early through a failed ASSERT still leaves no sipp
    // running and no zombie. After Wait has reaped the child, FPid is 0 and nothing is signalled.
    ~TSipp() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    TSipp(const TSipp&) = delete;
    TSipp& operator=(const TSipp&) = delete;

    // Exit status of the run; sipp gives 0 when every call succeeded. Its own global
    // timeout bounds the wait.
    int Wait() {
        int status = 0;
        // -1 when there is no child or waitpid fails.
        if (FPid <= 0 || ::waitpid(FPid, &status, 0) != FPid) return -1;
        // Cleared so the destructor does not signal a pid that has already been reaped.
        FPid = 0;
        // A child ended by a signal is reported as -1, never as an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // -1 until fork succeeds; 0 after the child has been reaped.
    pid_t FPid = -1;
};

// Builds the sipp command line: scenario file, local address and SIP port, a separate media port
// from another FreePort probe, one call, no stdin, and a 10 s global timeout that counts as an
// error, which is what bounds Wait. The UAC test puts the target address in front of these.
std::vector<std::string> SippArgs(uint16_t port, const std::string& scenario) {
    return {"-sf",      scenario,
            "-i",       "127.0.0.1",
            "-p",       std::to_string(port),
            "-mp",      std::to_string(FreePort()),
            "-m",       "1",
            "-nostdin", "-timeout",
            "10s",      "-timeout_error"};
}

// --- just enough SIP to play one side of a call

std::string Header(const std::string& message, const std::string& name) {
    // Prefixing CRLF ties the match to the start of a header line, so a name inside another
    // header's value or on the request line is not found. Names match case-sensitively and in full
    // form only; the first occurrence wins. Example: in "...\r\nCSeq: 2 BYE\r\n" the key
    // "\r\nCSeq:" matches, the space is skipped and "2 BYE" is returned.
    const std::string key = "\r\n" + name + ":";
    const std::size_t at = message.find(key);
    // A missing header gives an empty string, which Response then copies as an empty value.
    if (at == std::string::npos) return {};
    std::size_t start = at + key.size();
    while (start < message.size() && message[start] == ' ')
        ++start;
    // With no CRLF after the value, find returns npos and substr takes the rest of the message.
    return message.substr(start, message.find("\r\n", start) - start);
}

// Returns the text after the first blank line; empty when the message has no header terminator.
std::string Body(const std::string& message) {
    const std::size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// head must already end in CRLF because headers are appended to it directly. Content-Type is added
// only for a non-empty body, while Content-Length is always present, so an empty ACK or BYE
// carries "Content-Length: 0".
std::string WithBody(std::string head, const std::string& body) {
    if (!body.empty()) head += "Content-Type: application/sdp\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Via, From, Call-ID and CSeq are copied from the request so the peer matches the response to its
// transaction. Contact names our socket's port so sipp's in-dialog requests come back to it.
std::string Response(const std::string& request, const std::string& status,
                     const std::string& toTag, uint16_t ourPort, const std::string& body) {
    std::string to = Header(request, "To");
    if (!toTag.empty() && to.find(";tag=") == std::string::npos) to += ";tag=" + toTag;
    return WithBody("SIP/2.0 " + status + "\r\nVia: " + Header(request, "Via") +
                        "\r\nFrom: " + Header(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                        Header(request, "Call-ID") + "\r\nCSeq: " + Header(request, "CSeq") +
                        "\r\nContact: <sip:vidiv@127.0.0.1:" + std::to_string(ourPort) + ">\r\n",
                    body);
}

// Waits for a message whose first line starts with `start`, skipping retransmissions.
std::optional<std::string> Await(TUdpSocket& socket, const std::string& start,
                                 uint16_t* from = nullptr) {
    // One deadline covers the whole wait: each Receive gets only the time left, so a run of
    // unwanted datagrams cannot push the wait past kGuard.
    const auto end = TClock::now() + kGuard;
    while (TClock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now());
        std::optional<std::string> message = socket.Receive(left, from);
        // rfind(start, 0) == 0 is a prefix test that looks only at position 0. Anything else, such
        // as a 100 Trying or a retransmitted INVITE, is dropped; `from` ends up holding the sender
        // of the message that is returned.
        if (message && message->rfind(start, 0) == 0) return message;
    }
    return std::nullopt;
}

// The peer answers the INVITE only when our offer lists the preferred payloads, then the
// telephone events with their rtpmap and fmtp lines.
constexpr const char* kUasScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="checks an SDP offer">
  <recv request="INVITE">
    <action>
      <ereg regexp="m=audio [0-9]+ RTP/AVP 8 0 18 101" search_in="body" check_it="true" assign_to="m"/>
      <ereg regexp="a=rtpmap:101 telephone-event/8000" search_in="body" check_it="true" assign_to="r"/>
      <ereg regexp="a=fmtp:101 0-15" search_in="body" check_it="true" assign_to="f"/>
      <ereg regexp="c=IN IP4 [0-9.]+" search_in="body" check_it="true" assign_to="c"/>
    </action>
  </recv>
  <Reference variables="m,r,f,c"/>
  <send retrans="500">
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:[local_ip]:[local_port];transport=[transport]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:101 telephone-event/8000
    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
    ]]>
  </send>
</scenario>
)";

// A peer that sends `offer` as its INVITE body and completes the call only when every
// regular expression of `checks` matches the body of our 200.
std::string UacScenario(const std::string& offer, const std::vector<std::string>& checks) {
    // Each check becomes an ereg named v0, v1, ... with check_it set, and every name goes into
    // Reference. The check text is placed inside a double-quoted XML attribute as it stands, so it
    // must not contain a double quote.
    std::string actions, names;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const std::string name = "v" + std::to_string(i);
        actions += "      <ereg regexp=\"" + checks[i] +
                   "\" search_in=\"body\" check_it=\"true\" assign_to=\"" + name + "\"/>\n";
        // Comma-separated, e.g. "v0,v1" for two checks; the Reference line adds ",t" after it, so
        // at least one check is expected.
        names += (i > 0 ? "," : "") + name;
    }
    // The offer goes between the session lines and the end of the CDATA block, so it must end with
    // a newline and is written with the same indent as the lines around it.
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="checks an SDP answer">
  <send retrans="500">
    <![CDATA[
      INVITE sip:vidiv@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:vidiv@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: sip:sipp@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
)" + offer +
           R"(    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="200">
    <action>
)" + actions +
           R"(      <ereg regexp="application/sdp" search_in="hdr" header="Content-Type:" check_it="true" assign_to="t"/>
    </action>
  </recv>
  <Reference variables=")" +
           names + R"(,t"/>
  <send>
    <![CDATA[
      ACK sip:vidiv@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:vidiv@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Content-Length: 0
    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
      BYE sip:vidiv@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:vidiv@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";
}

// Each test gets its own TTempDir, which holds the scenario file and sipp's output.
class SdpWithSipp : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (::access(kSipp, X_OK) != 0) GTEST_SKIP() << "sipp is not installed";
    }
    TTempDir Folder;
};

TEST_F(SdpWithSipp, PeerAnswersAnInviteCarryingOurOffer) {
    const std::string scenario = Folder.Path() + "uas.xml";
    WriteFile(scenario, kUasScenario);
    TUdpSocket socket;
    // Port 0 means bind failed; without this check the INVITE would name port 0 in its Via and
    // Contact.
    ASSERT_NE(socket.Port(), 0);
    // The peer's port is chosen before sipp starts so that the INVITE can be addressed to it.
    const uint16_t peerPort = FreePort();
    TSipp sipp(Folder.Path(), SippArgs(peerPort, scenario));

    const std::string us = "127.0.0.1:" + std::to_string(socket.Port());
    const std::string peerUri = "sip:sipp@127.0.0.1:" + std::to_string(peerPort);
    // The From tag and Call-ID stay the same for the INVITE, ACK and BYE so sipp puts all three in
    // one dialog; including our port in the Call-ID keeps it distinct between runs.
    const std::string dialog = "From: <sip:vidiv@" + us + ">;tag=vidiv1\r\nCall-ID: offer-" +
                               std::to_string(socket.Port()) + "@127.0.0.1\r\n";
    // The scenario's eregs require BuildOffer({8, 0, 18}) to list those payloads in that order
    // followed by 101, with 101's rtpmap and fmtp lines and a c= line.
    const std::string invite = WithBody(
        "INVITE " + peerUri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + us + ";branch=z9hG4bKoffer1\r\n" +
            dialog + "To: <" + peerUri + ">\r\nCSeq: 1 INVITE\r\nContact: <sip:vidiv@" + us +
            ">\r\nMax-Forwards: 70\r\n",
        BuildOffer({8, 0, 18}));

    // The peer may still be starting: send the INVITE again until it answers, as a UDP
    // client transaction does.
    std::optional<std::string> ok;
    // Each outer pass sends the INVITE once and then listens for up to 500 ms; the outer deadline
    // is kGuard.
    const auto end = TClock::now() + kGuard;
    while (!ok && TClock::now() < end) {
        ASSERT_TRUE(socket.SendTo(peerPort, invite));
        const auto resend = TClock::now() + std::chrono::milliseconds(500);
        while (!ok && TClock::now() < resend) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(resend - TClock::now());
            std::optional<std::string> message = socket.Receive(left);
            // Provisional responses and stray datagrams are ignored; only a 200 ends the wait.
            if (message && message->rfind("SIP/2.0 200", 0) == 0) ok = message;
            // FAIL returns from the test body, which also ends the resend loop, and shows the
            // peer's 4xx.
            if (message && message->rfind("SIP/2.0 4", 0) == 0) FAIL() << *message;
        }
    }
    ASSERT_TRUE(ok) << "no 200 to the INVITE";
    CSdpSession answer;
    // Decoding the 200's body confirms that sipp's answer is an SDP we can parse with an audio
    // stream.
    ASSERT_TRUE(answer.Decode(Body(*ok)));
    ASSERT_NE(answer.FindMedia(TMediaKind::Audio), nullptr);

    // The 200's To header carries the tag sipp added; the ACK and BYE need it to belong to the
    // dialog.
    const std::string to = "To: " + Header(*ok, "To") + "\r\n";
    // The ACK to a 2xx gets a branch of its own and reuses the INVITE's CSeq number 1 with method
    // ACK.
    ASSERT_TRUE(
        socket.SendTo(peerPort, WithBody("ACK " + peerUri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + us +
                                             ";branch=z9hG4bKoffer2\r\n" + dialog + to +
                                             "CSeq: 1 ACK\r\nMax-Forwards: 70\r\n",
                                         "")));
    // The BYE is a new request in the dialog, so its CSeq rises to 2.
    ASSERT_TRUE(
        socket.SendTo(peerPort, WithBody("BYE " + peerUri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + us +
                                             ";branch=z9hG4bKoffer3\r\n" + dialog + to +
                                             "CSeq: 2 BYE\r\nMax-Forwards: 70\r\n",
                                         "")));
    std::optional<std::string> byeOk;
    // The scenario repeats its 200 to the INVITE every 500 ms until the ACK arrives, so 200s are
    // read until one has CSeq "2 BYE". The body is empty: the loop stops on that match or when
    // Await times out with nullopt.
    while ((byeOk = Await(socket, "SIP/2.0 200")) && Header(*byeOk, "CSeq") != "2 BYE") {
    }
    ASSERT_TRUE(byeOk) << "no 200 to the BYE";
    // sipp exits 0 only when its call passed every check; otherwise its output is printed.
    EXPECT_EQ(sipp.Wait(), 0) << ReadFile(Folder.Path() + "sipp.out");
}

// Each offer is sent by sipp; our 200 carries BuildAnswer's answer and the peer checks it.
TEST_F(SdpWithSipp, PeerAcceptsOur200CarryingTheAnswer) {
    // Offer holds the media lines that follow the session lines; Checks are the regular
    // expressions sipp applies to our 200's body; Payload and Held are what BuildAnswer must
    // report.
    struct TCase {
        const char* Name;
        const char* Offer;  // the media lines after the session lines
        std::vector<std::string> Checks;
        int32_t Payload;
        int32_t Held;
    };
    const std::vector<TCase> cases = {
        {"audio with G.711 and telephone events",
         "      m=audio 6000 RTP/AVP 0 8 101\n"
         "      a=rtpmap:0 PCMU/8000\n"
         "      a=rtpmap:8 PCMA/8000\n"
         "      a=rtpmap:101 telephone-event/8000\n"
         "      a=fmtp:101 0-15\n",
         {"m=audio [0-9]+ RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000"},
         0,
         0},
        // Video we do not take comes first; our L16 and the events have numbers of the
        // peer's choosing; the peer only sends.
        {"video, then audio on hold with dynamic numbers",
         "      m=video 6002 RTP/AVP 34\n"
         "      a=rtpmap:34 H263/90000\n"
         "      m=audio 6000 RTP/AVP 96 100\n"
         "      a=rtpmap:96 L16/16000\n"
         "      a=rtpmap:100 telephone-event/8000\n"
         "      a=sendonly\n",
         {"m=video 0 RTP/AVP 34[[:space:]]+m=audio [0-9]+ RTP/AVP 96 100", "a=rtpmap:96 L16/16000",
          "a=rtpmap:100 telephone-event/8000", "a=recvonly"},
         117,
         0},
    };
    // Each case runs with a new socket and a new sipp; uac.xml is rewritten in the same folder,
    // and sipp.out is truncated by the new run.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string scenario = Folder.Path() + "uac.xml";
        WriteFile(scenario, UacScenario(c.Offer, c.Checks));
        TUdpSocket socket;
        ASSERT_NE(socket.Port(), 0);
        // FreePort here is sipp's own SIP port; the address inserted at the front is where sipp
        // sends its INVITE.
        std::vector<std::string> args = SippArgs(FreePort(), scenario);
        args.insert(args.begin(), "127.0.0.1:" + std::to_string(socket.Port()));
        TSipp sipp(Folder.Path(), args);

        uint16_t peerPort = 0;
        // The INVITE's source port is kept as the place all responses go, since sipp's SIP port is
        // not stored here.
        const std::optional<std::string> invite = Await(socket, "INVITE ", &peerPort);
        ASSERT_TRUE(invite) << ReadFile(Folder.Path() + "sipp.out");
        // {8, 0, 117} is our preference list. In the second case Payload is 117 from that list,
        // while the checks expect the peer's number 96 on the wire.
        const TSdpAnswer answer = BuildAnswer(Body(*invite), {8, 0, 117}, false);
        // An empty Error means an answer was built; the later checks rely on answer.Sdp.
        ASSERT_EQ(answer.Error, "");
        EXPECT_EQ(answer.Payload, c.Payload);
        EXPECT_EQ(answer.Held, c.Held);
        // Our 200 adds tag vidiv2 to To, since sipp's INVITE has none, and names our socket's port
        // in Contact.
        ASSERT_TRUE(socket.SendTo(
            peerPort, Response(*invite, "200 OK", "vidiv2", socket.Port(), answer.Sdp)));

        // sipp sends the ACK and then the BYE; Await skips the ACK and any retransmitted INVITE.
        const std::optional<std::string> bye = Await(socket, "BYE ");
        ASSERT_TRUE(bye) << "no BYE after our 200: " << ReadFile(Folder.Path() + "sipp.out");
        // No tag is given because the BYE's To already carries ours.
        ASSERT_TRUE(socket.SendTo(peerPort, Response(*bye, "200 OK", "", socket.Port(), "")));
        // Exit status 0 means every ereg matched our 200 and the BYE got its 200.
        EXPECT_EQ(sipp.Wait(), 0) << ReadFile(Folder.Path() + "sipp.out");
    }
}

}  // namespace
