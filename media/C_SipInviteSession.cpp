/*
 * Runs one INVITE-based SIP call, outgoing or incoming: it keeps the local and remote SDP, binds
 * one RTP socket per media slot (audio, video, image) with ports from the process port broker, and
 * moves RTP packets and RTP telephone events between those sockets and the session's data events.
 * For an outgoing call, SetClientConnectSessionParams picks the addresses, opens the sockets and
 * writes the offer before the INVITE goes out. An incoming call is read in DoInitProtocol and
 * continues through DoServerProgress and DoServerAccept. In-dialog INVITEs are driven by
 * ReInviteStatus: 3 and 4 mark our own, 8 and 12 the peer's, and 0 none; CheckTransactions
 * advances that state and times it out on every tick. MediaLock guards the slots, the statistics
 * and the DTMF state, which the socket callbacks and the send path share, and the slots' Media
 * pointers point into RemoteSdp, so they are re-pointed on every decode of it.
 */
#include "C_SipInviteSession.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "C_Factory.h"
#include "C_RtpPortBroker.h"
#include "C_SIPTransaction.h"
#include "C_SystemMessage.h"
#include "C_UDPSocket.h"
#include "DateTime.h"
#include "Definitions.h"
#include "I_MessageTransport.h"
#include "NumberText.h"
#include "RtpPacket.h"
#include "Utilities.h"

namespace {

// These tables are indexed by TSlot: the name, log title and SDP media kind of each slot sit at
// the same position, so all three must keep the order audio, video, image.
constexpr const char* kSlotNames[] = {"audio", "video", "image"};
constexpr const char* kSlotTitles[] = {"Audio", "Video", "Image"};
constexpr TMediaKind kSlotKinds[] = {TMediaKind::Audio, TMediaKind::Video, TMediaKind::Image};
// An RTP header followed by the four-byte telephone event: the event code, a byte with the end
// flag and volume, then a 16-bit duration.
constexpr size_t kDtmfPacketLength = 16;
// RTCP packet types 200-204 read as RTP payload types once the marker bit is masked.
constexpr uint8_t kFirstRtcpPayload = 72;
constexpr uint8_t kLastRtcpPayload = 76;

// One generator serves every session, and the mutex serializes each draw from it.
uint32_t RandomSsrc() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard guard(lock);
    return std::uniform_int_distribution<uint32_t>(0, 2147483646)(generator);
}

// Strips spaces and tabs at both ends, so "  1800 " gives "1800"; an empty or all-blank text gives
// an empty string.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Trims before parsing, so header values with spaces still count. " 90" gives 90 and true; "0",
// negative numbers and non-numbers give false.
bool PositiveNumber(const std::string& text, int32_t& value) {
    return TryParseInt32(Trim(text), value) && value > 0;
}

// The caller's display name: the text between the From header's first double quote and
// the first double quote directly followed by "<".
std::string DisplayNameOf(const std::string& from) {
    // Example: a From of "Front Desk"<sip:200@pbx>;tag=1 yields Front Desk. With no quote, or with
    // no quote directly before "<" (as in "Front Desk" <sip:200@pbx>, where a space intervenes),
    // the name is empty.
    const size_t open = from.find('"');
    if (open == std::string::npos) return {};
    const size_t close = from.find("\"<", open + 1);
    if (close == std::string::npos) return {};
    return from.substr(open + 1, close - open - 1);
}

// Upper-casing makes the match case-insensitive. The search is a substring search over the whole
// header value, so "timer" anywhere in Supported or Require counts.
bool DeclaresTimer(const CSipMessage& request) {
    const std::string supported = Upper(request.GetHeader(HDR_SUPPORTED));
    const std::string require = Upper(request.GetHeader(HDR_REQUIRE));
    return supported.find("TIMER") != std::string::npos ||
           require.find("TIMER") != std::string::npos;
}

// The connection address of a media: its own c= line, else the session's.
std::string ConnectionOf(const CSdpSession& sdp, const CMedia& media) {
    return media.Connection.Address.empty() ? sdp.Connection.Address : media.Connection.Address;
}

// Numeric text from 0 to 255 passes through as its event code, so "5" gives 5; "*" maps to 10 and
// "#" to 11, and anything else, such as "A", gives 255.
int32_t DigitEvent(const std::string& digit) {
    int32_t value = 0;
    if (TryParseInt32(digit, value) && value >= 0 && value <= 255) return value;
    if (digit == "*") return 10;
    if (digit == "#") return 11;
    return 255;
}

// Returns the first telephone-event entry of the media, matched without regard to case, whose
// number fits the 7-bit RTP payload field. A null media or no match gives -1, which the DTMF code
// takes as meaning the event cannot be sent over RTP.
int32_t TelephoneEventPayload(const CMedia* media) {
    if (!media) return -1;
    for (const TCodec& codec : media->Codecs) {
        std::string name = codec.Name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "telephone-event" && codec.Payload >= 0 && codec.Payload < 128)
            return codec.Payload;
    }
    return -1;
}

}  // namespace

// Both SDP holders exist from construction on, so the rest of the class uses LocalSdp and
// RemoteSdp without null checks.
CSipInviteSession::CSipInviteSession(int32_t id)
    : CSIPSession(id),
      LocalSdp(std::make_unique<CSdpSession>()),
      RemoteSdp(std::make_unique<CSdpSession>()) {
    SessionMethod = METHOD_BYE;
}

CSipInviteSession::~CSipInviteSession() {
    DestroySession();
}

uint8_t CSipInviteSession::GetSessionType() {
    return static_cast<uint8_t>(TSessionType::Call);
}

// Adapts a handler that takes the SDP text to the internal event form: the wrapper reads the "sdp"
// parameter and passes an empty string when the event carries no parameters or no such parameter.
// A null handler clears the event.
void CSipInviteSession::SetMediaChangeHandler(TMediaChangeHandler handler) {
    if (!handler) {
        OnMediaChange = nullptr;
        return;
    }
    OnMediaChange = [handler](CSipInviteSession* session, uint8_t, CSystemMessage* params) {
        std::string sdp;
        if (params) params->GetParam("sdp", sdp);
        handler(session, sdp);
    };
}

// Returns a copy taken under MediaLock, so the caller gets a consistent snapshot while the audio
// callback keeps counting.
TRtpReceiveStatistics CSipInviteSession::GetReceiveStatistics() {
    std::lock_guard guard(MediaLock);
    return Statistics;
}

// Adds the last local SDP written and the remote body to what the base class reports; when the
// base class fails, nothing is added and false is returned.
bool CSipInviteSession::GetSessionInfo(CSystemMessage* params) {
    if (!CSIPSession::GetSessionInfo(params)) return false;
    params->SetParam("local_offer", LocalOffer);
    params->SetParam("remote_offer", RemoteBody);
    return true;
}

// When a Remote-Party-ID is set for this call, the display name is left empty; otherwise the base
// class supplies it.
std::string CSipInviteSession::GetDisplayName() {
    return RemotePartyId.empty() ? CSIPSession::GetDisplayName() : std::string();
}

void CSipInviteSession::ReleaseEvents() {
    std::lock_guard guard(MediaLock);
    CSIPSession::ReleaseEvents();
    OnTransfer = nullptr;
    OnReplaces = nullptr;
    OnMediaChange = nullptr;
    OnReInviteResult = nullptr;
}

void CSipInviteSession::RaiseInviteEvent(const TInviteEventHandler& event, uint8_t code,
                                         CSystemMessage* params) {
    // Calling a local copy keeps the callable alive for the whole call, even when the handler
    // clears or replaces the member itself, for example through ReleaseEvents.
    TInviteEventHandler handler = event;
    if (handler) handler(this, code, params);
}

CSIPTransaction* CSipInviteSession::InviteTransaction() {
    // InviteTransactionId names the last INVITE transaction sent or received. The result is null
    // once that transaction is gone or when it is not a SIP transaction, and every caller checks
    // for that.
    return dynamic_cast<CSIPTransaction*>(GetTransaction(InviteTransactionId));
}

// ---------------------------------------------------------------- timeouts

void CSipInviteSession::InitTimeouts() {
    CSIPSession::InitTimeouts();
    // A ringing incoming call gets its own limit; for this status, DoStatusTimeout answers 480.
    StatusTimeouts[SS_SERVER_CONNECTING] = kServerConnectingMs;
}

int32_t CSipInviteSession::GetStatusTimeout(uint8_t status) {
    int32_t expires = 0;
    // For a RemoteType 1 call with a positive Session-Expires, the connected state lasts 80% of
    // the interval, in milliseconds: 1800 seconds gives 1,440,000 ms. Every other case falls back
    // to the base class.
    if (status == SS_CLIENT_CONNECTED && RemoteType == 1 && PositiveNumber(SessionExpires, expires))
        return expires * 800;
    return CSIPSession::GetStatusTimeout(status);
}

bool CSipInviteSession::DoStatusTimeout(uint8_t status, int32_t&) {
    // A ringing call nobody took: the caller hears why instead of ringing on until its
    // own timer gives up.
    if (status == SS_SERVER_CONNECTING) {
        if (CSIPTransaction* transaction = InviteTransaction())
            SendResponse("480", "Temporarily Unavailable", transaction);
    }
    // Returns true whether or not a 480 could be sent; the reply goes through the INVITE
    // transaction, not through the current one.
    return true;
}

// ---------------------------------------------------------------- creation

