// The SIP vocabulary of the stack and the free functions that take SIP text apart and put
// it together again. Everything is kept as text; numbers are converted where they are
// used. The functions keep no state besides the constant tables below, never throw on
// malformed input, and run in time linear in their input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Joins the values of a header that occurs more than once (and repeated URI parameters).
inline constexpr std::string_view SIP_VALUE_SEPARATOR{"\x03\x04", 2};

// ---------------------------------------------------------------- methods

// X(id constant, wire token). The index is the method id; 0 doubles as "no method".
#define VIDIV_SIP_METHODS(X)         \
    X(METHOD_UNKNOWN, "UNKNOWN")     \
    X(METHOD_INVITE, "INVITE")       \
    X(METHOD_CANCEL, "CANCEL")       \
    X(METHOD_ACK, "ACK")             \
    X(METHOD_REGISTER, "REGISTER")   \
    X(METHOD_INFO, "INFO")           \
    X(METHOD_BYE, "BYE")             \
    X(METHOD_OPTIONS, "OPTIONS")     \
    X(METHOD_REFER, "REFER")         \
    X(METHOD_NOTIFY, "NOTIFY")       \
    X(METHOD_SUBSCRIBE, "SUBSCRIBE") \
    X(METHOD_PRACK, "PRACK")         \
    X(METHOD_PUBLISH, "PUBLISH")     \
    X(METHOD_MESSAGE, "MESSAGE")

#define VIDIV_SIP_ENUM_ID(id, ...) id,
enum : uint8_t { VIDIV_SIP_METHODS(VIDIV_SIP_ENUM_ID) METHOD_COUNT };
static_assert(METHOD_COUNT == 14, "the method table has 14 entries");

// ---------------------------------------------------------------- headers

// X(id constant, full name, compact name or ""). The index is the header id and the order
// in which headers are written; a message keeps one text slot per id.
#define VIDIV_SIP_HEADERS(X)                                \
    X(HDR_VIA, "Via", "v")                                  \
    X(HDR_FROM, "From", "f")                                \
    X(HDR_TO, "To", "t")                                    \
    X(HDR_CALL_ID, "Call-ID", "i")                          \
    X(HDR_CSEQ, "CSeq", "")                                 \
    X(HDR_MAX_FORWARDS, "Max-Forwards", "")                 \
    X(HDR_CONTACT, "Contact", "m")                          \
    X(HDR_ACCEPT, "Accept", "")                             \
    X(HDR_ACCEPT_ENCODING, "Accept-Encoding", "")           \
    X(HDR_ACCEPT_LANGUAGE, "Accept-Language", "")           \
    X(HDR_ALERT_INFO, "Alert-Info", "")                     \
    X(HDR_ALLOW, "Allow", "")                               \
    X(HDR_AUTHENTICATION_INFO, "Authentication-Info", "")   \
    X(HDR_AUTHORIZATION, "Authorization", "")               \
    X(HDR_CALL_INFO, "Call-Info", "")                       \
    X(HDR_ANSWER_MODE, "Answer-Mode", "")                   \
    X(HDR_CONTENT_DISPOSITION, "Content-Disposition", "")   \
    X(HDR_CONTENT_ENCODING, "Content-Encoding", "e")        \
    X(HDR_CONTENT_LANGUAGE, "Content-Language", "")         \
    X(HDR_DATE, "Date", "")                                 \
    X(HDR_ERROR_INFO, "Error-Info", "")                     \
    X(HDR_EVENT, "Event", "")                               \
    X(HDR_EXPIRES, "Expires", "")                           \
    X(HDR_IN_REPLY_TO, "In-Reply-To", "")                   \
    X(HDR_MIME_VERSION, "MIME-Version", "")                 \
    X(HDR_MIN_EXPIRES, "Min-Expires", "")                   \
    X(HDR_ORGANIZATION, "Organization", "")                 \
    X(HDR_PRIORITY, "Priority", "")                         \
    X(HDR_PRIVACY, "Privacy", "")                           \
    X(HDR_PROXY_AUTHENTICATE, "Proxy-Authenticate", "")     \
    X(HDR_PROXY_AUTHORIZATION, "Proxy-Authorization", "")   \
    X(HDR_PROXY_REQUIRE, "Proxy-Require", "")               \
    X(HDR_RECORD_ROUTE, "Record-Route", "")                 \
    X(HDR_REFER_TO, "Refer-To", "")                         \
    X(HDR_REFER_SUB, "Refer-Sub", "")                       \
    X(HDR_REFERRED_BY, "Referred-By", "")                   \
    X(HDR_REPLY_TO, "Reply-To", "")                         \
    X(HDR_REQUIRE, "Require", "")                           \
    X(HDR_RETRY_AFTER, "Retry-After", "")                   \
    X(HDR_ROUTE, "Route", "")                               \
    X(HDR_SERVER, "Server", "")                             \
    X(HDR_SESSION_EXPIRES, "Session-Expires", "")           \
    X(HDR_SUBJECT, "Subject", "s")                          \
    X(HDR_SUBSCRIPTION_STATE, "Subscription-State", "")     \
    X(HDR_SUPPORTED, "Supported", "k")                      \
    X(HDR_TIMESTAMP, "Timestamp", "")                       \
    X(HDR_UNSUPPORTED, "Unsupported", "")                   \
    X(HDR_USER_AGENT, "User-Agent", "")                     \
    X(HDR_WARNING, "Warning", "")                           \
    X(HDR_WWW_AUTHENTICATE, "WWW-Authenticate", "")         \
    X(HDR_EXTENSION_HEADER, "extension-header", "")         \
    X(HDR_CONTENT_TYPE, "Content-Type", "c")                \
    X(HDR_CONTENT_LENGTH, "Content-Length", "l")            \
    X(HDR_CALLEDNUMBER, "callednumber", "")                 \
    X(HDR_P_PREFERRED_IDENTITY, "P-Preferred-Identity", "") \
    X(HDR_MIN_SE, "Min-SE", "")                             \
    X(HDR_REMOTE_PARTY_ID, "Remote-Party-ID", "rpid")       \
    X(HDR_REASON, "Reason", "")                             \
    X(HDR_AUX, "Aux", "")

