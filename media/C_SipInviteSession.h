// One call: an INVITE dialog, incoming or outgoing, with its media. It adds to the dialog
// session the local and remote SDP descriptions, one RTP socket per media kind with its
// port from the port broker, the INVITE/ACK/CANCEL/BYE rules, the re-INVITE machine,
// the requests a call takes inside its dialog, DTMF, and the RTP receive checks and
// statistics with the quality report at the end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "C_SIPSession.h"
#include "C_SdpSession.h"
#include "I_CallSessionDetails.h"
#include "T_RtpReceiveStatistics.h"

class CUDPSocket;
class CSIPTransaction;

class CSipInviteSession : public CSIPSession, public ICallSessionDetails {
public:
    // (session, code, parameters or none)
    using TInviteEventHandler = std::function<void(CSipInviteSession*, uint8_t, CSystemMessage*)>;

    enum TSlot : uint8_t { SLOT_AUDIO, SLOT_VIDEO, SLOT_IMAGE, SLOT_COUNT };
    static constexpr int32_t kSocketAttempts = 100;
    static constexpr int32_t kServerConnectingMs = 60000;
    static constexpr const char* kRetryAfterSeconds = "1";
    // Repeated send failures are logged once per this many.
    static constexpr uint32_t kSendFailureLogEvery = 250;

    explicit CSipInviteSession(int32_t id);
    ~CSipInviteSession() override;

    std::string GetDefaultName() const override { return "InviteSession"; }
    uint8_t GetSessionType() override;
    uint8_t GetEventType() override { return 3; }
    bool GetSessionInfo(CSystemMessage* params) override;
    std::string GetDisplayName() override;
    uint8_t GetSessionMethod() override { return METHOD_BYE; }
    void ReleaseEvents() override;

    // ---- ICallSessionDetails
    bool AutoAnswerOffered() override { return FAutoAnswerOffered; }
    std::string GetRemoteSdp() override { return RemoteSdp->EncodedText; }
    std::string GetCallerDisplayName() override { return DisplayName; }
    void SetMediaChangeHandler(TMediaChangeHandler handler) override;

    // The only source whose auto-answer request is honoured: the PBX's address. Set
    // before the session is initialised with the INVITE.
    void SetAutoAnswerSource(const std::string& address) { AutoAnswerSource = address; }

    // ---- the re-INVITE machine
    bool AcceptReInvite(CSystemMessage* params);
    bool SendReInvite(CSystemMessage* params);
    uint8_t GetReInviteStatus() const { return ReInviteStatus; }

    // ---- data path
    bool SendDTMF();
    void ProcessRtpAudioPacket(const std::string& address, uint16_t port, const uint8_t* data,
                               int32_t length);
    void ProcessRtpVideoPacket(const std::string& address, uint16_t port, const uint8_t* data,
                               int32_t length);
    void ProcessRtpImagePacket(const std::string& address, uint16_t port, const uint8_t* data,
                               int32_t length);

    // ---- queries
    uint16_t GetLocalPort(TSlot slot) const { return Slots[slot].LocalPort; }
    bool HasSocket(TSlot slot) const { return Slots[slot].Socket != nullptr; }
    uint32_t GetPacketsSent(TSlot slot) const { return Slots[slot].PacketsSent; }
    uint32_t GetSsrc(TSlot slot) const { return Slots[slot].Ssrc; }
    const std::string& GetLocalOffer() const { return LocalOffer; }
    const std::string& GetMediaAddress() const { return MediaAddress; }
    TRtpReceiveStatistics GetReceiveStatistics();
    std::recursive_mutex& GetMediaLock() { return MediaLock; }

    // Owner events; in the user agent only OnMediaChange is set.
    TInviteEventHandler OnTransfer;
    TInviteEventHandler OnReplaces;
    TInviteEventHandler OnMediaChange;
    TInviteEventHandler OnReInviteResult;

protected:
    int32_t GetStatusTimeout(uint8_t status) override;
    void OnTerminate() override;
    void InitTimeouts() override;
    bool DoInitProtocol(CMessage* first) override;
    bool DoClientConnect(CSystemMessage* params) override;
    bool DoTransactionStarted(CTransaction* transaction) override;
    bool DoClientRefresh() override;
    bool DoClientDisconnect() override;
    bool DoClose() override;
    bool DoServerProgress(CSystemMessage* params) override;
    bool DoServerAccept(CSystemMessage* params) override;
    bool DoServerDisconnected() override;
    bool DoServerCanceled() override;
    bool DoStatusTimeout(uint8_t status, int32_t& newTimeout) override;
    bool DoFreeProtocol() override;
    bool DoNotify(CSystemMessage* params) override;
    bool DoSendData(const uint8_t* data, const TMediaDescriptor& descriptor) override;
    bool CheckTransactions(uint32_t elapsed) override;
    bool DoProcessTransactionError(CTransaction* transaction) override;
    bool ProcessIncomingRequest(CMessage& request, CTransaction* transaction) override;
    bool ProcessAckMessage(CMessage& message, CTransaction* transaction) override;
    bool ProcessUnassignedResponse(CMessage& message) override;
    bool IsDialogRequest(CMessage& message) override;
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction* transaction) override;
    bool SetClientConnectSessionParams(CSystemMessage* params) override;
    bool SetClientConnectRequestParams(CSipMessage& message) override;
    bool DoPrepareRequest(CSipMessage& message) override;
    bool ProcessProgressResponse(CSipMessage& response) override;
    bool ProcessSuccessResponse(CSipMessage& response) override;
    bool ProcessClientErrorResponse(CSipMessage& response) override;
    bool ProcessServerErrorResponse(CSipMessage& response) override;
    bool ProcessGlobalFailureResponse(CSipMessage& response) override;
    bool ProcessRedirectResponse(CSipMessage& response) override;
    void SetRequestDestination(CSipMessage& message) override;
    // A proxy routes a new call by its request URI: it names the called user.
    void SetConnectRequestUri(TSipUri& uri) override;
    void SetDialogRequestUri(TSipUri& uri) override;

