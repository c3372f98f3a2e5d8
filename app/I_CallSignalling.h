// The call commands of the SIP interface that call control drives, with the text of the
// last failure. The user agent's SIP interface implements it; tests bring a fake so that
// call control can be driven without a SIP stack.
#pragma once

#include <cstdint>
#include <string>

class CSession;

class ICallSignalling {
public:
    virtual ~ICallSignalling() = default;
    // The new call session, or nothing with the last error set.
    virtual CSession* SendCall(const std::string& number, const std::string& sdpOffer) = 0;
    virtual bool AcceptCall(int32_t callId, const std::string& sdpAnswer) = 0;
    virtual bool SendRinging(int32_t callId) = 0;
    virtual bool RejectCall(int32_t callId, uint8_t reason) = 0;
    virtual bool CloseCall(int32_t callId) = 0;
    // Answers the far end's re-offer in the current call; an empty answer refuses that
    // offer only (488).
    virtual bool AcceptMediaChange(int32_t /*callId*/, const std::string& /*sdpAnswer*/) {
        return false;
    }
    virtual std::string SignallingError() const = 0;
};
