/*
 * Converts SIP wire text to a message's start-line fields, header slots and body, and back. Decode
 * first clears every field, then splits the text at the first CR LF and at the first blank line,
 * and classifies the start line as a response, an ACK or another request. It then parses the
 * headers and requires a Via with a branch. DoEncode rebuilds the start line and header block from
 * the fields into RawText, which Encode hands out and CopyMessage decodes into a new message.
 */
#include "C_SipMessage.h"

#include <string_view>

#include "Definitions.h"

namespace {

constexpr size_t npos = std::string::npos;
constexpr std::string_view kSipVersion = "SIP/2.0";

constexpr uint8_t kUnknown = static_cast<uint8_t>(TMessageType::Unknown);
constexpr uint8_t kRequest = SIP_REQUEST;
constexpr uint8_t kResponse = SIP_RESPONSE;
constexpr uint8_t kAck = SIP_ACK;

// GetHeader returns this by reference for an out-of-range id, so it needs static lifetime.
const std::string kEmpty;

}  // namespace

CSipMessage::CSipMessage(int32_t id) : CMessage(id) {}

// ---------------------------------------------------------------- decode

bool CSipMessage::Decode(const std::string& text) {
    // Any exception while parsing becomes a false result with the last error set, so callers only
    // test the return value.
    try {
        return DoDecode(text);
    } catch (...) {
        SetLastError("Exception on \"Decode\"");
        return false;
    }
}

