// A running call's RTP receive path: whatever datagram arrives on the audio, video or
// image port, from the far end or from anyone else, the call never reads outside it and
// hands its owner only packets that lie within what was received.
//
// Input: the first byte picks the port (bits 0-1: audio, video, image) and whether the
// datagram comes from the far end (bit 2); the rest is the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "C_Factory.h"
#include "C_SipInviteSession.h"
#include "C_SipMessage.h"
#include "I_MessageTransport.h"
#include "SipTransactionFactory.h"

namespace {

constexpr uint16_t kFarEndPort = 40000;

class TNullTransport : public IMessageTransport {
public:
    bool SendProtocolMessage(int32_t, CMessage*) override { return true; }
    bool SendKeepAlive(const std::string&, uint16_t) override { return true; }
    std::string GetTransportError() override { return {}; }
};

class TFuzzFactory : public CFactory {
public:
    TFuzzFactory() { SetManualClock(true); }
    ~TFuzzFactory() override { DestroyAll(); }
    IMessageTransport* GetMessageTransport(int) override { return &Transport; }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        if (protocol != 1) return nullptr;
        std::string error;
        return NewSipTransaction(diagId, request, direction, error);
    }
    TNullTransport Transport;
};

std::string InviteText() {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio " +
        std::to_string(kFarEndPort) +
        " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
        "m=video " +
        std::to_string(kFarEndPort + 2) + " RTP/AVP 34\r\nm=image " +
        std::to_string(kFarEndPort + 4) + " udptl t38\r\n";
    return "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKfuzz\r\n"
           "From: <sip:100@127.0.0.1>;tag=f\r\nTo: <sip:200@127.0.0.1>\r\n"
           "Call-ID: fuzz-call\r\nCSeq: 1 INVITE\r\nContact: <sip:100@127.0.0.1>\r\n"
           "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

struct TCall {
    TCall() {
        CSipMessage invite;
        invite.Decode(InviteText());
        invite.RemoteAddress = "127.0.0.1";
        invite.RemotePort = 5060;
        invite.Direction = DIRECTION_INCOMING;
        Session = std::make_unique<CSipInviteSession>(Factory.NewId());
        Session->InitSession(&invite);
        Session->SetConnectionEvent();
        Session->OnData = [this](CSession*, const uint8_t* data, const TMediaDescriptor& d) {
            if (d.Length > Size) std::abort();
            // Touch every byte handed over, so that a read past the datagram shows.
            uint32_t sum = 0;
            for (uint32_t i = 0; i < d.Length; ++i)
                sum += data[i];
            Sink += sum;
        };
    }
    TFuzzFactory Factory;
    std::unique_ptr<CSipInviteSession> Session;
    size_t Size = 0;
    uint32_t Sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TCall call;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    // A copy of exactly the datagram's size, so that the sanitizer sees any overrun.
    auto datagram = std::make_unique<uint8_t[]>(size - 1 == 0 ? 1 : size - 1);
    std::copy(data + 1, data + size, datagram.get());
    call.Size = size - 1;
    const bool farEnd = (selector & 4) != 0;
    const std::string address = farEnd ? "127.0.0.1" : "127.0.0.9";
    const int32_t length = static_cast<int32_t>(size - 1);
    switch (selector & 3) {
        case 0:
            call.Session->ProcessRtpAudioPacket(address, kFarEndPort, datagram.get(), length);
            break;
        case 1:
            call.Session->ProcessRtpVideoPacket(address, kFarEndPort + 2, datagram.get(), length);
            break;
        default:
            call.Session->ProcessRtpImagePacket(address, kFarEndPort + 4, datagram.get(), length);
            break;
    }
    return 0;
}
