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

protected:
    // The creators of the SIP session classes. Each answers nothing (with the last error
    // set) until the class it names is part of the build.
    virtual std::unique_ptr<CSession> CreateInviteSession();
    virtual std::unique_ptr<CSession> CreateClickToDialSession();
    virtual std::unique_ptr<CSession> CreateRegisterSession();
    virtual std::unique_ptr<CSession> CreateBLFSubscribeSession();
    virtual std::unique_ptr<CSession> CreateSummarySubscribeSession();
    virtual std::unique_ptr<CSession> CreateSonivertSubscribeSession();
    virtual std::unique_ptr<CSession> CreateUserImageSession();
    // Answers an OPTIONS request with 200 when its receiving transport allows it.
    void ProcessOptions(CSipMessage& request);
    // Answers an INVITE that no session takes (no body, a multipart body...) with 488 at
    // once, so that the caller stops retransmitting it.
    void RejectInvite(CSipMessage& request,
                      const TSipResponse& answer = RESPONSE_NOT_ACCEPTABLE_HERE);
    // An INVITE for which no session could be made (no free slot, no call session class)
    // is answered 486.
    void SessionRefused(CMessage& request) override;
};