bool CSipInviteSession::DoInitProtocol(CMessage* first) {
    if (!CSIPSession::DoInitProtocol(first)) return false;
    {
        std::lock_guard guard(MediaLock);
        Statistics.Clear();
        // Each slot returns to its defaults with a fresh random SSRC. This happens under MediaLock
        // because the socket callbacks read the slots.
        for (TMediaSlot& slot : Slots) {
            slot = TMediaSlot{};
            slot.Ssrc = RandomSsrc();
        }
    }
    // StandardRefer stays true until the connect or accept parameters say otherwise.
    StandardRefer = true;
    // A value of -1 means no RTP DTMF event is in progress; DoNotify sets 4 to start one.
    RtpDtmfCounter = -1;
    ReInviteStatus = 0;
    ReInviteTimeout = -1;
    // Every status starts with no re-INVITE timeout (-1). Only the six connecting, progress and
    // rejected statuses get 5000 ms, which SetReInviteStatus loads as the countdown.
    ReInviteTimeouts.fill(-1);
    for (uint8_t status : {SS_CLIENT_CONNECTING, SS_CLIENT_CONNECT_PROGRESS, SS_CLIENT_REJECTED,
                           SS_SERVER_CONNECTING, SS_SERVER_CONNECT_PROGRESS, SS_SERVER_REJECTED})
        ReInviteTimeouts[status] = 5000;
    CancelPending = ProvisionalReceived = ByePending = WaitingForAck = ByeSent = false;
    FAutoAnswerOffered = false;
    // The tick count at setup becomes the SDP session id, which BuildLocalSdp writes into every o=
    // line of this call.
    SessionId = std::to_string(GetTickCount());
    ContentType = "application/sdp";
    InitTimeouts();
    auto* request = dynamic_cast<CSipMessage*>(first);
    // When the first message is not a SIP message, the INVITE-specific setup below is skipped.
    if (!request) return true;
    // Remembers the incoming INVITE's transaction; every later reply to that INVITE (180, 480,
    // 487, 488, 200) goes through it.
    InviteTransactionId = CurrentTransactionId;
    DisplayName = DisplayNameOf(request->GetHeader(HDR_FROM));
    const bool offered = request->GetHeader(HDR_ANSWER_MODE) == "Auto" ||
                         request->GetHeader(HDR_ALERT_INFO) == "Auto Answer" ||
                         request->GetHeader(HDR_CALL_INFO) == "answer-after=0";
    // Any of the three auto-answer headers counts, but only when the INVITE comes from the
    // configured AutoAnswerSource address. An empty source means no request is honoured, and the
    // call rings.
    FAutoAnswerOffered =
        offered && !AutoAnswerSource.empty() && request->RemoteAddress == AutoAnswerSource;
    if (offered && !FAutoAnswerOffered)
        Log(DiagId, "Auto answer request from " + request->RemoteAddress + ":" +
                        std::to_string(request->RemotePort) + " ignored -> not the PBX (" +
                        (AutoAnswerSource.empty() ? std::string("none") : AutoAnswerSource) +
                        "), the call rings");
    TimerSupported = DeclaresTimer(*request);
    // The interval is kept only when the caller declared timer support, and anything after ";" is
    // dropped: "1800;refresher=uac" becomes "1800".
    SessionExpires = TimerSupported ? Trim(request->GetHeader(HDR_SESSION_EXPIRES)) : "";
    SessionExpires = SessionExpires.substr(0, SessionExpires.find(';'));
    // An INVITE without a body leaves the remote media unset, since ApplyRemoteSdp returns false
    // for it.
    ApplyRemoteSdp(request->Body);
    return true;
}

bool CSipInviteSession::ApplyRemoteSdp(const std::string& body) {
    // An empty body changes nothing, so a response without SDP keeps the media already learned.
    if (body.empty()) return false;
    std::lock_guard guard(MediaLock);
    // Decoding clears and rebuilds RemoteSdp's media list, which frees the objects the slots'
    // Media pointers referred to. For that reason the decode and the re-pointing below both run
    // under MediaLock.
    RemoteSdp->Decode(body);
    // Kept so that ProcessReInvite can tell a re-INVITE whose o= version did not change from one
    // that changes the media.
    RemoteSessionVersion = RemoteSdp->Originator.SessionVersion;
    for (uint8_t i = 0; i < SLOT_COUNT; ++i) {
        TMediaSlot& slot = Slots[i];
        // A kind missing from the new SDP leaves the slot's Media null, while its remote address
        // and port keep their previous values.
        slot.Media = RemoteSdp->FindMedia(kSlotKinds[i]);
        if (!slot.Media) continue;
        slot.RemoteAddress = ConnectionOf(*RemoteSdp, *slot.Media);
        slot.RemotePort = slot.Media->Port;
    }
    return true;
}

// ---------------------------------------------------------------- local media

void CSipInviteSession::ChooseLocalAddresses(const std::string& contact) {
    // The contact's host becomes the address of the SDP o= and c= lines. A private contact address
    // is also used for media. Otherwise the factory is asked for the local address that reaches
    // the peer, then for its first local address, and as a last resort the contact host is used.
    ContactHost = ParseSipUri("sip:" + ExtractUri(contact)).Host;
    if (IsPrivateAddress(ContactHost)) {
        MediaAddress = ContactHost;
        return;
    }
    CFactory* factory = Factory();
    MediaAddress = factory ? factory->GetLocalAddressFor(RemoteAddress) : std::string();
    if (MediaAddress.empty() && factory) MediaAddress = factory->GetLocalAddress(0);
    if (MediaAddress.empty()) MediaAddress = ContactHost;
}

// Takes a port from the broker and binds a UDP socket on MediaAddress, trying up to
// kSocketAttempts ports, then stores the socket in the slot and starts it. On failure the slot's
// LocalPort becomes 0, which BuildLocalSdp then writes as the audio port.
bool CSipInviteSession::SetRtpSocket(TSlot slot) {
    const std::string kind = kSlotNames[slot];
    try {
        CFactory* factory = Factory();
        CRtpPortBroker* broker = factory ? factory->GetRtpPortBroker() : nullptr;
        if (!broker) {
            Log(DiagId, "GET RTP " + kind + " Socket failed -> no port broker");
            return false;
        }
        for (int32_t attempt = 0; attempt < kSocketAttempts; ++attempt) {
            // A broker with no port left returns 0; that attempt binds nothing, and the loop tries
            // again.
            const uint16_t port = broker->GetPort();
            // The handler captures this session and the slot, so one lambda routes each datagram
            // to the slot's own processing.
            TUdpDatagramHandler onDatagram = [this, slot](int32_t, const std::string& address,
                                                          int32_t length, const uint8_t* data,
                                                          uint16_t sourcePort) {
                if (slot == SLOT_AUDIO) ProcessRtpAudioPacket(address, sourcePort, data, length);
                if (slot == SLOT_VIDEO) ProcessRtpVideoPacket(address, sourcePort, data, length);
                if (slot == SLOT_IMAGE) ProcessRtpImagePacket(address, sourcePort, data, length);
            };
            TUdpErrorHandler onError = [](int32_t, const std::string&, int32_t, uint16_t) {};
            CUDPSocket* socket = port == 0 ? nullptr
                                           : factory->GetUdpSocket(MediaAddress, port, onDatagram,
                                                                   onError, TRxLock(&MediaLock));
            if (socket) {
                {
                    std::lock_guard guard(MediaLock);
                    // Socket and port are stored under MediaLock because the send path reads them
                    // under the same lock.
                    Slots[slot].Socket = socket;
                    Slots[slot].LocalPort = port;
                }
                socket->Start();
                return true;
            }
            // The failed port stays taken, so the next attempt gets the next free one.
            Log(DiagId, "GET RTP Socket " + MediaAddress + ":" + std::to_string(port) +
                            " for media " + kind + " failed -> " + factory->GetLastError() +
                            " -> try with next port");
        }
        Log(DiagId, "GET RTP " + kind + " Socket failed ");
        std::lock_guard guard(MediaLock);
        Slots[slot].LocalPort = 0;
        return false;
    } catch (...) {
        Log(DiagId, "Exception on \"SetRtpSocket\" for media " + kind);
        return false;
    }
}

// Opens a socket for each media of the local template that has a nonzero port and no socket yet,
// so calling it again only fills gaps. Only a failed audio socket stops the call; video and image
// may go without one.
bool CSipInviteSession::OpenTemplateSockets() {
    for (uint8_t i = 0; i < SLOT_COUNT; ++i) {
        const CMedia* media = LocalSdp->FindMedia(kSlotKinds[i]);
        if (!media || media->Port == 0 || Slots[i].Socket) continue;
        if (GetVerbosity() > 2)
            Log(DiagId, "SetRtpSocket for " + std::string(kSlotNames[i]) + " media ....");
        if (!SetRtpSocket(static_cast<TSlot>(i)) && i == SLOT_AUDIO) {
            // An offer of port 0 would set up a call nobody can hear.
            SetLastError("no RTP socket could be bound on " + MediaAddress + " for audio");
            Log(DiagId, "Call failed -> " + GetLastError());
            return false;
        }
    }
    return true;
}

void CSipInviteSession::CloseSlotSocket(TSlot slot, bool releasePort) {
    CUDPSocket* socket = nullptr;
    uint16_t port = 0;
    bool locked = false;
    std::array<std::string, 2> sources;
    {
        // The slot is emptied under MediaLock first, so the send path, which checks the socket
        // under the same lock, stops using it before it is stopped and handed back to the factory
        // outside the lock.
        std::lock_guard guard(MediaLock);
        TMediaSlot& entry = Slots[slot];
        socket = entry.Socket;
        port = entry.LocalPort;
        locked = entry.PortLocked;
        sources = entry.LastSources;
        entry.Socket = nullptr;
        entry.LocalPort = 0;
    }
    CFactory* factory = Factory();
    if (socket) {
        socket->Stop();
        if (factory) factory->ReleaseUdpSocket(socket);
    }
    // With releasePort false, or with no port ever assigned, the port stays with the broker.
    if (!releasePort || port == 0) return;
    // A port locked by ProcessRtpVideoPacket is never returned to the broker; the two last sources
    // are logged instead.
    if (locked) {
        Log(DiagId, "Warning! " + std::string(kSlotTitles[slot]) + " rtp port release skipped -> " +
                        std::to_string(port) + " port locked");
        Log(DiagId, "Please check devices: \r\n" + sources[0] + "\r\n" + sources[1]);
        return;
    }
    CRtpPortBroker* broker = factory ? factory->GetRtpPortBroker() : nullptr;
    if (broker) broker->ReleasePort(port);
}

