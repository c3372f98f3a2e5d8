// SIP message text: any bytes decode or are refused with one of the decoder's error texts,
// without a crash; the text of a decoded message, encoded again, decodes with the same
// kind of start line, method, status, reason and body (only the branch check may then
// fail, as normalised Via values can move within the Via slot), and one more round leaves
// the header block unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "C_SipMessage.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr uint8_t kResponse = 2;

bool IsDecodeError(const std::string& error) {
    return error == "Invalid SIP format -> NULL message" ||
           error == "Invalid SIP format -> Start line not found" ||
           error == "Invalid SIP format -> unknown start line." ||
           error == "Invalid SIP format -> " || error == "Via header field not set" ||
           error == "Via branch id not set";
}

// What the layers above read from a decoded message.
void ReadFields(CSipMessage& message) {
    (void)message.GetLogText();
    (void)message.GetBranch();
    (void)message.GetSentBy();
    (void)message.GetViaTransport();
    (void)message.GetResponseClass();
    (void)ExtractUri(message.GetHeader(HDR_FROM));
    (void)ExtractTag(message.GetHeader(HDR_TO));
    (void)ParseSipUri(message.GetHeader(HDR_CONTACT));
    (void)ParseCSeq(message.GetHeader(HDR_CSEQ));
    (void)ParseContentType(message.GetHeader(HDR_CONTENT_TYPE));
    (void)GetEventPackageId(message.GetHeader(HDR_EVENT));
    (void)ParseDigestChallenge(message.GetHeader(HDR_WWW_AUTHENTICATE));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CSipMessage first;
    const bool decoded = first.Decode(input);
    Check(first.GetText() == input);
    ReadFields(first);
    if (!decoded) {
        Check(IsDecodeError(first.GetLastError()));
        return 0;
    }
    Check(first.GetLastError().empty());
    Check(!first.GetHeader(HDR_VIA).empty());

    const std::string encoded = first.Encode();
    Check(encoded.compare(0, first.StartLine.size() + 2, first.StartLine + "\r\n") == 0);
    Check(encoded.size() >= first.Body.size() &&
          encoded.compare(encoded.size() - first.Body.size(), first.Body.size(), first.Body) == 0);

    CSipMessage second;
    const bool again = second.Decode(encoded);
    if (!again) Check(second.GetLastError() == "Via branch id not set");
    Check((second.GetMessageType() == kResponse) == (first.GetMessageType() == kResponse));
    Check(second.Body == first.Body);
    if (first.GetMessageType() == kResponse) {
        Check(second.StatusCode == first.StatusCode);
        Check(second.ReasonPhrase == first.ReasonPhrase);
    } else {
        Check(second.Method == first.Method);
    }
    ReadFields(second);
    if (!again) return 0;

    const std::string reencoded = second.Encode();
    CSipMessage third;
    (void)third.Decode(reencoded);
    Check(BuildHeaders(third.Headers) == BuildHeaders(second.Headers));
    Check(third.Body == first.Body);
    return 0;
}