private:
    struct TMediaSlot {
        CUDPSocket* Socket = nullptr;  // held; the factory's registry owns it
        CMedia* Media = nullptr;       // a media of RemoteSdp
        uint16_t LocalPort = 0;
        uint32_t PacketsSent = 0;
        uint32_t Ssrc = 0;
        bool PortLocked = false;
        uint32_t AddressChanges = 0;
        std::array<std::string, 2> LastSources;
        std::string RemoteAddress;  // where RTP of this kind is sent
        int32_t RemotePort = 0;
        uint32_t SendFailures = 0;  // for the rate-limited failure log
    };

    // ---- set-up
    void ChooseLocalAddresses(const std::string& contact);
    bool SetRtpSocket(TSlot slot);
    // Opens the sockets of every media kind the local template uses; false with the last
    // error when the template has audio and no audio socket could be bound.
    bool OpenTemplateSockets();
    // Detaches the slot's socket (under MediaLock) and gives it back outside the lock,
    // since the socket's receive thread may be waiting for MediaLock.
    void CloseSlotSocket(TSlot slot, bool releasePort);
    std::string BuildLocalSdp(int rule);
    bool ApplyRemoteSdp(const std::string& body);
    // ---- sending
    bool SendSessionAck(CSipMessage& response);
    bool SendInvite();
    bool SendCancel();
    bool SendBye();
    bool SendThroughTransport(CSipMessage& message, const std::string& what);
    std::string DialogRequestUri() const;
    // ---- in-dialog requests
    bool ProcessReInvite(CSipMessage& request, CSIPTransaction* transaction);
    bool ProcessCancelRequest(CSipMessage& request, CSIPTransaction* transaction);
    bool ProcessReferRequest(CSipMessage& request, CSIPTransaction* transaction);
    bool SendReferNotify();
    void StartTransfer();
    // ---- re-INVITE machine
    void SetReInviteStatus(uint8_t status);
    void CheckReInviteTimeout(uint32_t elapsed);
    void CheckReInviteStatus();
    bool SendQueuedReInvite(const std::string& eventText);
    void RaiseInviteEvent(const TInviteEventHandler& event, uint8_t code, CSystemMessage* params);
    CSIPTransaction* InviteTransaction();
    bool OwnReInvitePending() const { return ReInviteStatus == 3 || ReInviteStatus == 4; }
    // ---- data
    bool SendSlot(TSlot slot, const uint8_t* data, uint32_t length, const char* kindText);
    static bool IsSendableAddress(const std::string& address, int32_t port);

    std::unique_ptr<CSdpSession> LocalSdp;
    std::unique_ptr<CSdpSession> RemoteSdp;
    std::string LocalOffer;  // the local SDP text last built
    std::string ContactHost;
    std::string MediaAddress;
    std::string RemotePartyId;
    bool Anonymous = false;
    uint8_t RemoteType = 0;
    std::string InviteTransactionId;
    std::unique_ptr<CSipMessage> LastInvite;
    std::string TransferTarget;
    uint8_t DtmfMode = 0;
    std::string DtmfDigit;
    int32_t RtpDtmfCounter = -1;
    std::array<uint8_t, 12> DtmfFrame{};  // RTP header of the audio frame an event replaces
    uint32_t DtmfTimestamp = 0;           // timestamp of the event's first packet
    uint32_t DroppedPackets = 0;          // for the rate-limited drop log
    std::array<TMediaSlot, SLOT_COUNT> Slots;
    uint8_t ReInviteStatus = 0;
    int32_t ReInviteTimeout = -1;
    std::array<int32_t, SS_COUNT> ReInviteTimeouts{};
    uint8_t LastDataTag = 0;
    bool StandardRefer = true;
    std::string SessionId;
    std::string SessionVersion;
    std::string RemoteSessionVersion;
    std::string DisplayName;
    TRtpReceiveStatistics Statistics;
    bool AutoAnswer = false;
    bool FAutoAnswerOffered = false;
    std::string AutoAnswerSource;
    bool CancelPending = false;
    bool ProvisionalReceived = false;
    bool ByePending = false;
    bool WaitingForAck = false;
    bool ByeSent = false;
    bool TimerSupported = false;  // the INVITE declared session-timer support
    std::string AckedCSeq;        // CSeq number of the last 2xx acknowledged
    std::unique_ptr<CSystemMessage> QueuedReInvite;
    uint8_t PartyType = 0;
    std::string SessionExpires;
    // Lock order, for the whole program: the factory's SystemLock (signalling), then a
    // terminal controller's lock, then this MediaLock, then a socket's own locks. The
    // RTP sockets' receive threads hold MediaLock around the receive callbacks, so OnData
    // runs under it; no other owner event is raised while it is held.
    std::recursive_mutex MediaLock;
};
