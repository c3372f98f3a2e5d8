/*
 * Keeps one extension's line state for a dialog-event subscription. The connect paths set
 * LineEntity to the user part of the local or remote URI. CheckNotifyType accepts a state update
 * only when its entity parameter equals that line. BuildNotifyBody turns the stored state into a
 * dialog-info XML body whose version rises with every body built.
 */
#include "C_BLFSubscribeSession.h"

#include "DateTime.h"
#include "NumberText.h"
#include "Utilities.h"

namespace {

// Returns everything before the first '@', or an empty string when the address has none.
std::string UserPart(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(0, at);
}

// Text from the peer's request made safe for an XML attribute: control characters,
// which XML 1.0 cannot carry even escaped, are left out.
std::string XmlText(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through unchanged, so UTF-8 sequences survive.
        if (byte >= 0x20 && byte != 0x7F) kept += c;
    }
    return XmlEscape(kept);
}

}  // namespace

CBLFSubscribeSession::CBLFSubscribeSession(int32_t id) : CSIPSubscribeSession(id) {}

CBLFSubscribeSession::~CBLFSubscribeSession() {
    DestroySession();
}

// Ringing maps to early, busy and do-not-disturb map to confirmed, and the other listed states map
// to terminated. Any other value gives empty text, which leaves the <state> element empty.
std::string CBLFSubscribeSession::StateText(uint8_t lineState) {
    switch (static_cast<TPresenceState>(lineState)) {
        case TPresenceState::Ringing:
            return "early";
        case TPresenceState::Busy:
        case TPresenceState::DoNotDisturb:
            return "confirmed";
        case TPresenceState::Unknown:
        case TPresenceState::Unreachable:
        case TPresenceState::Available:
        case TPresenceState::Sleeping:
            return "terminated";
        default:
            return {};
    }
}

bool CBLFSubscribeSession::DoInitProtocol(CMessage* first) {
    Version = 0;
    LineState = 0;
    // Each initialisation starts a new dialog: version and state return to 0, and the id comes
    // from the current tick count.
    DialogId = GetTickCount();
    if (!CSIPSubscribeSession::DoInitProtocol(first)) return false;
    // Only a session started from a received message takes its line here; the client and server
    // connect paths set it again.
    if (first) LineEntity = UserPart(LocalUri);
    return true;
}

bool CBLFSubscribeSession::DoClientConnect(CSystemMessage* params) {
    if (!CSIPSubscribeSession::DoClientConnect(params)) return false;
    LineEntity = UserPart(RemoteUri);
    return true;
}

bool CBLFSubscribeSession::DoServerConnection() {
    LineEntity = UserPart(LocalUri);
    return CSIPSubscribeSession::DoServerConnection();
}

bool CBLFSubscribeSession::CheckNotifyType(CSystemMessage* params) {
    if (!CSIPSubscribeSession::CheckNotifyType(params)) return false;
    // kNotifyExtension updates carry an extension number and its status, and every other accepted
    // notify type is read as a park-line update.
    if (params->Code == kNotifyExtension)
        return TakeLineState(*params, "phone_number", "audio_video_status");
    return TakeLineState(*params, "park_line_code", "park_line_status");
}

bool CBLFSubscribeSession::TakeLineState(CSystemMessage& params, const std::string& entityName,
                                         const std::string& stateName) {
    std::string entity;
    if (!params.GetParam(entityName, entity)) {
        SetLastError("\"" + entityName + "\" not set");
        return false;
    }
    if (entity != LineEntity) {
        SetLastError("mismatch on subscribed entity");
        return false;
    }
    std::string text;
    if (!params.GetParam(stateName, text)) {
        SetLastError("\"" + stateName + "\" not set");
        return false;
    }
    // The state is kept in one byte: a wider value would report some other state.
    int32_t state = 0;
    if (!TryParseInt32(text, state) || state < 0 || state > 255) {
        SetLastError("\"" + stateName + "\" out of range");
        return false;
    }
    LineState = static_cast<uint8_t>(state);
    return true;
}

std::string CBLFSubscribeSession::BuildNotifyBody() {
    // The increment comes before building, so the first body after initialisation carries version
    // 1 and no two bodies share a version.
    ++Version;
    const std::string crlf = "\r\n";
    return "<?xml version=\"1.0\"?>" + crlf +
           "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"" + crlf + "version=\"" +
           std::to_string(Version) + "\"" + crlf + "state=\"full\"" + crlf +
           "entity=\"sip:" + XmlText(LocalUri) + "\">" + crlf + "<dialog id=\"" +
           std::to_string(DialogId) + "\">" + crlf + "<state>" + StateText(LineState) + "</state>" +
           crlf + "</dialog>" + crlf + "</dialog-info>" + crlf;
}
