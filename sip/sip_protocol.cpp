/*
 * Translates between the numeric SIP vocabulary ids declared in sip_protocol.h and their wire
 * text, and parses and builds the pieces of a SIP message: CSeq, Content-Type, URIs, Via, whole
 * header blocks and Digest authorization. The name tables are indexed by the header's enum values,
 * so each table's order must follow its enum. A message's headers live in a TMessageHeader with
 * one text slot per id, where repeated values are joined by SIP_VALUE_SEPARATOR. ParseHeaders
 * fills that array through AddHeaderValue, and BuildHeaders splits it back into one line per
 * value. Via text beyond SIP_VIA_SLOT_SIZE spills into HDR_AUX, and GetViaText and BuildHeaders
 * join it back on the way out.
 */
#include "sip_protocol.h"

#include <memory>

#include "C_Factory.h"
#include "T_Crypt.h"

namespace {

constexpr size_t npos = std::string_view::npos;

#define VIDIV_SIP_METHOD_NAME(id, name) std::string_view{name},
// Expanded from the same X-macro list as the method enum, so a token's index here is its method
// id.
constexpr std::array<std::string_view, METHOD_COUNT> kMethodNames = {
    {VIDIV_SIP_METHODS(VIDIV_SIP_METHOD_NAME)}};
#undef VIDIV_SIP_METHOD_NAME

// Indexed by the TRANSPORT_* values; its size of 4 is not tied to any count constant.
constexpr std::array<std::string_view, 4> kTransportNames = {"UDP", "TCP", "SCTP", "TLS"};
constexpr std::array<std::string_view, MEDIA_TYPE_COUNT> kMediaTypeNames = {
    "unknown", "text", "image", "audio", "video", "application", "message", "multipart"};
constexpr std::array<std::string_view, CONTENT_SUBTYPE_COUNT> kContentSubTypeNames = {
    "unknown",     "sonivert", "sdp", "pdif+xml", "dialog-info+xml", "simple-message-summary",
    "chat-message"};
constexpr std::array<std::string_view, EVENT_PACKAGE_COUNT> kEventPackageNames = {
    "pac_unknown", "message-summary", "presence", "dialog", "chat"};
// Searched with exact case, and the entries are also written as the "name=" of BuildSipUri output.
// The last entry is excluded from searches by passing URI_PARAM_OTHER as the count.
constexpr std::array<std::string_view, URI_PARAM_COUNT> kUriParamNames = {
    "transport", "user", "method", "ttl", "maddr", "lr", "other-param"};
constexpr std::array<std::string_view, VIA_PARAM_COUNT> kViaParamNames = {
    "branch", "received", "ttl", "maddr", "extension"};
// Used both to read challenge fields and to write Authorization fields, so this order is also the
// order of the fields in the built header.
constexpr std::array<std::string_view, DIGEST_FIELD_COUNT> kDigestFieldNames = {
    "uri",   "username",  "realm",       "domain",     "nonce",   "opaque",
    "stale", "algorithm", "qop-options", "auth-param", "response"};

template <size_t N>
std::string_view NameAt(const std::array<std::string_view, N>& table, int id) {
    // A negative or out-of-range id gives an empty view; for example NameAt(kTransportNames, 4)
    // returns "".
    return id >= 0 && static_cast<size_t>(id) < N ? table[static_cast<size_t>(id)]
                                                  : std::string_view{};
}

constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ASCII only: the locale must not decide what a SIP token is.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Fast path for the common case; the loop below gives the same answer.
    if (a == b) return true;  // names mostly come spelled as in the table
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    }
    return true;
}

// Naive search that compares every window, so it costs up to text.size() times what.size(); it
// returns the first match.
size_t FindNoCase(std::string_view text, std::string_view what) {
    if (what.size() > text.size()) return npos;
    for (size_t i = 0; i + what.size() <= text.size(); ++i) {
        if (EqualsNoCase(text.substr(i, what.size()), what)) return i;
    }
    return npos;
}

// Only spaces and tabs count as blank, so CR and LF are left in place.
std::string_view TrimLeft(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return text.substr(i);
}

std::string_view Trim(std::string_view text) {
    text = TrimLeft(text);
    size_t n = text.size();
    while (n > 0 && IsBlank(text[n - 1]))
        --n;
    return text.substr(0, n);
}