enum : uint8_t { VIDIV_SIP_HEADERS(VIDIV_SIP_ENUM_ID) HEADER_COUNT };
#undef VIDIV_SIP_ENUM_ID
static_assert(HEADER_COUNT == 59, "the header table has 59 slots");
static_assert(HDR_CONTENT_TYPE == 51 && HDR_CONTENT_LENGTH == 52 && HDR_AUX == 58,
              "header ids are wire-visible: other layers store them");

// One record of the header table.
struct THeaderId {
    std::string_view Name;
    std::string_view Compact;  // empty when the header has no compact form
};

#define VIDIV_SIP_HEADER_RECORD(id, name, compact) THeaderId{name, compact},
inline constexpr std::array<THeaderId, HEADER_COUNT> SIP_HEADERS = {
    {VIDIV_SIP_HEADERS(VIDIV_SIP_HEADER_RECORD)}};
#undef VIDIV_SIP_HEADER_RECORD

// The header values of one message by header id; empty text means the header is absent.
// Slot HDR_AUX only takes what does not fit into the Via slot.
using TMessageHeader = std::array<std::string, HEADER_COUNT>;

// Longest text kept in the Via slot; the rest spills into HDR_AUX.
inline constexpr size_t SIP_VIA_SLOT_SIZE = 255;

// ---------------------------------------------------------------- other vocabularies

enum : uint8_t { TRANSPORT_UDP, TRANSPORT_TCP, TRANSPORT_SCTP, TRANSPORT_TLS };

enum : uint8_t {
    MEDIA_TYPE_UNKNOWN,
    MEDIA_TYPE_TEXT,
    MEDIA_TYPE_IMAGE,
    MEDIA_TYPE_AUDIO,
    MEDIA_TYPE_VIDEO,
    MEDIA_TYPE_APPLICATION,
    MEDIA_TYPE_MESSAGE,
    MEDIA_TYPE_MULTIPART,
    MEDIA_TYPE_COUNT
};

enum : uint8_t {
    CONTENT_SUBTYPE_UNKNOWN,
    CONTENT_SUBTYPE_SONIVERT,
    CONTENT_SUBTYPE_SDP,
    CONTENT_SUBTYPE_PDIF_XML,
    CONTENT_SUBTYPE_DIALOG_INFO_XML,
    CONTENT_SUBTYPE_SIMPLE_MESSAGE_SUMMARY,
    CONTENT_SUBTYPE_CHAT_MESSAGE,
    CONTENT_SUBTYPE_COUNT
};

