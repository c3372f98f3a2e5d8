// The click-to-dial session: a REFER that asks this side to place a call to the number
// its Refer-To names. As receiver it answers 202 once the application accepts and hands
// the number over; the accepted request stays a while so that its retransmissions are
// absorbed, and any later request in it is answered 405. As sender it builds such a REFER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "C_SIPSession.h"
#include "I_ClickToDialDetails.h"

class CSIPCTDSession : public CSIPSession, public IClickToDialDetails {
public:
    // An accepted request ends this long after its 202: long enough for the peer's
    // retransmissions (64 T1), short enough that the call list never fills with them.
    static constexpr int32_t kAcceptedLifetimeMs = 32000;
    // The longest number a request may ask for.
    static constexpr size_t kMaxTargetLength = 32;

    explicit CSIPCTDSession(int32_t id);
    ~CSIPCTDSession() override;

    std::string GetDefaultName() const override { return "SIPCTDSession"; }
    uint8_t GetSessionType() override;

    // ---- IClickToDialDetails: empty when the request names nothing we may dial
    std::string GetNumberToCall() override { return Target; }

    const std::string& GetTarget() const { return Target; }
    // Why the received Refer-To gave no number; empty when it gave one.
    const std::string& GetTargetError() const { return TargetError; }

    // The number a Refer-To value asks for: the user of a sip: URI, percent-escapes
    // decoded, 1 to kMaxTargetLength characters of 0-9 A-Z a-z + * # . _ -, with no
    // method other than INVITE. Empty with `why` set otherwise.
    static std::string ParseReferTarget(const std::string& referTo, std::string& why);

protected:
    bool DoInitProtocol(CMessage* first) override;
    bool SetClientConnectRequestParams(CSipMessage& message) override;
    bool ProcessResponse(CMessage& response, CTransaction* transaction) override;
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction* transaction) override;
    bool ProcessIncomingRequest(CMessage& request, CTransaction* transaction) override;
    bool DoServerAccept(CSystemMessage* params) override;
    bool SkipMessage(CMessage& message) override;

    std::string Target;       // the number to dial
    std::string TargetError;  // why the received request named none
};