// Writes this side's SDP from the local template: an o= line with SessionId, SessionVersion and
// ContactHost, a c= line with ContactHost, and each media of a slot kind with that slot's local
// port. The result becomes LocalOffer and Content, the body that later INVITEs and responses
// carry.
std::string CSipInviteSession::BuildLocalSdp(int rule) {
    CSdpSession sdp;
    sdp.Decode(LocalSdp->EncodedText);
    const std::string tick = std::to_string(GetTickCount());
    // Rule 0 always takes a new version from the tick count, rule 1 keeps the current version and
    // rule 2 adds one. Under rules 0 and 1 an empty version is filled from the tick; under rule 2
    // an empty version fails to parse, so the tick is parsed instead. Example: "500" stays "500"
    // under rule 1 and becomes "501" under rule 2, and an empty version under rule 2 becomes the
    // tick plus one.
    if (rule == 0 || SessionVersion.empty()) {
        if (rule != 2 || SessionVersion.empty()) SessionVersion = tick;
    }
    if (rule == 2) {
        int64_t version = 0;
        if (!TryParseInt64(SessionVersion, version)) TryParseInt64(tick, version);
        SessionVersion = std::to_string(version + 1);
    }
    sdp.Originator = {"-",        SessionId, SessionVersion, TNetworkType::IN, TAddressType::IP4,
                      ContactHost};
    sdp.Version = "0";
    sdp.SessionName = "sip call";
    sdp.Connection = {TNetworkType::IN, TAddressType::IP4, ContactHost};
    sdp.Time = "0 0";
    for (auto& media : sdp.Media) {
        for (uint8_t i = 0; i < SLOT_COUNT; ++i) {
            if (media->Kind != kSlotKinds[i]) continue;
            // A video or image media declined in the template (port 0) stays declined. Audio
            // always takes the slot's port, which is 0 when no socket could be bound.
            if (i != SLOT_AUDIO && media->Port == 0) continue;
            media->Port = Slots[i].LocalPort;
            media->Connection = sdp.Connection;
        }
    }
    sdp.Encode();
    LocalOffer = sdp.EncodedText;
    Content = LocalOffer;
    return LocalOffer;
}

// ---------------------------------------------------------------- outgoing call

bool CSipInviteSession::SetClientConnectSessionParams(CSystemMessage* params) {
    if (!CSIPSession::SetClientConnectSessionParams(params)) return false;
    std::string sdp;
    // An outgoing call cannot start without a local SDP template.
    if (!params->GetParam("party_sdp", sdp) || sdp.empty()) {
        SetLastError("\"party_sdp\" param not set");
        return false;
    }
    LocalSdp->Decode(sdp);
    int32_t value = 0;
    // RemoteType 1 turns on the Remote-Party-ID and Session-Expires headers and the route-based
    // destination below.
    RemoteType = params->GetParamInt("remote_type", value) ? static_cast<uint8_t>(value) : 0;
    params->GetParamBoolDef("standard_refer", StandardRefer, true);
    params->GetParamDef("rpid", RemotePartyId, "");
    params->GetParamBoolDef("anounymus", Anonymous, false);
    params->GetParamDef("expires", SessionExpires, "");
    params->GetParamBoolDef("auto_answer", AutoAnswer, false);
    if (params->GetParamInt("party_type", value)) {
        // Maps party_type to an Alert-Info entry: 0 and 1 give 2 ("internal"), 2 and 5 give 3
        // ("external"), and any other value gives 1 ("default"). Without a party_type, PartyType
        // keeps its value.
        PartyType = (value == 0 || value == 1) ? 2 : (value == 2 || value == 5) ? 3 : 1;
    }
    // The order matters: the sockets bind on the address chosen first, and the SDP takes its ports
    // from the sockets just opened.
    ChooseLocalAddresses(LocalContact);
    if (!OpenTemplateSockets()) return false;
    BuildLocalSdp(0);
    ContentType = "application/sdp";
    return true;
}

bool CSipInviteSession::DoPrepareRequest(CSipMessage& message) {
    // Adds headers only to INVITEs, and only for RemoteType 1.
    if (message.Method != METHOD_INVITE) return true;
    if (RemoteType == 1) {
        if (!RemotePartyId.empty()) {
            // Example: rpid "100@pbx" gives
            // "100"<sip:100@pbx>;party=calling;screen=yes;privacy=off, or privacy=full for an
            // anonymous call.
            const std::string name = ParseSipUri("sip:" + RemotePartyId).User;
            message.SetHeader(HDR_REMOTE_PARTY_ID,
                              "\"" + name + "\"<sip:" + RemotePartyId +
                                  (Anonymous ? ">;party=calling;screen=yes;privacy=full"
                                             : ">;party=calling;screen=yes;privacy=off"));
        }
        int32_t expires = 0;
        // A non-numeric or non-positive expires adds no session timer headers; when the headers
        // are added, this side asks to be the refresher.
        if (PositiveNumber(SessionExpires, expires)) {
            message.SetHeader(HDR_SESSION_EXPIRES, SessionExpires + ";refresher=uac");
            message.SetHeader(HDR_SUPPORTED, "timer");
        }
    }
    return true;
}

bool CSipInviteSession::SetClientConnectRequestParams(CSipMessage& message) {
    CSIPSession::SetClientConnectRequestParams(message);
    message.Method = METHOD_INVITE;
    message.SetHeader(HDR_CSEQ, LocalCSeq + " INVITE");
    // These are the same three headers that DoInitProtocol looks for on the receiving side;
    // auto-answer replaces the party-type Alert-Info.
    if (AutoAnswer) {
        message.SetHeader(HDR_CALL_INFO, "answer-after=0");
        message.SetHeader(HDR_ALERT_INFO, "Auto Answer");
        message.SetHeader(HDR_ANSWER_MODE, "Auto");
    } else if (PartyType >= 1 && PartyType <= 3) {
        static constexpr const char* kAlert[] = {"", "<>;info=default", "<>;info=internal",
                                                 "<>;info=external"};
        // A PartyType of 0, or above 3, adds no Alert-Info.
        message.SetHeader(HDR_ALERT_INFO, kAlert[PartyType]);
    }
    DoPrepareRequest(message);
    return true;
}

bool CSipInviteSession::DoClientConnect(CSystemMessage* params) {
    if (!CSIPSession::DoClientConnect(params)) return false;
    // Records the current transaction's INVITE, so a later CANCEL or ACK can find it.
    return DoTransactionStarted(GetCurrentTransaction());
}

bool CSipInviteSession::DoTransactionStarted(CTransaction* transaction) {
    auto* sip = dynamic_cast<CSIPTransaction*>(transaction);
    CSipMessage* request = sip ? sip->GetRequest() : nullptr;
    if (!request || request->Method != METHOD_INVITE) return true;
    // Every INVITE sent (first, retry after a challenge, re-INVITE) is the one a CANCEL
    // or ACK must match.
    InviteTransactionId = CurrentTransactionId;
    // A private copy outlives the transaction: SendSessionAck takes From, Contact and the request
    // URI from it, and SendCancel falls back to it once the transaction is gone.
    LastInvite = request->CopyMessage();
    return true;
}

void CSipInviteSession::SetRequestDestination(CSipMessage& message) {
    if (RemoteType != 1) {
        CSIPSession::SetRequestDestination(message);
        return;
    }
    // For RemoteType 1, requests go to the host of the first route entry, or of the remote contact
    // when there is no route set. When that URI has no port, 5060 is used.
    const std::string first = RouteSet.substr(0, RouteSet.find(','));
    const TSipUri uri = ParseSipUri(first.empty() ? ExtractUri(RemoteContact) : ExtractUri(first));
    message.RemoteAddress = uri.Host;
    int32_t port = 5060;
    if (!uri.Port.empty()) TryParseInt32(uri.Port, port);
    message.RemotePort = port;
}

std::string CSipInviteSession::DialogRequestUri() const {
    const std::string first = RouteSet.substr(0, RouteSet.find(','));
    // A first route without "lr" marks a strict router, whose URI becomes the request URI;
    // otherwise, and when there are no routes, the remote contact is the target. The test is a
    // plain substring search over the whole entry.
    if (!first.empty() && first.find("lr") == std::string::npos) return ExtractUri(first);
    return ExtractUri(RemoteContact);
}

void CSipInviteSession::SetConnectRequestUri(TSipUri& uri) {
    CSIPSession::SetConnectRequestUri(uri);
    // The called user comes from RemoteUri, with "sip:" added when missing. An empty user or
    // SIP_URI_NO_USER leaves the base class's user in place.
    const TSipUri called =
        ParseSipUri(RemoteUri.starts_with("sip:") ? RemoteUri : "sip:" + RemoteUri);
    if (!called.User.empty() && called.User != SIP_URI_NO_USER) uri.User = called.User;
}

void CSipInviteSession::SetDialogRequestUri(TSipUri& uri) {
    // Falls back to the base class only when neither a strict route nor a remote contact gives a
    // target.
    const std::string target = DialogRequestUri();
    if (target.empty()) {
        CSIPSession::SetDialogRequestUri(uri);
        return;
    }
    uri = ParseSipUri(target.starts_with("sip:") ? target : "sip:" + target);
}

// Sends a message directly through the process's SIP transport, without any transaction;
// SendSessionAck uses it for ACKs. On failure, the transport's error becomes the last error.
bool CSipInviteSession::SendThroughTransport(CSipMessage& message, const std::string& what) {
    CFactory* factory = Factory();
    IMessageTransport* transport =
        factory ? factory->GetMessageTransport(SIP_PROTOCOL_ID) : nullptr;
    if (!transport) {
        Log(DiagId, "SIP transport not set");
        SetLastError("SIP transport not set");
        return false;
    }
    message.Direction = DIRECTION_OUTGOING;
    message.EventType = GetEventType();
    message.Owner = Owner;
    message.Encode();
    if (transport->SendProtocolMessage(DiagId, &message)) return true;
    SetLastError(transport->GetTransportError());
    Log(DiagId, what + " -> sending protocol message failed -> " + GetLastError());
    return false;
}