enum : uint8_t {
    EVENT_PACKAGE_UNKNOWN,
    EVENT_PACKAGE_MESSAGE_SUMMARY,
    EVENT_PACKAGE_PRESENCE,
    EVENT_PACKAGE_DIALOG,
    EVENT_PACKAGE_CHAT,
    EVENT_PACKAGE_COUNT
};

// Indexes of TSipUri::Params.
enum : uint8_t {
    URI_PARAM_TRANSPORT,
    URI_PARAM_USER,
    URI_PARAM_METHOD,
    URI_PARAM_TTL,
    URI_PARAM_MADDR,
    URI_PARAM_LR,
    URI_PARAM_OTHER,
    URI_PARAM_COUNT
};

// Indexes of TViaHeader::Params.
enum : uint8_t {
    VIA_PARAM_BRANCH,
    VIA_PARAM_RECEIVED,
    VIA_PARAM_TTL,
    VIA_PARAM_MADDR,
    VIA_PARAM_EXTENSION,
    VIA_PARAM_COUNT
};

// Indexes of TDigestFields.
enum : uint8_t {
    DIGEST_URI,
    DIGEST_USERNAME,
    DIGEST_REALM,
    DIGEST_DOMAIN,
    DIGEST_NONCE,
    DIGEST_OPAQUE,
    DIGEST_STALE,
    DIGEST_ALGORITHM,
    DIGEST_QOP_OPTIONS,
    DIGEST_AUTH_PARAM,
    DIGEST_RESPONSE,
    DIGEST_FIELD_COUNT
};

// Bounds of the parsed records; longer texts are cut there without error.
inline constexpr size_t SIP_URI_PARAM_SIZE = 255;
inline constexpr size_t SIP_URI_HEADERS_SIZE = 255;
inline constexpr size_t SIP_URI_USER_SIZE = 80;
inline constexpr size_t SIP_URI_PASSWORD_SIZE = 20;
inline constexpr size_t SIP_URI_HOST_SIZE = 80;
inline constexpr size_t SIP_URI_PORT_SIZE = 10;
inline constexpr size_t SIP_VIA_FIELD_SIZE = 80;
inline constexpr size_t SIP_DIGEST_FIELD_SIZE = 255;

// The user of a URI without a user part.
inline constexpr std::string_view SIP_URI_NO_USER = "missing";

// A status line the stack writes itself.
struct TSipResponse {
    std::string_view Code;
    std::string_view Reason;
};

inline constexpr TSipResponse RESPONSE_TRYING{"100", "Trying"};
inline constexpr TSipResponse RESPONSE_ACCEPT_OK{"200", "Ok"};      // session accepted, OPTIONS
inline constexpr TSipResponse RESPONSE_DISCONNECT_OK{"200", "OK"};  // disconnect acknowledged
inline constexpr TSipResponse RESPONSE_ACCEPTED{"202", "Accepted"};
inline constexpr TSipResponse RESPONSE_BAD_REQUEST{"400", "Bad Request"};
inline constexpr TSipResponse RESPONSE_UNAUTHORIZED{"401", "Unauthorized"};
inline constexpr TSipResponse RESPONSE_FORBIDDEN{"403", "Forbidden"};
inline constexpr TSipResponse RESPONSE_MISSING_AUTHORIZATION{"480", "Missing authorization field"};
inline constexpr TSipResponse RESPONSE_BUSY_HERE{"486", "Busy Here"};
inline constexpr TSipResponse RESPONSE_NOT_ACCEPTABLE_HERE{"488", "Not Acceptable Here"};
inline constexpr TSipResponse RESPONSE_INTERNAL_ERROR{"504", "Internal Server Error"};
inline constexpr TSipResponse RESPONSE_UNKNOWN_NONCE{"505", "Internal Server Error"};

// ---------------------------------------------------------------- parsed records

// A parsed "sip:" URI.
struct TSipUri {
    // One value per URI parameter (URI_PARAM_*); repeated parameters are joined by
    // SIP_VALUE_SEPARATOR, unknown ones collected whole in URI_PARAM_OTHER joined by ";".
    std::array<std::string, URI_PARAM_COUNT> Params;
    std::string Headers;  // the text after "?", without it
    std::string User{SIP_URI_NO_USER};
    std::string Password;
    std::string Host;
    std::string Port;  // as written; empty when absent
};

