// SDP text: any bytes decode and encode without a crash; decode-then-encode settles
// after its second round. Every fuzzed text is also answered twice, as it is and as the
// body of each section of an offer with one stream of every media kind: either the answer
// reports "no common codec" and no stream we could take shares a payload with us, or it
// has one m= line per offered line with the same kinds, exactly one of them in use (an
// audio stream the offer uses over RTP/AVP with the chosen payload), the channels 1 or 2,
// and a direction that sends only what the peer receives and receives only what it sends.

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "C_SdpSession.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Contains(const std::vector<int32_t>& list, int32_t payload) {
    return std::find(list.begin(), list.end(), payload) != list.end();
}

bool OffersPayload(const CMedia& media, int32_t payload) {
    return std::any_of(media.Codecs.begin(), media.Codecs.end(),
                       [&](const TCodec& codec) { return codec.Payload == payload; });
}

bool IsUsableAudio(const CMedia& media) {
    return media.Kind == TMediaKind::Audio && media.Port != 0 &&
           strcasecmp(media.Transport.c_str(), "RTP/AVP") == 0;
}

bool Sends(TMediaDirection direction) {
    return direction == TMediaDirection::SendRecv || direction == TMediaDirection::SendOnly;
}

bool Receives(TMediaDirection direction) {
    return direction == TMediaDirection::SendRecv || direction == TMediaDirection::RecvOnly;
}

void CheckRefusal(const CSdpSession& offer, const TSdpAnswer& answer,
                  const std::vector<int32_t>& local) {
    Check(answer.Error == kNoCommonCodec);
    Check(answer.Sdp.empty());
    Check(answer.Payload == -1);
    // Static numbers mean the same codec on both sides, so none of ours may be offered in
    // a stream we could take.
    for (const auto& media : offer.Media) {
        if (!IsUsableAudio(*media)) continue;
        for (int32_t payload : local) {
            if (payload < 96) Check(!OffersPayload(*media, payload));
        }
    }
}

void CheckTakenStream(const CMedia& offered, const CMedia& answered, const TSdpAnswer& answer,
                      const std::vector<int32_t>& local) {
    Check(IsUsableAudio(offered));
    Check(Contains(local, answer.Payload));
    Check(OffersPayload(offered, answer.RtpPayload));
    if (answer.Payload < 96 || answer.RtpPayload < 96) Check(answer.Payload == answer.RtpPayload);
    std::string formats = std::to_string(answer.RtpPayload);
    if (answer.TelephoneEventPayload >= 0)
        formats += " " + std::to_string(answer.TelephoneEventPayload);
    Check(answered.FormatList() == formats);
    Check(answered.Direction == answer.Direction);

    const bool holdAddress =
        offered.Connection.Address == "0.0.0.0" || offered.Connection.Address == "::";
    Check(Receives(answer.Direction) == Sends(offered.Direction));
    Check(Sends(answer.Direction) == (Receives(offered.Direction) && !holdAddress));
    Check(answer.Held == (Receives(answer.Direction) ? 0 : 3));
}

void CheckAnswer(const std::string& text, const std::vector<int32_t>& local, bool ignoreRemote) {
    CSdpSession offer;
    offer.Decode(text);
    const TSdpAnswer answer = BuildAnswer(text, local, ignoreRemote);
    Check(answer.RemoteAudio == (offer.FindMedia(TMediaKind::Audio) != nullptr));
    if (!answer.Error.empty()) {
        CheckRefusal(offer, answer, local);
        return;
    }
    Check(answer.Channels == 1 || answer.Channels == 2);

    CSdpSession reply;
    Check(reply.Decode(answer.Sdp));
    Check(reply.GetMediaCount() == offer.GetMediaCount());
    int32_t taken = -1;
    for (std::size_t i = 0; i < reply.Media.size(); ++i) {
        const CMedia& offered = *offer.Media[i];
        const CMedia& answered = *reply.Media[i];
        Check(answered.Kind == offered.Kind);
        if (answered.Port != 0) {
            Check(taken < 0);
            taken = static_cast<int32_t>(i);
            CheckTakenStream(offered, answered, answer, local);
        } else {
            Check(answered.Transport == offered.Transport);
            Check(answered.FormatList() == offered.FormatList());
        }
    }
    Check(taken >= 0);
}

// The fuzzed text as the lines of every section of an offer that has one stream of each
// media kind, audio among them with our codecs and a dynamic one.
std::string EveryKindOffer(const std::string& input) {
    static const char* const kStreams[] = {
        "video 40002 RTP/AVP 34 96", "audio 40000 RTP/AVP 0 8 9 18 96 101 117",
        "text 40004 RTP/AVP 98",     "application 40006 UDP/DTLS/SCTP webrtc-datachannel",
        "message 40008 TCP/MSRP *",  "image 40010 udptl t38",
        "unknown 40012 RTP/AVP 0",
    };
    std::string offer = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    for (const char* stream : kStreams)
        offer += std::string("m=") + stream + "\r\n" + input + "\r\n";
    return offer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    CSdpSession session;
    const bool decoded = session.Decode(input);
    Check(decoded == !input.empty());
    Check(session.Encode());
    const std::string encoded = session.EncodedText;

    // Rewriting settles after one more round: a repeated payload or a media c= line that
    // cannot be written may change the first rewrite once, never again.
    CSdpSession again;
    Check(again.Decode(encoded));
    Check(again.GetMediaCount() == session.GetMediaCount());
    Check(again.Encode());
    CSdpSession third;
    Check(third.Decode(again.EncodedText));
    Check(third.Encode());
    Check(third.EncodedText == again.EncodedText);

    // The local list and the flag come from the input so both codec choices are reached.
    static const std::vector<int32_t> kLocalLists[] = {{117, 9, 8, 18, 0}, {8, 0}, {18}, {0}, {}};
    const uint8_t selector = size > 0 ? data[size - 1] : 0;
    const std::vector<int32_t>& local = kLocalLists[selector % 5];
    const bool ignoreRemote = (selector & 0x80) != 0;
    CheckAnswer(input, local, ignoreRemote);
    CheckAnswer(EveryKindOffer(input), local, ignoreRemote);
    return 0;
}