// Header names are looked up for every line of every message: a small hash table, built
// at compile time from the one header list, keeps that to a comparison or two.
constexpr size_t kHeaderBucketCount = 128;
constexpr size_t kHeaderBucketSize = 4;
using THeaderBuckets = std::array<std::array<int8_t, kHeaderBucketSize>, kHeaderBucketCount>;

// Reads front() and back(), so the name must not be empty; GetHeaderId checks this first. Example:
// "Via" gives 3*7 + 'V'(86)*3 + 'A'(65) = 344, and 344 % 128 = 88.
constexpr size_t HeaderHash(std::string_view name) {
    return (name.size() * 7 + static_cast<unsigned char>(UpperAscii(name.front())) * 3 +
            static_cast<unsigned char>(UpperAscii(name.back()))) %
           kHeaderBucketCount;
}

// Every full and compact name of ids 0 to HDR_AUX - 1; the overflow slot is never found.
// A bucket that overflows leaves a -2 behind, which the assertion below rejects.
constexpr THeaderBuckets MakeHeaderBuckets() {
    // -1 marks a free slot and -2 marks an overflowed bucket; slots fill from the front, so the
    // first -1 ends a bucket.
    THeaderBuckets buckets{};
    for (auto& bucket : buckets) {
        for (int8_t& id : bucket)
            id = -1;
    }
    auto add = [&buckets](std::string_view name, int id) {
        auto& bucket = buckets[HeaderHash(name)];
        // Once a bucket has overflowed, it keeps its -2 so that the static_assert still sees it.
        if (bucket[0] == -2) return;
        for (int8_t& slot : bucket) {
            // A full and a compact name of the same id that hash together take only one slot.
            if (slot == id) return;
            if (slot == -1) {
                slot = static_cast<int8_t>(id);
                return;
            }
        }
        // A fifth distinct id in one bucket marks the overflow instead of being stored.
        bucket[0] = -2;
    };
    // HDR_AUX is left out, so no header line can ever be filed into the overflow slot.
    for (int id = 0; id < HDR_AUX; ++id) {
        add(SIP_HEADERS[static_cast<size_t>(id)].Name, id);
        if (!SIP_HEADERS[static_cast<size_t>(id)].Compact.empty())
            add(SIP_HEADERS[static_cast<size_t>(id)].Compact, id);
    }
    return buckets;
}

constexpr THeaderBuckets kHeaderBuckets = MakeHeaderBuckets();

constexpr bool HeaderBucketsWhole() {
    for (const auto& bucket : kHeaderBuckets) {
        if (bucket[0] == -2) return false;
    }
    return true;
}
// Adding a header name can make a bucket exceed kHeaderBucketSize, which stops compilation here.
static_assert(HeaderBucketsWhole(), "a header bucket overflows: change the hash");

// Appends as much of `text` as fits below `bound` characters.
void AppendBounded(std::string& target, std::string_view text, size_t bound) {
    // Example: with a target of 250 characters and a bound of 255, only 5 characters of the text
    // are appended.
    if (target.size() >= bound) return;
    target.append(text.substr(0, bound - target.size()));
}

void AssignBounded(std::string& target, std::string_view text, size_t bound) {
    target.assign(text.substr(0, bound));
}

// Index of the first entry equal to `name` (exact case), or -1.
template <size_t N>
int FindExact(const std::array<std::string_view, N>& table, std::string_view name,
              size_t count = N) {
    // `count` lets a caller leave out trailing entries, as ParseSipUri does with "other-param".
    for (size_t i = 0; i < count && i < N; ++i) {
        if (table[i] == name) return static_cast<int>(i);
    }
    return -1;
}

template <size_t N>
uint8_t FindNoCaseIndex(const std::array<std::string_view, N>& table, std::string_view text) {
    for (size_t i = 0; i < N; ++i) {
        if (EqualsNoCase(table[i], text)) return static_cast<uint8_t>(i);
    }
    // Returns 0 on no match, so index 0 must be each table's "unknown" entry; a text equal to that
    // entry also yields 0.
    return 0;
}