bool CSipInviteSession::SendSessionAck(CSipMessage& response) {
    try {
        // An ACK needs the INVITE's From and Contact, so none can be sent before an INVITE went
        // out.
        if (!LastInvite) {
            SetLastError("INVITE not set");
            return false;
        }
        CSipMessage ack;
        ack.MessageType = SIP_ACK;
        ack.Method = METHOD_ACK;
        SetRequestDestination(ack);
        const std::string target = DialogRequestUri();
        ack.RequestUri = target.empty()
                             ? LastInvite->RequestUri
                             : ParseSipUri(target.starts_with("sip:") ? target : "sip:" + target);
        CFactory* factory = Factory();
        // The Via copies the session's own, but forces UDP and gets a new branch, since the ACK to
        // a 2xx is a transaction of its own.
        TViaHeader via = Via;
        via.Transport = TRANSPORT_UDP;
        ack.SetHeader(HDR_VIA,
                      BuildVia(via) + ";branch=" + (factory ? factory->NewBranch() : "z9hG4bK0"));
        ack.SetHeader(HDR_CALL_ID, response.GetHeader(HDR_CALL_ID));
        ack.SetHeader(HDR_FROM, LastInvite->GetHeader(HDR_FROM));
        // To comes from the response, so the ACK carries the peer's tag. The CSeq keeps the
        // response's number with the method ACK.
        ack.SetHeader(HDR_TO, response.GetHeader(HDR_TO));
        ack.SetHeader(HDR_CONTACT, LastInvite->GetHeader(HDR_CONTACT));
        ack.SetHeader(HDR_ROUTE, BuildRouteHeader());
        ack.SetHeader(HDR_CSEQ, ParseCSeq(response.GetHeader(HDR_CSEQ)).Number + " ACK");
        ack.SetHeader(HDR_MAX_FORWARDS, "70");
        ack.SetHeader(HDR_CONTENT_LENGTH, "0");
        if (!SendThroughTransport(ack, "ACK")) {
            Log(DiagId, "ACK sending failed -> " + GetLastError());
            return false;
        }
        // Remembering the acknowledged CSeq lets ProcessSuccessResponse answer a retransmitted 200
        // of the connected call with another ACK and nothing else.
        AckedCSeq = ParseCSeq(response.GetHeader(HDR_CSEQ)).Number;
        return true;
    } catch (...) {
        Log(DiagId, "exception on ACK sending");
        return false;
    }
}

// Sends an in-dialog INVITE with the current Content as its body, for session refresh and
// re-INVITE. DoTransactionStarted then makes it the INVITE that ACK and CANCEL refer to.
bool CSipInviteSession::SendInvite() {
    try {
        CSipMessage message;
        SetDialogRequestParams(message);
        message.Method = METHOD_INVITE;
        message.SetHeader(HDR_CSEQ, LocalCSeq + " INVITE");
        message.Body = Content;
        message.SetHeader(HDR_CONTENT_TYPE, ContentType);
        message.SetHeader(HDR_CONTENT_LENGTH, std::to_string(Content.size()));
        DoPrepareRequest(message);
        message.Direction = DIRECTION_OUTGOING;
        message.EventType = GetEventType();
        message.Owner = Owner;
        CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, &message);
        if (!transaction) return false;
        transaction->Start();
        return DoTransactionStarted(transaction);
    } catch (...) {
        Log(DiagId, "Exception on SendInvite");
        return false;
    }
}

bool CSipInviteSession::DoClientRefresh() {
    // A session refresh resends the current Content, with its o= version unchanged, in a new
    // INVITE.
    return SendInvite();
}

// ---------------------------------------------------------------- responses

bool CSipInviteSession::ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) {
    switch (response.Method) {
        case METHOD_INVITE:
            return DispatchResponseClass(response);
        case METHOD_CANCEL: {
            const uint8_t kind = response.GetResponseClass();
            if (kind == STATUS_CLIENT_ERROR || kind == STATUS_SERVER_ERROR ||
                kind == STATUS_GLOBAL_FAILURE) {
                // The call was answered meanwhile.
                RemoteTag = ExtractTag(response.GetHeader(HDR_TO));
                SendBye();
            }
            return true;
        }
        case METHOD_BYE:
            return DispatchResponseClass(response);
        case METHOD_NOTIFY:
            // A 2xx to our NOTIFY starts a standard transfer. A non-standard referrer was already
            // transferred when its REFER came in.
            if (response.GetResponseClass() == STATUS_SUCCESS && StandardRefer &&
                !TransferTarget.empty())
                StartTransfer();
            return true;
        default:
            return true;
    }
}

bool CSipInviteSession::ProcessProgressResponse(CSipMessage& response) {
    if (response.Method != METHOD_INVITE) return true;
    // A provisional answer to our own re-INVITE moves it to status 4, and processing stops there.
    if (OwnReInvitePending()) {
        SetReInviteStatus(4);
        return true;
    }
    ProvisionalReceived = true;
    // A hang-up before any provisional response was only queued by DoClose. The first 1xx lets the
    // CANCEL go out, and the response is not processed further.
    if (CancelPending) {
        CancelPending = false;
        Log(DiagId,
            "Provisional response received on cancel pending -> Cancel request sending ...");
        return SendCancel();
    }
    // A provisional body (early media) sets the remote address and port before the call is
    // answered.
    if (!response.Body.empty()) ApplyRemoteSdp(response.Body);
    return CSIPSession::ProcessProgressResponse(response);
}

bool CSipInviteSession::ProcessSuccessResponse(CSipMessage& response) {
    if (response.Method != METHOD_INVITE) return CSIPSession::ProcessSuccessResponse(response);
    const std::string cseq = ParseCSeq(response.GetHeader(HDR_CSEQ)).Number;
    // Our re-INVITE succeeded: the new remote SDP is applied and acknowledged, then a queued
    // re-INVITE goes out. Only when none was queued does the owner get the result (code 1, with
    // the remote SDP).
    if (OwnReInvitePending()) {
        SetReInviteStatus(0);
        ApplyRemoteSdp(response.Body);
        SendSessionAck(response);
        if (!SendQueuedReInvite(
                "200 Ok received while there is Reinvite request pending -> reinviting ...")) {
            CSystemMessage params;
            params.SetParam("sdp", RemoteSdp->EncodedText);
            RaiseInviteEvent(OnReInviteResult, 1, &params);
        }
        return true;
    }
    if (CancelPending || Status == SS_CLIENT_DISCONNECTING) {
        // Our hang-up crossed the answer: acknowledge it, then end the call.
        CancelPending = false;
        TakeDialogValues(response);
        SendSessionAck(response);
        // ByeSent, checked here and again in SendBye, keeps a second crossing 200 from sending
        // another BYE.
        if (!ByeSent) SendBye();
        return true;
    }
    // A 200 whose CSeq was already acknowledged is a retransmission, so it only gets another ACK.
    if (Status == SS_CLIENT_CONNECTED && cseq == AckedCSeq) return SendSessionAck(response);
    // The remote SDP is applied before the base class processes the 200, so the slots already hold
    // the peer's media address.
    ApplyRemoteSdp(response.Body);
    CSIPSession::ProcessSuccessResponse(response);
    return SendSessionAck(response);
}

bool CSipInviteSession::ProcessUnassignedResponse(CMessage& message) {
    auto* response = dynamic_cast<CSipMessage*>(&message);
    // Only responses to INVITE are handled here.
    if (!response || response->Method != METHOD_INVITE) return false;
    // A retransmitted 2xx (or a late 487) after its transaction ended.
    if (response->GetResponseClass() == STATUS_SUCCESS || response->StatusCode == "487")
        return SendSessionAck(*response);
    return false;
}

bool CSipInviteSession::ProcessClientErrorResponse(CSipMessage& response) {
    // Outside our own pending re-INVITE, the base class handles the failure. Inside it, the
    // re-INVITE ends (status 0) and the call goes on: a queued re-INVITE is sent next, or else the
    // owner gets result code 5.
    if (response.Method != METHOD_INVITE || !OwnReInvitePending())
        return CSIPSession::ProcessClientErrorResponse(response);
    Log(DiagId,
        "ProcessClientErrorResponse on reinvite status: " + SessionStatusText(ReInviteStatus));
    SetReInviteStatus(0);
    if (!SendQueuedReInvite(
            "4xx response received while there is Reinvite request pending -> reinviting ..."))
        RaiseInviteEvent(OnReInviteResult, 5, nullptr);
    return true;
}

bool CSipInviteSession::ProcessServerErrorResponse(CSipMessage& response) {
    // A 5xx to our re-INVITE is handled like a 4xx: the re-INVITE ends and the call stays up.
    if (response.Method != METHOD_INVITE || !OwnReInvitePending())
        return CSIPSession::ProcessServerErrorResponse(response);
    Log(DiagId,
        "ProcessServerErrorResponse on reinvite status: " + SessionStatusText(ReInviteStatus));
    SetReInviteStatus(0);
    if (!SendQueuedReInvite(
            "5xx response received while there is Reinvite request pending -> reinviting ..."))
        RaiseInviteEvent(OnReInviteResult, 5, nullptr);
    return true;
}

bool CSipInviteSession::ProcessGlobalFailureResponse(CSipMessage& response) {
    // A 6xx to our re-INVITE gets the same handling as a 4xx.
    if (response.Method != METHOD_INVITE || !OwnReInvitePending())
        return CSIPSession::ProcessGlobalFailureResponse(response);
    Log(DiagId,
        "ProcessGlobalFailureResponse on reinvite status: " + SessionStatusText(ReInviteStatus));
    SetReInviteStatus(0);
    if (!SendQueuedReInvite(
            "6xx response received while there is Reinvite request pending -> reinviting ..."))
        RaiseInviteEvent(OnReInviteResult, 5, nullptr);
    return true;
}

bool CSipInviteSession::ProcessRedirectResponse(CSipMessage& response) {
    // A redirect answering our re-INVITE ends it silently: no event is raised and no queued
    // re-INVITE is sent.
    if (response.Method == METHOD_INVITE && OwnReInvitePending()) {
        SetReInviteStatus(0);
        return true;
    }
    return CSIPSession::ProcessRedirectResponse(response);
}

// ---------------------------------------------------------------- incoming call