// The parsed top Via.
struct TViaHeader {
    std::string Protocol{"SIP/2.0"};
    uint8_t Transport = TRANSPORT_UDP;
    std::string SentBy;  // host[:port] as written
    std::array<std::string, VIA_PARAM_COUNT> Params;
};

struct TCSeq {
    std::string Method;  // the method token
    std::string Number;  // the digits as written, blanks removed
};

struct TCType {
    uint8_t MediaType = MEDIA_TYPE_UNKNOWN;
    std::string SubType;  // everything after the first "/", not interpreted
};

using TDigestFields = std::array<std::string, DIGEST_FIELD_COUNT>;

// ---------------------------------------------------------------- names and lookups

// Method token of a method id; empty for an id outside the table.
std::string_view MethodName(int id);
// Id of the method whose token equals the text ignoring case; 0 when none does.
uint8_t GetMethodId(std::string_view text);
// Full name of a header id; empty outside the table.
std::string_view HeaderName(int id);
// Id of the header whose full or compact name equals the text ignoring case, or -1. The
// overflow slot HDR_AUX is never found: a header named after it would pass for a Via.
int GetHeaderId(std::string_view name);
// "UDP", "TCP", "SCTP", "TLS"; empty for any other value.
std::string_view TransportName(int id);
std::string_view MediaTypeName(int id);
std::string_view ContentSubTypeName(int id);
std::string_view EventPackageName(int id);
std::string_view UriParamName(int id);
std::string_view ViaParamName(int id);
std::string_view DigestFieldName(int id);
uint8_t GetMediaTypeId(std::string_view text);
uint8_t GetContentSubTypeId(std::string_view text);
uint8_t GetEventPackageId(std::string_view text);

// The class of a status code; STATUS_INVALID for anything that is not three characters
// beginning with 1 to 6.
enum : uint8_t {
    STATUS_PROVISIONAL,
    STATUS_SUCCESS,
    STATUS_REDIRECTION,
    STATUS_CLIENT_ERROR,
    STATUS_SERVER_ERROR,
    STATUS_GLOBAL_FAILURE,
    STATUS_INVALID
};
uint8_t GetStatusClass(std::string_view code);

// ---------------------------------------------------------------- parsers and builders

TCSeq ParseCSeq(std::string_view text);
TCType ParseContentType(std::string_view text);
// The address part of a name-addr without the scheme ("200@10.0.0.1:5060").
std::string ExtractUri(std::string_view text);
// The tag of a From or To value, to the end of the value; empty without "tag=".
std::string ExtractTag(std::string_view text);

TSipUri ParseSipUri(std::string_view text);
// Same, into an existing record (keeps its text buffers).
void ParseSipUri(std::string_view text, TSipUri& uri);
std::string BuildSipUri(const TSipUri& uri);

TViaHeader ParseVia(std::string_view text);
// ";rport" and then ";name=value" for every parameter that is set.
std::string BuildViaParams(const std::array<std::string, VIA_PARAM_COUNT>& params);
// The complete Via value the stack writes: "SIP/2.0/UDP sent-by;rport;branch=...".
std::string BuildVia(const TViaHeader& via);

// Fills every slot from a header block (lines ending in CR LF).
void ParseHeaders(std::string_view block, TMessageHeader& headers);
// Stores one more occurrence of a header (Via spills over into HDR_AUX); false for an id
// outside 0 to HDR_AUX - 1.
bool AddHeaderValue(TMessageHeader& headers, int id, std::string_view value);
// The whole Via text: the Via slot followed by its overflow.
std::string GetViaText(const TMessageHeader& headers);
std::string BuildHeaders(const TMessageHeader& headers);
// Same, appended to `block`.
void BuildHeaders(const TMessageHeader& headers, std::string& block);

TDigestFields ParseDigestChallenge(std::string_view text);
// The value of an Authorization header answering `challenge` for a request with
// `requestUri` and `method` (MD5 without qop); `ha1` is the stored digest of user, realm
// and password. The realm of the challenge is handed back in `realm`.
std::string BuildDigestAuthorization(const TSipUri& requestUri, std::string_view method,
                                     std::string_view challenge, std::string_view user,
                                     std::string_view ha1, std::string& realm);