// Calls `visit` for every part of `text` between value separators (one part when there
// is none).
template <typename TVisit>
void ForEachValue(std::string_view text, TVisit&& visit) {
    for (;;) {
        // Empty text still gives one call with an empty part, and a trailing separator gives a
        // final empty part.
        const size_t p = text.find(SIP_VALUE_SEPARATOR);
        if (p == npos) {
            visit(text);
            return;
        }
        visit(text.substr(0, p));
        text.remove_prefix(p + SIP_VALUE_SEPARATOR.size());
    }
}

template <typename TVisit>
void ForEachPiece(std::string_view text, char delimiter, TVisit&& visit) {
    for (;;) {
        const size_t p = text.find(delimiter);
        if (p == npos) {
            visit(text);
            return;
        }
        visit(text.substr(0, p));
        // Consecutive delimiters give empty pieces; the callers skip any piece that has no '='.
        text.remove_prefix(p + 1);
    }
}

}  // namespace

// ---------------------------------------------------------------- names and lookups

std::string_view MethodName(int id) {
    return NameAt(kMethodNames, id);
}

uint8_t GetMethodId(std::string_view text) {
    return FindNoCaseIndex(kMethodNames, text);
}

std::string_view HeaderName(int id) {
    // Unlike GetHeaderId, this includes HDR_AUX, because the bound is HEADER_COUNT.
    return id >= 0 && id < HEADER_COUNT ? SIP_HEADERS[static_cast<size_t>(id)].Name
                                        : std::string_view{};
}

int GetHeaderId(std::string_view name) {
    // Guards HeaderHash, which reads the first and last characters.
    if (name.empty()) return -1;
    // Full and compact names are all distinct ignoring case, so at most one can match and
    // the bucket order does not matter.
    for (const int8_t id : kHeaderBuckets[HeaderHash(name)]) {
        // Slots are filled front to back, so the first free slot means no further ids are in the
        // bucket.
        if (id < 0) break;
        const THeaderId& header = SIP_HEADERS[static_cast<size_t>(id)];
        if (EqualsNoCase(name, header.Name)) return id;
        if (!header.Compact.empty() && EqualsNoCase(name, header.Compact)) return id;
    }
    return -1;
}

std::string_view TransportName(int id) {
    return NameAt(kTransportNames, id);
}
std::string_view MediaTypeName(int id) {
    return NameAt(kMediaTypeNames, id);
}
std::string_view ContentSubTypeName(int id) {
    return NameAt(kContentSubTypeNames, id);
}
std::string_view EventPackageName(int id) {
    return NameAt(kEventPackageNames, id);
}
std::string_view UriParamName(int id) {
    return NameAt(kUriParamNames, id);
}
std::string_view ViaParamName(int id) {
    return NameAt(kViaParamNames, id);
}
std::string_view DigestFieldName(int id) {
    return NameAt(kDigestFieldNames, id);
}

uint8_t GetMediaTypeId(std::string_view text) {
    return FindNoCaseIndex(kMediaTypeNames, text);
}

uint8_t GetContentSubTypeId(std::string_view text) {
    // Starts at 1, so the text "unknown" also maps to CONTENT_SUBTYPE_UNKNOWN; the names are
    // distinct, so at most one entry matches.
    uint8_t found = CONTENT_SUBTYPE_UNKNOWN;
    for (size_t i = 1; i < kContentSubTypeNames.size(); ++i) {
        if (EqualsNoCase(kContentSubTypeNames[i], text)) found = static_cast<uint8_t>(i);
    }
    return found;
}

uint8_t GetEventPackageId(std::string_view text) {
    return FindNoCaseIndex(kEventPackageNames, text);
}

uint8_t GetStatusClass(std::string_view code) {
    // Example: "486" gives '4' - '1' = 3, which is STATUS_CLIENT_ERROR; "1000" is invalid because
    // it has four characters.
    if (code.size() != 3 || code[0] < '1' || code[0] > '6') return STATUS_INVALID;
    return static_cast<uint8_t>(code[0] - '1');
}

// ---------------------------------------------------------------- small parsers