bool CSipInviteSession::DoServerProgress(CSystemMessage* params) {
    // The dialog gets one local tag, which later responses and the answer to a CANCEL reuse.
    if (LocalTag.empty()) {
        CFactory* factory = Factory();
        LocalTag = factory ? factory->NewTag() : "0";
    }
    std::string code, sdp;
    if (params) {
        params->GetParamDef("progress_code", code, "");
        params->GetParam("agent", Agent);
        std::string contact;
        // A leading "@" is stripped from the contact parameter.
        if (params->GetParam("contact", contact) && !contact.empty())
            LocalContact = contact.front() == '@' ? contact.substr(1) : contact;
        params->GetParamDef("party_sdp", sdp, "");
    }
    if (!sdp.empty()) {
        LocalSdp->Decode(sdp);
        // Addresses are chosen and sockets opened only when the call is not yet in progress or no
        // offer has been written; otherwise the SDP is rewritten with the sockets already open.
        if (Status != SS_SERVER_CONNECT_PROGRESS || LocalOffer.empty()) {
            ChooseLocalAddresses(LocalContact);
            if (!OpenTemplateSockets()) return false;
        }
        // Rule 0 gives every progress response with SDP a new o= version.
        BuildLocalSdp(0);
    }
    CSIPTransaction* transaction = InviteTransaction();
    if (!transaction) {
        SetLastError("Current transaction not found");
        return false;
    }
    // A ringing response carries no body: the offer goes with the 200.
    const std::string content = Content;
    // A given code (for example 183) is sent with the SDP as its body; either way, Content is
    // restored afterwards.
    if (code.empty()) Content.clear();
    const bool sent = code.empty() ? SendResponse("180", "Ringing", transaction)
                                   : SendResponse(code, "Progress", transaction);
    Content = content;
    return sent;
}

bool CSipInviteSession::DoServerAccept(CSystemMessage* params) {
    std::string contact, sdp;
    if (params) params->GetParam("agent", Agent);
    if (params && params->GetParam("contact", contact) && !contact.empty()) {
        params->GetParamDef("party_sdp", sdp, "");
        params->GetParamBoolDef("standard_refer", StandardRefer, true);
        if (sdp.empty()) {
            // Nothing to answer with (no common codec): the offer is refused.
            SetLastError(kNoCommonCodec);
            if (CSIPTransaction* transaction = InviteTransaction())
                SendResponse(std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Code),
                             std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Reason), transaction);
            return false;
        }
        LocalSdp->Decode(sdp);
        // When the accepting contact names another host, every socket is closed, its port released
        // and the addresses chosen anew, so the sockets opened next bind on the new media address.
        const std::string host = ParseSipUri("sip:" + ExtractUri(contact)).Host;
        if (host != ContactHost) {
            for (uint8_t i = 0; i < SLOT_COUNT; ++i)
                CloseSlotSocket(static_cast<TSlot>(i), true);
            LocalContact = contact.front() == '@' ? contact.substr(1) : contact;
            ChooseLocalAddresses(LocalContact);
        }
        if (!OpenTemplateSockets()) {
            if (CSIPTransaction* transaction = InviteTransaction())
                SendResponse("500", "Server Internal Error", transaction);
            return false;
        }
        // Rule 1 keeps the version of an offer already sent with a progress response; without one,
        // rule 0 takes a new version.
        BuildLocalSdp(LocalOffer.empty() ? 0 : 1);
    }
    if (!CSIPSession::DoServerAccept(params)) return false;
    // Until the ACK arrives, a hang-up is held as ByePending and re-INVITEs are queued.
    WaitingForAck = true;
    int32_t expires = 0;
    // A declared session timer gives the connected state 120% of the interval: 1800 seconds gives
    // 2,160,000 ms.
    if (TimerSupported && PositiveNumber(SessionExpires, expires))
        StatusTimeouts[SS_SERVER_CONNECTED] = static_cast<int32_t>(expires * 1200);
    return true;
}

bool CSipInviteSession::ProcessAckMessage(CMessage&, CTransaction*) {
    try {
        // The ACK ends the wait. A hang-up requested meanwhile is sent now and takes precedence
        // over a queued re-INVITE.
        WaitingForAck = false;
        if (ByePending) {
            ByePending = false;
            Log(DiagId, "ACK message received on bye request pending -> BYE sending ...");
            return SendBye();
        }
        SendQueuedReInvite(
            "ACK message received on ReInvite request pending -> REINVITE sending ...");
        return true;
    } catch (...) {
        Log(DiagId, "Exception on ProcessAckMessage");
        return false;
    }
}

bool CSipInviteSession::DoServerCanceled() {
    CSIPTransaction* transaction = InviteTransaction();
    // Without the INVITE transaction there is nothing left to answer; true is returned either way.
    if (!transaction) return true;
    try {
        if (!SendResponse("487", "Request Terminated", transaction))
            Log(DiagId, "invite_transaction.SendResponse failed -> " + GetLastError());
    } catch (...) {
        Log(DiagId, "Exception on invite_transaction.SendResponse");
    }
    return true;
}

bool CSipInviteSession::DoServerDisconnected() {
    // Answers the peer's BYE through the current transaction.
    std::lock_guard guard(MediaLock);
    CSIPTransaction* transaction = CurrentSipTransaction();
    if (!transaction) {
        Log(DiagId, "transaction not found");
        return true;
    }
    SendResponse(std::string(RESPONSE_DISCONNECT_OK.Code),
                 std::string(RESPONSE_DISCONNECT_OK.Reason), transaction);
    return true;
}

// ---------------------------------------------------------------- in-dialog requests

bool CSipInviteSession::IsDialogRequest(CMessage& message) {
    auto* sip = dynamic_cast<CSipMessage*>(&message);
    return sip && (sip->Method == METHOD_INVITE || sip->Method == METHOD_BYE);
}

bool CSipInviteSession::ProcessIncomingRequest(CMessage& message, CTransaction* transaction) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    auto* sip = dynamic_cast<CSIPTransaction*>(transaction);
    if (!request || !sip) return false;
    switch (request->Method) {
        case METHOD_INVITE:
            // An INVITE on a connected call is a re-INVITE; in any other status it is handled as a
            // new call.
            if (Status == SS_CLIENT_CONNECTED || Status == SS_SERVER_CONNECTED)
                return ProcessReInvite(*request, sip);
            return ProcessConnectRequest(*request, sip);
        case METHOD_CANCEL:
            return ProcessCancelRequest(*request, sip);
        case METHOD_BYE:
            // The BYE's headers update the session before the remote disconnect is reported.
            SetSessionParamsFromRequest(*request);
            return DoRemoteDisconnect();
        case METHOD_INFO:
            // INFO gets 200 and NOTIFY gets 202; neither body is read.
            return SendResponse("200", "OK", sip);
        case METHOD_NOTIFY:
            return SendResponse("202", "OK", sip);
        case METHOD_REFER:
            return ProcessReferRequest(*request, sip);
        default:
            Log(DiagId, "This class instance cannot process " +
                            std::string(MethodName(request->Method)) + " request");
            return SendResponse("405", "Method Not Allowed", sip);
    }
}

bool CSipInviteSession::ProcessCancelRequest(CSipMessage& request, CSIPTransaction* transaction) {
    // The 200 to the CANCEL is built from the request's own headers rather than through
    // SendResponse. Its To gets the dialog's local tag when it has none yet.
    CSipMessage response;
    response.MessageType = SIP_RESPONSE;
    response.Method = METHOD_CANCEL;
    response.RemoteAddress = request.RemoteAddress;
    response.RemotePort = request.RemotePort;
    response.StatusCode = "200";
    response.ReasonPhrase = "OK";
    response.SetHeader(HDR_CALL_ID, CallId);
    response.SetHeader(HDR_FROM, request.GetHeader(HDR_FROM));
    const std::string to = request.GetHeader(HDR_TO);
    response.SetHeader(HDR_TO,
                       LocalTag.empty() || !ExtractTag(to).empty() ? to : to + ";tag=" + LocalTag);
    response.SetHeader(HDR_CSEQ, request.GetHeader(HDR_CSEQ));
    response.SetHeader(HDR_CONTENT_LENGTH, "0");
    if (!transaction->SendResponse(response))
        Log(DiagId, "ProcessCancelRequest _transaction.SendResponse failed -> " +
                        transaction->GetLastError());
    // Only a call still ringing, in progress or authenticated ends here. Once it is answered, the
    // CANCEL is acknowledged and has no further effect.
    if (Status != SS_SERVER_CONNECTING && Status != SS_SERVER_CONNECT_PROGRESS &&
        Status != SS_SERVER_AUTHENTICATED)
        return true;
    return EventServerDisconnected(OUTCOME_OK);
}

bool CSipInviteSession::ProcessReferRequest(CSipMessage& request, CSIPTransaction* transaction) {
    if (!OnTransfer && !OnReplaces) {
        // Accepting a transfer that nobody will carry out leaves the referrer waiting.
        Log(DiagId, "REFER declined -> no transfer handler");
        return SendResponse("603", "Decline", transaction);
    }
    if (!SendResponse(std::string(RESPONSE_ACCEPTED.Code), std::string(RESPONSE_ACCEPTED.Reason),
                      transaction))
        return false;
    // Refer-To is stored before the NOTIFY goes out, so the 2xx to that NOTIFY can start the
    // transfer in ProcessSessionResponse.
    TransferTarget = request.GetHeader(HDR_REFER_TO);
    SendReferNotify();
    if (!StandardRefer) {
        Log(DiagId,
            GetRemoteUser() + " is not standard refer handler -> Transfer/Divert starting ...");
        StartTransfer();
    }
    return true;
}

bool CSipInviteSession::SendReferNotify() {
    // Tells the referrer that the transfer is under way, with a sipfrag body of 100 Trying and a
    // subscription active for 60 seconds. Content-Length follows the body.
    CSipMessage notify;
    SetDialogRequestParams(notify);
    notify.Method = METHOD_NOTIFY;
    notify.SetHeader(HDR_CSEQ, LocalCSeq + " NOTIFY");
    notify.SetHeader(HDR_EVENT, "refer");
    notify.SetHeader(HDR_SUBSCRIPTION_STATE, "active;expires=60");
    notify.SetHeader(HDR_CONTENT_TYPE, "message/sipfrag");
    notify.Body = "SIP/2.0 100 Trying\r\n";
    notify.SetHeader(HDR_CONTENT_LENGTH, std::to_string(notify.Body.size()));
    notify.Direction = DIRECTION_OUTGOING;
    notify.EventType = GetEventType();
    notify.Owner = Owner;
    CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, false, &notify);
    if (!transaction) return false;
    transaction->Start();
    return true;
}

