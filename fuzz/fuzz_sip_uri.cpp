// SIP grammar helpers on any bytes: URIs, Via values, CSeq, name-addrs, content types,
// digest challenges and header blocks. Nothing crashes, the hashed header name lookup
// agrees with a plain scan of the table, every parsed field stays within its bound, the
// digest answer hands back the challenge's realm, and a header block written by
// BuildHeaders and read again reaches a fixed point after one round.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sip_protocol.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckUri(const TSipUri& uri) {
    Check(uri.User.size() <= SIP_URI_USER_SIZE);
    Check(uri.Password.size() <= SIP_URI_PASSWORD_SIZE);
    Check(uri.Host.size() <= SIP_URI_HOST_SIZE);
    Check(uri.Port.size() <= SIP_URI_PORT_SIZE);
    Check(uri.Headers.size() <= SIP_URI_HEADERS_SIZE);
    for (const std::string& param : uri.Params)
        Check(param.size() <= SIP_URI_PARAM_SIZE);
}

// The header table read the slow way, to hold the hashed lookup to.
int FindHeaderSlowly(std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(a[i])) !=
                std::toupper(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    };
    for (int id = 0; id < HDR_AUX; ++id) {
        const THeaderId& header = SIP_HEADERS[static_cast<size_t>(id)];
        if (same(name, header.Name) || (!header.Compact.empty() && same(name, header.Compact)))
            return id;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const TSipUri uri = ParseSipUri(input);
    CheckUri(uri);
    const std::string built = BuildSipUri(uri);
    Check(built.starts_with("sip:"));
    CheckUri(ParseSipUri(built));

    const TViaHeader via = ParseVia(input);
    Check(via.Transport == TRANSPORT_UDP);
    Check(via.SentBy.size() <= SIP_VIA_FIELD_SIZE);
    for (const std::string& param : via.Params)
        Check(param.size() <= SIP_VIA_FIELD_SIZE);
    (void)ParseVia(BuildVia(via));

    const TDigestFields fields = ParseDigestChallenge(input);
    for (const std::string& field : fields)
        Check(field.size() <= SIP_DIGEST_FIELD_SIZE);
    std::string realm;
    const std::string answer =
        BuildDigestAuthorization(uri, "REGISTER", input, "100", "0123456789abcdef", realm);
    Check(realm == fields[DIGEST_REALM]);
    Check(answer.starts_with("Digest uri=\"sip:"));

    const TCSeq cseq = ParseCSeq(input);
    Check(cseq.Method.empty() == (GetMethodId(cseq.Method) == METHOD_UNKNOWN));
    Check(cseq.Number.find_first_of(" \t") == std::string::npos);
    (void)ExtractUri(input);
    (void)ExtractTag(input);
    (void)ParseContentType(input);
    (void)GetContentSubTypeId(input);
    Check(GetStatusClass(input) <= 6);
    Check(GetHeaderId(input) == FindHeaderSlowly(input));
    Check(GetHeaderId(input.substr(0, input.find(':'))) ==
          FindHeaderSlowly(input.substr(0, input.find(':'))));

    TMessageHeader headers;
    ParseHeaders(input, headers);
    const std::string block = BuildHeaders(headers);
    ParseHeaders(block, headers);
    const std::string normal = BuildHeaders(headers);
    ParseHeaders(normal, headers);
    Check(BuildHeaders(headers) == normal);
    return 0;
}