TCSeq ParseCSeq(std::string_view text) {
    TCSeq cseq;
    // The method is a whole blank-separated token, so "1 PRACK" is never read as "ACK".
    size_t pos = 0;
    while (pos < text.size()) {
        if (IsBlank(text[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        const std::string_view token = text.substr(pos, end - pos);
        // The match is exact-case and must be above METHOD_UNKNOWN, so "invite" and "UNKNOWN" are
        // passed over. Number is every non-blank character before the method, so "1 2 INVITE"
        // gives "12". If no method is found, both fields stay empty.
        if (FindExact(kMethodNames, token) > METHOD_UNKNOWN) {
            cseq.Method.assign(token);
            for (const char c : text.substr(0, pos)) {
                if (!IsBlank(c)) cseq.Number += c;
            }
            return cseq;
        }
        pos = end;
    }
    return cseq;
}

TCType ParseContentType(std::string_view text) {
    TCType type;
    const size_t slash = text.find('/');
    // Without a slash, the media type stays unknown and the subtype stays empty. Otherwise
    // everything after the slash, including any ";" parameters, becomes the subtype; for example
    // "application/sdp" gives MEDIA_TYPE_APPLICATION and "sdp".
    if (slash == npos) return type;
    type.MediaType = GetMediaTypeId(text.substr(0, slash));
    type.SubType.assign(text.substr(slash + 1));
    return type;
}

std::string ExtractUri(std::string_view text) {
    const size_t p = text.find("sip:");
    if (p == npos) return std::string(text);
    std::string_view rest = text.substr(p + 4);
    const size_t close = rest.find('>');
    if (close != npos) rest = rest.substr(0, close);
    return std::string(rest);
}

std::string ExtractTag(std::string_view text) {
    std::string_view rest = text;
    for (;;) {
        // An occurrence not followed by '=' after blanks is skipped; each pass drops at least
        // three characters, so the loop ends. The result runs to the end of the value, so
        // ";tag=12ab;x=1" gives "12ab;x=1".
        const size_t p = rest.find("tag");
        if (p == npos) return {};
        rest = Trim(rest.substr(p + 3));
        if (!rest.empty() && rest.front() == '=') return std::string(Trim(rest.substr(1)));
    }
}

// ---------------------------------------------------------------- SIP URI

void ParseSipUri(std::string_view text, TSipUri& uri) {
    std::string_view s = text;
    size_t p = s.find('<');
    // Anything before '<', such as a display name, is dropped.
    if (p != npos) s.remove_prefix(p + 1);
    p = s.find('>');
    if (p != npos) s = s.substr(0, p);
    // The scheme is assumed to open the text once it occurs anywhere.
    if (s.find("sip:") != npos) s.remove_prefix(4);

    // User, Password, Headers, Port and Params are all reset, so a reused record keeps nothing
    // from its previous URI.
    uri.User.assign(SIP_URI_NO_USER);
    uri.Password.clear();
    p = s.find('@');
    if (p != npos) {
        const std::string_view userInfo = s.substr(0, p);
        s.remove_prefix(p + 1);
        // The first ':' of the user info separates the user from the password, and both are cut to
        // their bounds.
        const size_t colon = userInfo.find(':');
        if (colon != npos) {
            AssignBounded(uri.User, userInfo.substr(0, colon), SIP_URI_USER_SIZE);
            AssignBounded(uri.Password, userInfo.substr(colon + 1), SIP_URI_PASSWORD_SIZE);
        } else {
            AssignBounded(uri.User, userInfo, SIP_URI_USER_SIZE);
        }
    }

    uri.Headers.clear();
    p = s.find('?');
    // The headers are cut off before the parameters are split, so everything after the first '?'
    // belongs to Headers.
    if (p != npos) {
        AssignBounded(uri.Headers, s.substr(p + 1), SIP_URI_HEADERS_SIZE);
        s = s.substr(0, p);
    }

    std::string_view hostPort = s;
    std::string_view params;
    p = s.find(';');
    if (p != npos) {
        hostPort = s.substr(0, p);
        params = s.substr(p + 1);
    }
    p = hostPort.find(':');
    if (p != npos) {
        AssignBounded(uri.Host, hostPort.substr(0, p), SIP_URI_HOST_SIZE);
        AssignBounded(uri.Port, hostPort.substr(p + 1), SIP_URI_PORT_SIZE);
    } else {
        AssignBounded(uri.Host, hostPort, SIP_URI_HOST_SIZE);
        uri.Port.clear();
    }

    for (std::string& param : uri.Params)
        param.clear();
    ForEachPiece(params, ';', [&uri](std::string_view piece) {
        const size_t eq = piece.find('=');
        // A piece without '=' is not stored, so a bare parameter such as "lr" does not appear in
        // Params.
        if (eq == npos) return;
        const int id = FindExact(kUriParamNames, piece.substr(0, eq), URI_PARAM_OTHER);
        if (id >= 0) {
            std::string& value = uri.Params[static_cast<size_t>(id)];
            if (!value.empty()) {
                // No half separator at the bound: further values are dropped whole.
                if (value.size() + SIP_VALUE_SEPARATOR.size() >= SIP_URI_PARAM_SIZE) return;
                value.append(SIP_VALUE_SEPARATOR);
            }
            AppendBounded(value, piece.substr(eq + 1), SIP_URI_PARAM_SIZE);
        } else {
            std::string& other = uri.Params[URI_PARAM_OTHER];
            // Unknown parameters are kept whole as "name=value" and joined by ';', so they can be
            // written back unchanged.
            if (!other.empty()) AppendBounded(other, ";", SIP_URI_PARAM_SIZE);
            AppendBounded(other, piece, SIP_URI_PARAM_SIZE);
        }
    });
}

TSipUri ParseSipUri(std::string_view text) {
    TSipUri uri;
    ParseSipUri(text, uri);
    return uri;
}

std::string BuildSipUri(const TSipUri& uri) {
    std::string text = "sip:";
    // An empty user means no user part as well: "sip:@host" is no URI.
    if (!uri.User.empty() && !EqualsNoCase(uri.User, SIP_URI_NO_USER)) {
        text += uri.User;
        if (!uri.Password.empty()) {
            text += ':';
            text += uri.Password;
        }
        text += '@';
    }
    text += uri.Host;
    if (!uri.Port.empty()) {
        text += ':';
        text += uri.Port;
    }
    // Known parameters are written in index order rather than the order received, and
    // URI_PARAM_OTHER comes last.
    for (size_t i = 0; i < URI_PARAM_OTHER; ++i) {
        if (uri.Params[i].empty()) continue;
        // A repeated parameter is written once per value: the separator bytes must never
        // reach the wire.
        ForEachValue(uri.Params[i], [&text, i](std::string_view value) {
            text += ';';
            text += kUriParamNames[i];
            text += '=';
            text += value;
        });
    }
    if (!uri.Params[URI_PARAM_OTHER].empty()) {
        text += ';';
        text += uri.Params[URI_PARAM_OTHER];
    }
    if (!uri.Headers.empty()) {
        text += '?';
        text += uri.Headers;
    }
    return text;
}

// ---------------------------------------------------------------- Via

TViaHeader ParseVia(std::string_view text) {
    TViaHeader via;
    if (text.find("SIP/2.0") == npos) return via;
    // "SIP/2.0/" is taken to open the value; the transport token after it is skipped.
    std::string_view s = text.substr(8 <= text.size() ? 8 : text.size());
    size_t blank = 0;
    while (blank < s.size() && !IsBlank(s[blank]))
        ++blank;
    // Without a blank after the transport there is no sent-by, and the empty record is returned.
    if (blank == s.size()) return via;
    s.remove_prefix(blank + 1);

    const size_t semi = s.find(';');
    // When there is no ';', substr(0, npos) keeps the whole rest as SentBy.
    AssignBounded(via.SentBy, s.substr(0, semi), SIP_VIA_FIELD_SIZE);
    if (semi == npos) return via;
    // The first value set wins: the slot may hold several Via values one after another,
    // and the top one comes first.
    ForEachPiece(s.substr(semi + 1), ';', [&via](std::string_view piece) {
        const size_t eq = piece.find('=');
        if (eq == npos) return;
        // Matching is exact-case; the "extension" slot is filled only by a parameter literally
        // named "extension".
        const int id = FindExact(kViaParamNames, piece.substr(0, eq));
        if (id < 0) return;
        std::string& value = via.Params[static_cast<size_t>(id)];
        if (value.empty()) AssignBounded(value, piece.substr(eq + 1), SIP_VIA_FIELD_SIZE);
    });
    return via;
}

std::string BuildViaParams(const std::array<std::string, VIA_PARAM_COUNT>& params) {
    // Always starts with a valueless ";rport"; set parameters follow in index order.
    std::string text = ";rport";
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].empty()) continue;
        text += ';';
        text += kViaParamNames[i];
        text += '=';
        text += params[i];
    }
    return text;
}