void CSipInviteSession::StartTransfer() {
    // A target without URI headers is a plain transfer, and OnTransfer gets it as "to". With
    // headers, only a Replaces header counts, and OnReplaces gets its call id; headers without
    // Replaces raise nothing.
    const std::string target = ExtractUri(TransferTarget);
    const size_t question = target.find('?');
    if (question == std::string::npos) {
        CSystemMessage params;
        params.SetParam("to", target);
        RaiseInviteEvent(OnTransfer, 1, &params);
        return;
    }
    // The search runs on an upper-cased copy, and the value is cut from the original at the same
    // offset, which works because upper-casing keeps every byte in place. Example:
    // ?Replaces=ab12%40host%3Bto-tag%3D9 decodes to Replaces=ab12@host;to-tag=9, which gives the
    // call id ab12@host.
    const std::string headers = Upper(DecodePercentEscapes(target.substr(question + 1)));
    const size_t at = headers.find("REPLACES=");
    if (at == std::string::npos) return;
    const std::string original = DecodePercentEscapes(target.substr(question + 1));
    std::string callId = original.substr(at + 9);
    callId = callId.substr(0, callId.find(';'));
    CSystemMessage params;
    params.SetParam("refer_call_id", callId);
    RaiseInviteEvent(OnReplaces, 1, &params);
}

// ---------------------------------------------------------------- the re-INVITE machine

void CSipInviteSession::SetReInviteStatus(uint8_t status) {
    // Every status change restarts the countdown from the table filled in DoInitProtocol; a status
    // outside the table gets -1, which means no timeout.
    const uint8_t old = ReInviteStatus;
    ReInviteStatus = status;
    ReInviteTimeout = status < SS_COUNT ? ReInviteTimeouts[status] : -1;
    if (GetVerbosity() > 3 && old != status)
        Log(DiagId, "re-invite status change from: " + SessionStatusText(old) +
                        " to: " + SessionStatusText(status) + " - re-invite status timeout: " +
                        std::to_string(ReInviteTimeout) + " msec");
}

bool CSipInviteSession::ProcessReInvite(CSipMessage& request, CSIPTransaction* transaction) {
    // Only one re-INVITE may run at a time, in either direction. A peer's re-INVITE during ours,
    // or during another of its own, gets 491.
    if (ReInviteStatus != 0) {
        Log(DiagId,
            "Reinvite request received while one reinvite transaction is already running -> "
            "request rejecting ...");
        return SendResponse("491", "Request pending", transaction);
    }
    // A re-INVITE refreshes the remote target only. The route set is the one the dialog
    // was set up with: a proxy record-routes the first INVITE alone, and a BYE sent
    // without its Route would be refused.
    const std::string routeSet = RouteSet;
    SetSessionParamsFromRequest(request);
    RouteSet = routeSet;
    // The remote target is refreshed only when the re-INVITE has a Contact.
    RemoteContact =
        request.GetHeader(HDR_CONTACT).empty() ? RemoteContact : request.GetHeader(HDR_CONTACT);
    // Later answers to this re-INVITE (200, 488, 500) go through its transaction.
    InviteTransactionId = CurrentTransactionId;
    CSdpSession offer;
    offer.Decode(request.Body);
    // Only a call this side answered takes a new session timer from the re-INVITE. Its connected
    // state then lasts the full interval: 1800 seconds gives 1,800,000 ms.
    if (Status == SS_SERVER_CONNECTED && DeclaresTimer(request)) {
        std::string expires = Trim(request.GetHeader(HDR_SESSION_EXPIRES));
        expires = expires.substr(0, expires.find(';'));
        int32_t seconds = 0;
        if (PositiveNumber(expires, seconds)) {
            SessionExpires = expires;
            SetStatusTimeout(SS_SERVER_CONNECTED, seconds * 1000);
        }
    }
    // An unchanged o= version means the media did not change: the re-INVITE is answered 200 at
    // once, and the re-INVITE state stays 0.
    if (offer.Originator.SessionVersion == RemoteSessionVersion) {
        Log(DiagId, "Keep alive invite request received - session version not changed (" +
                        RemoteSessionVersion + ")");
        return SendResponse("200", "OK", transaction);
    }
    // A switch to fax: the peer offers image and no audio while only the audio socket exists. The
    // audio port is released and an image socket is opened.
    const bool toImage = Slots[SLOT_AUDIO].Socket && offer.FindMedia(TMediaKind::Image) &&
                         !offer.FindMedia(TMediaKind::Audio) && !Slots[SLOT_IMAGE].Socket;
    if (toImage) {
        if (GetVerbosity() > 2)
            Log(DiagId, "Reinvite IN -> RTP socket reassigned audio -> image\\fax");
        CloseSlotSocket(SLOT_AUDIO, true);
        SetRtpSocket(SLOT_IMAGE);
    }
    // Status 8 hands the offer to CheckReInviteStatus on the next tick instead of answering it
    // here.
    ApplyRemoteSdp(request.Body);
    SetReInviteStatus(8);
    return true;
}

void CSipInviteSession::CheckReInviteTimeout(uint32_t elapsed) {
    try {
        // The countdown drops by the elapsed milliseconds: with 5000 ms and ticks of 1000 ms, it
        // fires on the fifth tick. A countdown of 0 or below is idle.
        if (ReInviteTimeout <= 0) return;
        ReInviteTimeout -= static_cast<int32_t>(elapsed);
        if (ReInviteTimeout > 0) return;
        if (GetVerbosity() > 3)
            Log(DiagId, "timeout on reinvite status: " + SessionStatusText(ReInviteStatus));
        // Our own re-INVITE got no final answer in time: it ends and the owner gets result code 4.
        if (OwnReInvitePending()) {
            SetReInviteStatus(0);
            RaiseInviteEvent(OnReInviteResult, 4, nullptr);
            return;
        }
        if (ReInviteStatus == 8 || ReInviteStatus == 12) {
            // Nobody answered the peer's re-INVITE: answer it, so that it and every later
            // one do not hang.
            Log(DiagId, "timeout on reinvite status: " + SessionStatusText(ReInviteStatus) +
                            " -> 500 sent");
            if (CSIPTransaction* transaction = InviteTransaction())
                SendResponse("500", "Server Internal Error", transaction, kRetryAfterSeconds);
            SetReInviteStatus(0);
        }
    } catch (...) {
        Log(DiagId, "system exception on CheckReInviteTimeout");
    }
}

void CSipInviteSession::CheckReInviteStatus() {
    try {
        // Runs once for each peer re-INVITE: status 8 becomes 12 before the event is raised, so
        // the next tick does not raise it again and an AcceptReInvite called from inside the
        // handler finds a valid status.
        if (ReInviteStatus != 8) return;
        CSIPTransaction* transaction = InviteTransaction();
        // With no media-change handler nobody can answer, so the offer is refused with 488 at
        // once.
        if (!OnMediaChange) {
            if (transaction)
                SendResponse(std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Code),
                             std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Reason), transaction);
            SetReInviteStatus(0);
            return;
        }
        // 100 Trying holds the peer while the owner builds an answer; if no answer comes,
        // CheckReInviteTimeout sends 500.
        if (transaction) SendResponse("100", "Trying", transaction);
        SetReInviteStatus(12);
        CSystemMessage params;
        params.SetParam("sdp", RemoteSdp->EncodedText);
        RaiseInviteEvent(OnMediaChange, 1, &params);
    } catch (...) {
        Log(DiagId, "system exception on CheckReInviteStatus");
    }
}

bool CSipInviteSession::CheckTransactions(uint32_t elapsed) {
    // The base transactions are checked first, then the re-INVITE countdown, then a newly received
    // re-INVITE; the base class's result is returned.
    const bool result = CSIPSession::CheckTransactions(elapsed);
    CheckReInviteTimeout(elapsed);
    CheckReInviteStatus();
    return result;
}

bool CSipInviteSession::AcceptReInvite(CSystemMessage* params) {
    try {
        // Valid only while a peer's re-INVITE is waiting for an answer (status 8 or 12).
        if (ReInviteStatus != 8 && ReInviteStatus != 12) {
            SetLastError("Invalid ReInvite Status (" + SessionStatusText(ReInviteStatus) + ")");
            Log(DiagId, GetLastError());
            return false;
        }
        CSIPTransaction* transaction = InviteTransaction();
        std::string sdp;
        if (params) params->GetParamDef("party_sdp", sdp, "");
        if (sdp.empty()) {
            // No answer could be built (no common codec): refuse this offer only.
            if (transaction)
                SendResponse(std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Code),
                             std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Reason), transaction);
            SetReInviteStatus(0);
            SetLastError(kNoCommonCodec);
            return false;
        }
        LocalSdp->Decode(sdp);
        if (!IsPrivateAddress(MediaAddress) && MediaAddress.empty())
            ChooseLocalAddresses(LocalContact);
        // Sockets are opened for media that the new answer adds; a failure here does not stop the
        // 200.
        OpenTemplateSockets();
        BuildLocalSdp(2);
        const bool sent = transaction && SendResponse("200", "OK", transaction);
        SetReInviteStatus(0);
        // The 200 must be acknowledged, so our own re-INVITE and BYE wait until the ACK arrives.
        if (sent) WaitingForAck = true;
        return sent;
    } catch (...) {
        SetLastError("Exception on AcceptReInvite");
        return false;
    }
}

bool CSipInviteSession::SendQueuedReInvite(const std::string& eventText) {
    // The queued request is moved out before sending, so SendReInvite can queue a new one. False
    // means nothing was queued, and callers then report the result themselves.
    if (!QueuedReInvite) return false;
    std::unique_ptr<CSystemMessage> queued = std::move(QueuedReInvite);
    Log(DiagId, eventText);
    return SendReInvite(queued.get());
}