bool CSipMessage::DoDecode(const std::string& text) {
    // Nothing of an earlier decode may survive into this one, whatever step fails.
    (void)TakeLastError();
    RawText = text;
    StartLine.clear();
    HeaderBlock.clear();
    Body.clear();
    ClearHeaders();
    MessageType = kUnknown;
    Method = METHOD_UNKNOWN;
    StatusCode.clear();
    ReasonPhrase.clear();
    ParseSipUri({}, RequestUri);

    if (text.empty()) {
        SetLastError("Invalid SIP format -> NULL message");
        return false;
    }
    const size_t lineEnd = text.find("\r\n");
    if (lineEnd == npos) {
        SetLastError("Invalid SIP format -> Start line not found");
        return false;
    }
    StartLine.assign(text, 0, lineEnd);
    // The empty line may follow the start line at once (no headers).
    const size_t emptyLine = text.find("\r\n\r\n", lineEnd);
    if (emptyLine != npos) {
        // The length ends two bytes past the start of CR LF CR LF, so the last header keeps its CR
        // LF. For "INVITE sip:a SIP/2.0" CR LF "Via: x" CR LF CR LF "body", lineEnd is 20 and
        // emptyLine is 28, so HeaderBlock is "Via: x" CR LF and Body starts at 32.
        HeaderBlock.assign(text, lineEnd + 2, emptyLine - lineEnd);
        Body.assign(text, emptyLine + 4);
    } else {
        HeaderBlock.assign(text, lineEnd + 2);
    }

    const std::string_view start = StartLine;
    if (start.starts_with(kSipVersion)) {
        MessageType = kResponse;
    } else {
        // Methods are matched by prefix in method-id order, and the first match wins; ACK gets its
        // own MessageType.
        for (int id = 0; id < METHOD_COUNT; ++id) {
            if (start.starts_with(MethodName(id))) {
                MessageType = id == METHOD_ACK ? kAck : kRequest;
                break;
            }
        }
        if (MessageType == kUnknown) {
            SetLastError("Invalid SIP format -> unknown start line.");
            return false;
        }
    }

    // Both blanks are required. For "SIP/2.0 404 Not Found", blank1 is 7 and blank2 is 11, which
    // gives status "404" and reason "Not Found", because the reason runs to the end of the line.
    const size_t blank1 = start.find(' ');
    const size_t blank2 = blank1 == npos ? npos : start.find(' ', blank1 + 1);
    if (blank2 == npos) {
        SetLastError("Invalid SIP format -> ");
        return false;
    }
    if (MessageType == kResponse) {
        StatusCode.assign(start.substr(blank1 + 1, blank2 - blank1 - 1));
        ReasonPhrase.assign(start.substr(blank2 + 1));
    } else {
        if (start.substr(blank2 + 1) != kSipVersion) {
            SetLastError("Invalid SIP format -> ");
            return false;
        }
        // The method id comes from the whole first token, not from the prefix match above.
        Method = GetMethodId(start.substr(0, blank1));
        ParseSipUri(start.substr(blank1 + 1, blank2 - blank1 - 1), RequestUri);
    }

    ParseHeaders(HeaderBlock, Headers);
    // A response names no method on its start line, so it takes the method named in its CSeq
    // header.
    if (MessageType == kResponse) Method = GetMethodId(ParseCSeq(Headers[HDR_CSEQ]).Method);

    // These checks come after every field is filled, so a message rejected here still holds its
    // parsed parts.
    if (Headers[HDR_VIA].empty()) {
        SetLastError("Via header field not set");
        return false;
    }
    if (ParseVia(Headers[HDR_VIA]).Params[VIA_PARAM_BRANCH].empty()) {
        SetLastError("Via branch id not set");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- encode

void CSipMessage::DoEncode() {
    if (MessageType == kRequest || MessageType == kAck) {
        StartLine.assign(MethodName(Method));
        StartLine += ' ';
        StartLine += BuildSipUri(RequestUri);
        StartLine += ' ';
        StartLine += kSipVersion;
    } else if (MessageType == kResponse) {
        StartLine.assign(kSipVersion);
        StartLine += ' ';
        StartLine += StatusCode;
        StartLine += ' ';
        StartLine += ReasonPhrase;
    }
    HeaderBlock.clear();
    BuildHeaders(Headers, HeaderBlock);
    // Content-Length is the builder's business: the body goes out as it is.
    RawText.clear();
    // The four extra bytes are the two CR LF pairs: one ends the start line and the other forms
    // the blank line before the body.
    RawText.reserve(StartLine.size() + HeaderBlock.size() + Body.size() + 4);
    RawText.append(StartLine).append("\r\n").append(HeaderBlock).append("\r\n").append(Body);
}

bool CSipMessage::Encode(std::string& text) {
    try {
        DoEncode();
        // text is assigned only after encoding succeeds, so the overload below returns an empty
        // string when encoding throws.
        text = RawText;
        return true;
    } catch (...) {
        SetLastError("Exception on \"Encode\"");
        return false;
    }
}

std::string CSipMessage::Encode() {
    std::string text;
    Encode(text);
    return text;
}

std::unique_ptr<CSipMessage> CSipMessage::CopyMessage() {
    try {
        // Encoding first makes RawText match the current fields, so the copy includes edits made
        // since the last decode.
        DoEncode();
        auto copy = std::make_unique<CSipMessage>();
        if (!copy->Decode(RawText)) {
            SetLastError(copy->TakeLastError());
            return nullptr;
        }
        // These fields are not part of the wire text, so the decode cannot restore them and they
        // are copied one by one.
        copy->RemoteAddress = RemoteAddress;
        copy->RemotePort = RemotePort;
        copy->LocalAddress = LocalAddress;
        copy->EnqueueTime = EnqueueTime;
        copy->EnqueueTick = EnqueueTick;
        copy->Direction = Direction;
        copy->EventType = EventType;
        copy->Owner = Owner;
        return copy;
    } catch (...) {
        SetLastError("Exception on \"CopyMessage\"");
        return nullptr;
    }
}

// ---------------------------------------------------------------- headers

const std::string& CSipMessage::GetHeader(int id) const {
    return id >= 0 && id < HEADER_COUNT ? Headers[static_cast<size_t>(id)] : kEmpty;
}

bool CSipMessage::SetHeader(int id, const std::string& text) {
    if (id < 0 || id >= HEADER_COUNT) return false;
    Headers[static_cast<size_t>(id)] = text;
    return true;
}

void CSipMessage::ClearHeaders() {
    for (std::string& slot : Headers)
        slot.clear();
}

std::string CSipMessage::GetTopVia() const {
    // Read across the overflow slot, so that a top Via longer than the Via slot comes
    // back whole.
    std::string via = Headers[HDR_AUX].empty() ? Headers[HDR_VIA] : GetViaText(Headers);
    // Only the first value of the slot is kept.
    const size_t separator = via.find(SIP_VALUE_SEPARATOR);
    if (separator != npos) via.resize(separator);
    // One line may hold several Via values; the top one ends at the first comma outside
    // a quoted string.
    bool quoted = false;
    for (size_t i = 0; i < via.size(); ++i) {
        if (via[i] == '"') quoted = !quoted;
        if (via[i] == ',' && !quoted) {
            via.resize(i);
            break;
        }
    }
    // For "SIP/2.0/UDP h;branch=b1 , SIP/2.0/UDP g", cutting at the comma leaves a trailing blank,
    // which this loop strips.
    while (!via.empty() && (via.back() == ' ' || via.back() == '\t'))
        via.pop_back();
    return via;
}

std::string CSipMessage::GetBranch() const {
    return ParseVia(GetTopVia()).Params[VIA_PARAM_BRANCH];
}

std::string CSipMessage::GetSentBy() const {
    return ParseVia(GetTopVia()).SentBy;
}

uint8_t CSipMessage::GetViaTransport() const {
    return ParseVia(GetTopVia()).Transport;
}

void CSipMessage::GetRemoteAddress(std::string& address, int32_t& port) const {
    address = RemoteAddress;
    port = RemotePort;
}

// ---------------------------------------------------------------- log text

std::string CSipMessage::GetLogText() const {
    std::string text;
    if (MessageType == kRequest || MessageType == kAck) {
        text = "SIP request \"";
        text += MethodName(Method);
        text += '"';
    } else if (MessageType == kResponse) {
        text = "SIP response \"";
        if (!StatusCode.empty()) {
            text += StatusCode;
            text += ' ';
            text += ReasonPhrase;
        } else {
            // When no status code was parsed, the log shows the raw first line after its first
            // blank instead, for example "200 OK" from "SIP/2.0 200 OK".
            const std::string_view raw = RawText;
            const std::string_view firstLine = raw.substr(0, raw.find("\r\n"));
            const size_t blank = firstLine.find(' ');
            if (blank != npos) text += firstLine.substr(blank + 1);
        }
        text += "\" to request ";
        text += MethodName(Method);
    } else {
        text = "\"Unknown message\"";
    }
    // A message with neither direction gets no prefix and no address.
    if (Direction == DIRECTION_INCOMING) {
        text = "Incoming " + text + " FROM " + RemoteAddress + ":" + std::to_string(RemotePort);
    } else if (Direction == DIRECTION_OUTGOING) {
        text = "Outgoing " + text + " TO " + RemoteAddress + ":" + std::to_string(RemotePort);
    }
    return text;
}