std::string BuildVia(const TViaHeader& via) {
    std::string text = "SIP/2.0/";
    // A transport id outside the table writes an empty name, giving "SIP/2.0/ ".
    text += TransportName(via.Transport);
    text += ' ';
    text += via.SentBy;
    text += BuildViaParams(via.Params);
    return text;
}

// ---------------------------------------------------------------- header block

bool AddHeaderValue(TMessageHeader& headers, int id, std::string_view value) {
    // HDR_AUX is rejected here too, so only the Via logic below ever writes to it.
    if (id < 0 || id >= HDR_AUX) return false;
    std::string& slot = headers[static_cast<size_t>(id)];
    if (id != HDR_VIA) {
        // Values of every other header are joined without any size bound.
        if (!slot.empty()) slot.append(SIP_VALUE_SEPARATOR);
        slot.append(value);
        return true;
    }
    std::string& aux = headers[HDR_AUX];
    // The first Via value is stored whole, even beyond SIP_VIA_SLOT_SIZE; the split happens only
    // when the next value arrives.
    if (slot.empty() && aux.empty()) {
        slot.assign(value);
        return true;
    }
    if (!aux.empty() && slot.size() == SIP_VIA_SLOT_SIZE) {
        // The slot is full already; appending to the overflow is the same split as below
        // without copying the whole Via text again (which would be quadratic).
        aux.append(SIP_VALUE_SEPARATOR);
        aux.append(value);
        return true;
    }
    std::string stored;
    stored.reserve(slot.size() + aux.size() + SIP_VALUE_SEPARATOR.size() + value.size());
    // Example: a 200-character slot, an empty overflow and a 100-character value make 302
    // characters, which split into 255 in the slot and 47 in HDR_AUX.
    stored.append(slot).append(aux).append(SIP_VALUE_SEPARATOR).append(value);
    if (stored.size() <= SIP_VIA_SLOT_SIZE) {
        slot.swap(stored);
        aux.clear();
    } else {
        // Takes everything from position SIP_VIA_SLOT_SIZE to the end before the slot is cut, so
        // no character is lost.
        aux.assign(stored, SIP_VIA_SLOT_SIZE);
        stored.resize(SIP_VIA_SLOT_SIZE);
        slot.swap(stored);
    }
    return true;
}