bool CSipInviteSession::SendReInvite(CSystemMessage* params) {
    try {
        // Only a connected call can be re-INVITEd.
        if (Status != SS_CLIENT_CONNECTED && Status != SS_SERVER_CONNECTED) {
            SetLastError("invalid session status: (" + GetStatusText() + ")");
            return false;
        }
        if (ByePending) {
            SetLastError("BYE message pending");
            return false;
        }
        std::string sdp;
        if (!params || !params->GetParam("party_sdp", sdp) || sdp.empty()) {
            SetLastError("\"party_sdp\" param not found");
            return false;
        }
        std::string identity;
        // Identity and From take effect at once, even when the re-INVITE itself is queued.
        if (params->GetParam("identity", identity)) Identity = FormatIdentity(identity);
        std::string from;
        if (params->GetParam("from", from) && !from.empty())
            LocalUri = from.front() == '@' ? from.substr(1) : from;
        // While an ACK is awaited or a re-INVITE runs, only the SDP is queued. A later request
        // overwrites an earlier queued one, so only the newest is sent.
        if (WaitingForAck || ReInviteStatus != 0) {
            QueuedReInvite = std::make_unique<CSystemMessage>();
            QueuedReInvite->SetParam("party_sdp", sdp);
            Log(DiagId, WaitingForAck
                            ? "ReInvite on ack waiting status -> request successfully queued"
                            : "ReInvite on reinvite transaction already running -> request "
                              "successfully queued");
            return true;
        }
        LocalSdp->Decode(sdp);
        // The same switch to fax as for an incoming re-INVITE: the audio port is released and an
        // image socket is opened.
        const bool toImage = Slots[SLOT_AUDIO].Socket && LocalSdp->FindMedia(TMediaKind::Image) &&
                             !LocalSdp->FindMedia(TMediaKind::Audio) && !Slots[SLOT_IMAGE].Socket;
        if (toImage) {
            Log(DiagId, "Reinvite OUT -> RTP socket reassigned audio -> image\\fax");
            CloseSlotSocket(SLOT_AUDIO, true);
            SetRtpSocket(SLOT_IMAGE);
        } else {
            // Otherwise, audio or video that the new SDP drops loses its socket and port, and
            // media it adds get one.
            for (TSlot slot : {SLOT_AUDIO, SLOT_VIDEO})
                if (!LocalSdp->FindMedia(kSlotKinds[slot])) CloseSlotSocket(slot, true);
            OpenTemplateSockets();
        }
        // Rule 2 raises the o= version by one so the peer sees a change, unlike a session refresh,
        // which keeps the version.
        BuildLocalSdp(2);
        if (!SendInvite()) return false;
        // Status 3 marks our re-INVITE as pending until a final answer, a timeout or a transaction
        // error ends it.
        SetReInviteStatus(3);
        return true;
    } catch (...) {
        SetLastError("Exception on SendReInvite");
        return false;
    }
}

bool CSipInviteSession::DoProcessTransactionError(CTransaction* transaction) {
    auto* sip = dynamic_cast<CSIPTransaction*>(transaction);
    CSipMessage* request = sip ? sip->GetRequest() : nullptr;
    const bool invite = request && request->Method == METHOD_INVITE;
    // An answered incoming call whose ACK never came ends with the timeout outcome.
    if (invite && Status == SS_SERVER_CONNECTED && transaction->IsServer() && WaitingForAck)
        return EventServerDisconnected(OUTCOME_TIMEOUT);
    // A transaction-level failure of our own re-INVITE ends it like a timeout, with result code 4,
    // and keeps the call.
    if (invite && !transaction->IsServer() && OwnReInvitePending()) {
        SetReInviteStatus(0);
        RaiseInviteEvent(OnReInviteResult, 4, nullptr);
        return true;
    }
    return CSIPSession::DoProcessTransactionError(transaction);
}

// ---------------------------------------------------------------- endings

bool CSipInviteSession::DoClose() {
    // A CANCEL may only follow a provisional response. Until one arrives the hang-up is queued,
    // and ProcessProgressResponse or a crossing 200 completes it.
    if (!ProvisionalReceived) {
        Log(DiagId, "Cancel message queued -> 1xx response not yet received");
        CancelPending = true;
        return true;
    }
    return SendCancel();
}

bool CSipInviteSession::SendCancel() {
    CSIPTransaction* invite = InviteTransaction();
    // The live transaction's request is preferred; LastInvite covers a transaction that is already
    // gone.
    CSipMessage* request = invite ? invite->GetRequest() : LastInvite.get();
    if (!request) {
        SetLastError("INVITE not found");
        return false;
    }
    CSipMessage cancel;
    cancel.MessageType = SIP_REQUEST;
    cancel.Method = METHOD_CANCEL;
    cancel.RemoteAddress = request->RemoteAddress;
    cancel.RemotePort = request->RemotePort;
    cancel.RequestUri = request->RequestUri;
    // The CANCEL must name the INVITE actually sent: its branch and CSeq number.
    cancel.SetHeader(HDR_VIA, request->GetHeader(HDR_VIA));
    cancel.SetHeader(HDR_CALL_ID, request->GetHeader(HDR_CALL_ID));
    cancel.SetHeader(HDR_FROM, request->GetHeader(HDR_FROM));
    cancel.SetHeader(HDR_TO, request->GetHeader(HDR_TO));
    cancel.SetHeader(HDR_CSEQ, ParseCSeq(request->GetHeader(HDR_CSEQ)).Number + " CANCEL");
    cancel.SetHeader(HDR_MAX_FORWARDS, "70");
    cancel.SetHeader(HDR_REASON, "Q.850; cause=16; text=\"Terminated\"");
    // A route set of "*", or no route set, adds no Route header.
    if (!RouteSet.empty() && RouteSet != "*") cancel.SetHeader(HDR_ROUTE, BuildRouteHeader());
    cancel.SetHeader(HDR_CONTENT_LENGTH, "0");
    cancel.Direction = DIRECTION_OUTGOING;
    cancel.EventType = GetEventType();
    cancel.Owner = Owner;
    Log(DiagId, "DoClose -> termination_reason: 0");
    CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, false, &cancel);
    if (!transaction) return false;
    transaction->Start();
    return true;
}

bool CSipInviteSession::DoClientDisconnect() {
    // A hang-up drops any queued re-INVITE. While an ACK is awaited, the BYE is deferred to
    // ProcessAckMessage.
    QueuedReInvite.reset();
    if (WaitingForAck) {
        ByePending = true;
        return true;
    }
    return SendBye();
}

bool CSipInviteSession::SendBye() {
    // ByeSent turns a second hang-up into a no-op that reports success. It stays false when the
    // base class fails to send, so a later call can try again.
    if (ByeSent) return true;
    std::lock_guard guard(MediaLock);
    ByeSent = CSIPSession::DoClientDisconnect();
    return ByeSent;
}

void CSipInviteSession::OnTerminate() {
    // The statistics snapshot is logged before the sockets close and release their ports.
    const TRtpReceiveStatistics statistics = GetReceiveStatistics();
    Log(DiagId, "Audio quality report on terminate ... Lost events: " +
                    std::to_string(statistics.LostPackets) +
                    "\r\nJitter events: " + std::to_string(statistics.JitterEvents));
    // Nothing should reach the sockets' owner once the call has ended.
    for (uint8_t i = 0; i < SLOT_COUNT; ++i)
        CloseSlotSocket(static_cast<TSlot>(i), true);
}

bool CSipInviteSession::DoFreeProtocol() {
    try {
        // An already emptied slot has no socket and port 0, so closing it again here does nothing.
        for (uint8_t i = 0; i < SLOT_COUNT; ++i)
            CloseSlotSocket(static_cast<TSlot>(i), true);
        {
            std::lock_guard guard(MediaLock);
            LastInvite.reset();
            QueuedReInvite.reset();
            // The slots' Media pointers point into RemoteSdp, so they are cleared before the
            // session is freed.
            for (TMediaSlot& slot : Slots)
                slot.Media = nullptr;
        }
        Log(DiagId, "\"DoFreeProtocol\" -> Release RTP Port OK");
    } catch (...) {
        Log(DiagId, "Exception on \"DoFreeProtocol\" CSipInviteSession instance");
    }
    return CSIPSession::DoFreeProtocol();
}

// ---------------------------------------------------------------- DTMF and sending

bool CSipInviteSession::DoNotify(CSystemMessage* params) {
    // A notify event without a digit is accepted unless its event type is 3, which requires one.
    if (!params) return true;
    std::string digit;
    if (!params->GetParam("dtmf", digit) || digit.empty()) {
        if (params->EventType != 3) return true;
        SetLastError("param dtmf not set");
        return false;
    }
    int32_t mode = 0;
    params->GetParamIntDef("dtmf_mode", mode, 0);
    std::lock_guard guard(MediaLock);
    DtmfDigit = digit;
    DtmfMode = static_cast<uint8_t>(mode);
    if (GetVerbosity() > 2)
        Log(DiagId, "SipInviteSession.DoNotify -> DTMF: " + digit +
                        " - dtmf mode: " + std::to_string(DtmfMode));
    // Only mode 0 sends RTP telephone events; other modes only store the digit and the mode.
    if (DtmfMode != 0) return true;
    if (TelephoneEventPayload(Slots[SLOT_AUDIO].Media) < 0) {
        Log(DiagId, "SipInviteSession.DoNotify -> DTMF " + digit +
                        " not sent: the peer offered no telephone-event");
        return true;
    }
    // Counter 4 starts a five-packet event (4 down to 0); DoSendData sends one packet for each
    // outgoing audio frame.
    RtpDtmfCounter = 4;
    return true;
}

bool CSipInviteSession::IsSendableAddress(const std::string& address, int32_t port) {
    return port > 0 && port <= 65535 && IsIPv4Address(address) && address != "0.0.0.0";
}

