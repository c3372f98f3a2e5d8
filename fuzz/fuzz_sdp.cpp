// SDP text: any bytes decode and encode without a crash; decode-then-encode settles
// after its second round; the answer to any remote text is a well-formed description
// whose single audio media carries the chosen payload, with the channels clamped to 1 or 2
// and the held flag 0 or 3.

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

    const TSdpAnswer answer = BuildAnswer(input, local, ignoreRemote);
    Check(answer.Channels == 1 || answer.Channels == 2);
    Check(answer.Held == 0 || answer.Held == 3);
    const CMedia* remoteAudio = session.FindMedia(TMediaKind::Audio);
    Check(answer.RemoteAudio == (remoteAudio != nullptr));
    if (remoteAudio && remoteAudio->Direction == TMediaDirection::RecvOnly) {
        Check(answer.Held == 3);
    } else {
        Check(answer.Held == 0);
    }
    // Either a payload both sides know or the G.722 fallback.
    const bool common =
        std::find(local.begin(), local.end(), answer.Payload) != local.end() && remoteAudio &&
        std::any_of(remoteAudio->Codecs.begin(), remoteAudio->Codecs.end(),
                    [&](const TCodec& codec) { return codec.Payload == answer.Payload; });
    Check(common || answer.Payload == 9);

    CSdpSession reply;
    Check(reply.Decode(answer.Sdp));
    Check(reply.GetMediaCount() == 1);
    Check(reply.Media[0]->Kind == TMediaKind::Audio);
    Check(reply.Media[0]->FormatList() == std::to_string(answer.Payload) + " 101");
    return 0;
}