void ParseHeaders(std::string_view block, TMessageHeader& headers) {
    // Clears HDR_AUX as well, so Via overflow from an earlier message cannot remain.
    for (std::string& slot : headers)
        slot.clear();
    size_t pos = 0;
    for (;;) {
        const size_t end = block.find("\r\n", pos);
        if (end == npos) break;  // a last piece without CR LF is not read
        const std::string_view line = block.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        // Lines without a colon are skipped. The name is not trimmed, so "Via :" has length 4 and
        // matches no header.
        if (colon == npos) continue;
        const int id = GetHeaderId(line.substr(0, colon));
        if (id < 0) continue;
        // Only leading blanks are removed; trailing blanks stay in the value.
        AddHeaderValue(headers, id, TrimLeft(line.substr(colon + 1)));
    }
}

std::string GetViaText(const TMessageHeader& headers) {
    // The spill was cut at a byte position, so plain concatenation restores the exact text,
    // including any separator split across the cut.
    return headers[HDR_VIA] + headers[HDR_AUX];
}

void BuildHeaders(const TMessageHeader& headers, std::string& block) {
    std::string via;
    for (int id = 0; id < HDR_AUX; ++id) {
        std::string_view value = headers[static_cast<size_t>(id)];
        // Joining first means a separator split between the two slots is whole again before the
        // values are split.
        if (id == HDR_VIA && !headers[HDR_AUX].empty()) {
            via = GetViaText(headers);
            value = via;
        }
        // Absent headers are skipped. Lines come out in id order, not in the order received, and
        // always under the full name, even if the header arrived in compact form.
        if (value.empty()) continue;
        const std::string_view name = SIP_HEADERS[static_cast<size_t>(id)].Name;
        ForEachValue(value, [&block, name](std::string_view part) {
            block.append(name).append(": ").append(part).append("\r\n");
        });
    }
}