// The caller must hold MediaLock, as DoSendData and SendDTMF do. Failures are counted per slot and
// logged at counts 0, N, 2N and so on, where N is kSendFailureLogEvery.
bool CSipInviteSession::SendSlot(TSlot slot, const uint8_t* data, uint32_t length,
                                 const char* kindText) {
    TMediaSlot& entry = Slots[slot];
    if (!IsSendableAddress(entry.RemoteAddress, entry.RemotePort)) {
        // A held call (0.0.0.0), no port, or no IPv4 address: nowhere to send.
        if (entry.SendFailures++ % kSendFailureLogEvery == 0)
            Log(DiagId, std::string(kindText) + " data not sent to " + entry.RemoteAddress + ":" +
                            std::to_string(entry.RemotePort) + " -> no valid destination");
        return false;
    }
    int32_t error = 0;
    const int32_t sent =
        entry.Socket->SendTo(entry.RemoteAddress, static_cast<uint16_t>(entry.RemotePort), error,
                             static_cast<int32_t>(length), data);
    // A short send counts as a failure.
    if (sent == static_cast<int32_t>(length)) return true;
    if (entry.SendFailures++ % kSendFailureLogEvery == 0)
        Log(DiagId, std::string(kindText) + " data sending to " + entry.RemoteAddress + ":" +
                        std::to_string(entry.RemotePort) + " failure -> " +
                        entry.Socket->GetLastError());
    return false;
}

bool CSipInviteSession::DoSendData(const uint8_t* data, const TMediaDescriptor& descriptor) {
    try {
        if (!data) return false;
        std::lock_guard guard(MediaLock);
        TSlot slot = SLOT_AUDIO;
        // Descriptor kinds 1, 2 and 6 stand for audio, video and image, the same numbers the
        // receive side puts on incoming data; any other kind is refused.
        if (descriptor.Kind == 2)
            slot = SLOT_VIDEO;
        else if (descriptor.Kind == 6)
            slot = SLOT_IMAGE;
        else if (descriptor.Kind != 1)
            return false;
        TMediaSlot& entry = Slots[slot];
        if (!entry.Socket || !entry.Media) return false;
        // PacketsSent counts every frame handed in, including audio frames replaced by DTMF and
        // sends that fail.
        ++entry.PacketsSent;
        if (slot != SLOT_AUDIO) return SendSlot(slot, data, descriptor.Length, kSlotTitles[slot]);
        // While an event is in progress, each audio frame is swallowed and an event packet goes
        // out in its place. A frame whose header does not parse is sent as audio.
        if (RtpDtmfCounter >= 0) {
            TRtpHeader header;
            if (ParseRtpHeader(data, descriptor.Length, header)) {
                uint8_t packet[kDtmfPacketLength];
                // The event packet takes the place of this audio frame in its stream.
                WriteRtpHeader(packet, 0, false, header.Sequence, header.Timestamp, header.Ssrc);
                // Only the header is kept; SendDTMF reads the sequence number, timestamp and SSRC
                // from it.
                std::copy(packet, packet + kRtpHeaderLength, DtmfFrame.begin());
                return SendDTMF();
            }
        }
        // A change of the data tag is logged once and then adopted.
        if (descriptor.Tag != LastDataTag) {
            Log(DiagId, "Warning -> transaction on data tag from \"" + std::to_string(LastDataTag) +
                            "\" to \"" + std::to_string(descriptor.Tag) + "\" - " +
                            entry.RemoteAddress + ":" + std::to_string(entry.RemotePort));
            LastDataTag = descriptor.Tag;
        }
        return SendSlot(SLOT_AUDIO, data, descriptor.Length, "Audio");
    } catch (...) {
        Log(DiagId, "Exception on \"DoSendData\"");
        return false;
    }
}

bool CSipInviteSession::SendDTMF() {
    std::lock_guard guard(MediaLock);
    // Each call sends one packet and counts down; the event is over once the counter falls below
    // 0.
    if (RtpDtmfCounter < 0) return false;
    TMediaSlot& audio = Slots[SLOT_AUDIO];
    const int32_t payload = TelephoneEventPayload(audio.Media);
    // With no audio socket or no negotiated telephone-event, the event is cancelled.
    if (!audio.Socket || payload < 0) {
        RtpDtmfCounter = -1;
        return false;
    }
    if (GetVerbosity() > 2)
        Log(DiagId, "SipInviteSession.SendDTMF \"" + DtmfDigit +
                        "\" -> rtp_dtmf_counter: " + std::to_string(RtpDtmfCounter));
    // Sequence, timestamp and SSRC follow the audio stream the events replace; every
    // packet of one event carries the timestamp of its first.
    const uint16_t sequence = ReadBigEndian16(DtmfFrame.data() + 2);
    const uint32_t ssrc = ReadBigEndian32(DtmfFrame.data() + 8);
    // The timestamp is latched on the first packet (counter 4) and reused until the event ends.
    if (RtpDtmfCounter == 4) DtmfTimestamp = ReadBigEndian32(DtmfFrame.data() + 4);
    // Indexed by the counter: packets 4, 3, 2, 1 and 0 carry durations of 320, 640, 960, 960 and
    // 960 timestamp units.
    static constexpr uint16_t kDurations[] = {960, 960, 960, 640, 320};
    uint8_t packet[kDtmfPacketLength];
    // The marker bit is set on the first packet only.
    WriteRtpHeader(packet, static_cast<uint8_t>(payload), RtpDtmfCounter == 4, sequence,
                   DtmfTimestamp, ssrc);
    packet[12] = static_cast<uint8_t>(DigitEvent(DtmfDigit));
    // The end flag is set on the last two packets (counters 1 and 0); the volume bits stay 0.
    packet[13] = RtpDtmfCounter <= 1 ? 0x80 : 0x00;
    WriteBigEndian16(packet + 14, kDurations[RtpDtmfCounter]);
    const bool sent = SendSlot(SLOT_AUDIO, packet, kDtmfPacketLength, "DTMF");
    if (GetVerbosity() > 2)
        Log(DiagId, "SipInviteSession.SendDTMF -> DTMF \"" + DtmfDigit + "\" rtp_frame " +
                        std::to_string(RtpDtmfCounter) +
                        (sent ? " successfully sent" : " sending failed ->" + GetLastError()));
    --RtpDtmfCounter;
    return sent;
}

// ---------------------------------------------------------------- receiving

void CSipInviteSession::ProcessRtpAudioPacket(const std::string& address, uint16_t port,
                                              const uint8_t* data, int32_t length) {
    // step records the stage reached, for the exception log.
    int step = 1;
    try {
        std::lock_guard guard(MediaLock);
        // Every datagram that arrives is counted, including those dropped below.
        Statistics.CountPacket();
        step = 2;
        // A packet must be longer than an RTP header to carry any audio.
        if (!data || length <= static_cast<int32_t>(kRtpHeaderLength)) return;
        const uint8_t payload = data[1] & 0x7F;
        step = 3;
        // Example: RTCP type 200 is the second byte 0xC8, which masks to 72.
        if (payload >= kFirstRtcpPayload && payload <= kLastRtcpPayload) {
            if (DroppedPackets++ % kSendFailureLogEvery == 0)
                Log(DiagId, "Warning: ProcessRtpAudioPacket dropped from " + address + ":" +
                                std::to_string(port) + " payload type: " + std::to_string(payload));
            return;
        }
        step = 4;
        const TMediaSlot& audio = Slots[SLOT_AUDIO];
        // Audio is accepted only from the exact address and port that the remote SDP gave; unlike
        // video, the destination does not follow a new source.
        if (address != audio.RemoteAddress || port != audio.RemotePort) {
            if (DroppedPackets++ % kSendFailureLogEvery == 0)
                Log(DiagId, "Warning: dropped RTP packet received from " + address + ":" +
                                std::to_string(port) + " instead of " + audio.RemoteAddress + ":" +
                                std::to_string(audio.RemotePort));
            return;
        }
        step = 5;
        TRtpHeader header;
        if (!ParseRtpHeader(data, static_cast<size_t>(length), header)) return;
        // The sequence number and the arrival time feed the receive statistics, whose lost and
        // jitter counts OnTerminate logs.
        Statistics.Account(header.Sequence, GetTickCount());
        step = 7;
        // Kind 1 marks the data as audio for the session's owner.
        EventData(data, TMediaDescriptor{static_cast<uint32_t>(length), 1, 0});
    } catch (...) {
        Log(DiagId, "Exception on \"ProcessRtpAudioPacket\" -> " + std::to_string(step));
    }
}

void CSipInviteSession::ProcessRtpVideoPacket(const std::string& address, uint16_t port,
                                              const uint8_t* data, int32_t length) {
    try {
        std::lock_guard guard(MediaLock);
        Statistics.CountPacket();
        TRtpHeader header;
        if (!data || !ParseRtpHeader(data, static_cast<size_t>(length), header) ||
            header.PayloadLength == 0)
            return;
        // The same RTCP filter as for audio, applied here after the header is parsed.
        if (header.PayloadType >= kFirstRtcpPayload && header.PayloadType <= kLastRtcpPayload)
            return;
        TMediaSlot& video = Slots[SLOT_VIDEO];
        // Video follows its sender, so a new source becomes the destination at once. The last two
        // sources are kept alternately for the log, and after 20 changes the port is locked, which
        // stops CloseSlotSocket from returning it to the broker.
        if (address != video.RemoteAddress || port != video.RemotePort) {
            video.RemoteAddress = address;
            video.RemotePort = port;
            video.LastSources[video.AddressChanges % 2] = address + ":" + std::to_string(port);
            ++video.AddressChanges;
            if (video.AddressChanges >= 20) video.PortLocked = true;
        }
        EventData(data, TMediaDescriptor{static_cast<uint32_t>(length), 2, 0});
    } catch (...) {
        Log(DiagId, "Exception on \"ProcessRtpVideoPacket\"");
    }
}

void CSipInviteSession::ProcessRtpImagePacket(const std::string&, uint16_t, const uint8_t* data,
                                              int32_t length) {
    try {
        // Image data is forwarded with no source check and no RTCP filter.
        if (!data || length <= 0) return;
        std::lock_guard guard(MediaLock);
        EventData(data, TMediaDescriptor{static_cast<uint32_t>(length), 6, 0});
    } catch (...) {
        Log(DiagId, "Exception on \"ProcessRtpImagePacket\"");
    }
}
