// The SIP protocol interface: decodes received SIP messages, decides which session type a
// message concerns, creates the SIP session classes, and deals with OPTIONS itself.
#pragma once

#include "C_ProtocolInterface.h"
#include "C_SipMessage.h"

class CSIPInterface : public CProtocolInterface {
public:
    explicit CSIPInterface(int32_t id);
    ~CSIPInterface() override;

    std::string GetDefaultName() const override { return "SipInterface"; }
    uint8_t GetProtocol() override { return SIP_PROTOCOL_ID; }
    int32_t GetSessionListIncrement(uint8_t type) override;
    std::unique_ptr<CSession> GetSessionInstance(uint8_t type, CMessage* message) override;
    bool DecodeProtocolMessage(CMessage& message, uint8_t& type) override;
    bool ProcessProtocolMessage(CMessage& message, uint8_t& type) override;
    std::unique_ptr<CMessage> CopyMessage(CMessage& message) override;

    // The session type an INVITE concerns, by the media type of its body.
    static uint8_t InviteSessionType(const CSipMessage& message);

    // Live sessions a type's list may hold; a request beyond it is refused.
    static constexpr int32_t kSubscribeSessionCap = 2000;
    static constexpr int32_t kSessionCap = 200;  // call, login and user_image

protected:
    virtual int32_t GetSessionListCap(uint8_t type);
    // The creators of the SIP session classes; nothing with the last error set.
    virtual std::unique_ptr<CSession> CreateInviteSession();
    virtual std::unique_ptr<CSession> CreateClickToDialSession();
    virtual std::unique_ptr<CSession> CreateRegisterSession();
    virtual std::unique_ptr<CSession> CreateBLFSubscribeSession();
    virtual std::unique_ptr<CSession> CreateSummarySubscribeSession();
    virtual std::unique_ptr<CSession> CreateSonivertSubscribeSession();
    virtual std::unique_ptr<CSession> CreateUserImageSession();
    // False (and a 400 when this interface keeps subscriptions) for a SUBSCRIBE whose
    // expiry is negative or not a number.
    bool SubscribeExpiryAcceptable(CSipMessage& request);
    static int32_t NewSessionId();
    // Answers an OPTIONS request with 200 when its receiving transport allows it.
    void ProcessOptions(CSipMessage& request);
    // Answers a request that no session takes (an INVITE without a body it can use, a
    // SUBSCRIBE with an expiry no subscription may have...) at once, so that the peer
    // stops retransmitting it.
    void RejectRequest(CSipMessage& request,
                       const TSipResponse& answer = RESPONSE_NOT_ACCEPTABLE_HERE);
    // An INVITE for which no session could be made (no free slot, no call session class)
    // is answered 486.
    void SessionRefused(CMessage& request) override;
};