std::string BuildHeaders(const TMessageHeader& headers) {
    std::string block;
    BuildHeaders(headers, block);
    return block;
}

// ---------------------------------------------------------------- digest

TDigestFields ParseDigestChallenge(std::string_view text) {
    TDigestFields fields;
    // Matches "DIGEST" in any case at its first occurrence; fields are read only from the text
    // after it.
    const size_t scheme = FindNoCase(text, "DIGEST");
    if (scheme == npos) return fields;
    // Splitting at every "," (the text is read as if one more followed it).
    ForEachPiece(text.substr(scheme + 6), ',', [&fields](std::string_view piece) {
        piece = Trim(piece);
        const size_t eq = piece.find('=');
        if (eq == npos) return;
        // Field names are matched exact-case after trimming; unknown names are ignored.
        const int id = FindExact(kDigestFieldNames, Trim(piece.substr(0, eq)));
        if (id < 0) return;
        const std::string_view value = piece.substr(eq + 1);
        std::string& field = fields[static_cast<size_t>(id)];
        // Cleared before the quote check, so an unquoted value such as algorithm=MD5 leaves its
        // field empty, and a later unquoted repeat empties an earlier value.
        field.clear();
        const size_t open = value.find('"');
        if (open == npos) return;
        const size_t close = value.find('"', open + 1);
        if (close == npos) return;
        AssignBounded(field, value.substr(open + 1, close - open - 1), SIP_DIGEST_FIELD_SIZE);
    });
    return fields;
}

std::string BuildDigestAuthorization(const TSipUri& requestUri, std::string_view method,
                                     std::string_view challenge, std::string_view user,
                                     std::string_view ha1, std::string& realm) {
    TDigestFields fields = ParseDigestChallenge(challenge);
    // The realm is copied before the fields are overwritten, so it reflects the challenge alone.
    realm = fields[DIGEST_REALM];
    const std::string uri = BuildSipUri(requestUri);

    // Without a factory (unit tests, tools) a plain MD5 helper gives the same digests.
    CFactory* factory = Factory();
    // The factory may be null, and it may return no crypt; either way the local MD5 fallback is
    // used.
    std::unique_ptr<TCrypt> crypt = factory ? factory->CreateDigestCrypt() : nullptr;
    if (!crypt) crypt = std::make_unique<TCrypt>(CRYPT_MODE_MD5, std::string(), true);

    std::string ha2Text(method);
    ha2Text += ':';
    ha2Text += uri;
    // HA2 is the digest of "method:uri", where uri is the rebuilt "sip:" URI that also goes into
    // the uri field.
    const std::string ha2 = crypt->Digest(ha2Text);
    std::string response;
    // Only the plain form without qop is computed: response = digest of "ha1:nonce:ha2". When
    // qop-options are offered, response stays empty and is therefore left out of the header.
    if (fields[DIGEST_QOP_OPTIONS].empty()) {
        std::string responseText(ha1);
        responseText.append(":").append(fields[DIGEST_NONCE]).append(":").append(ha2);
        response = crypt->Digest(responseText);
    }
    // Whenever a factory exists, the crypt is handed to FreeCrypt, even the locally made fallback;
    // otherwise unique_ptr frees it.
    if (factory) factory->FreeCrypt(std::move(crypt));

    // Other challenge fields, such as nonce, opaque, qop-options or stale, are echoed back as they
    // were parsed.
    fields[DIGEST_URI] = uri;
    fields[DIGEST_USERNAME].assign(user);
    fields[DIGEST_RESPONSE] = response;

    std::string text = "Digest ";
    bool first = true;
    // Fields come out in table order and every value is quoted, for example Digest
    // uri="sip:b@h",username="u",realm="r",nonce="n",response="...".
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        if (!first) text += ',';
        first = false;
        text.append(kDigestFieldNames[i]).append("=\"").append(fields[i]).append("\"");
    }
    return text;
}
