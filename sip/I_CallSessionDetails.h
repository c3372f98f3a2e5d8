// What the user agent's SIP interface needs from a call session beyond the
// session interface: the offer's details and the media change handler. The call
// session implements it; the interface reads it through a cast, so a session
// without it is offered with empty details.
#pragma once

#include <functional>
#include <string>

class CSession;

class ICallSessionDetails {
public:
    using TMediaChangeHandler = std::function<void(CSession*, const std::string&)>;

    virtual ~ICallSessionDetails() = default;
    // The peer asked for the call to be answered at once.
    virtual bool AutoAnswerOffered() = 0;
    // The SDP text of the peer's offer.
    virtual std::string GetRemoteSdp() = 0;
    // The caller's display name.
    virtual std::string GetCallerDisplayName() = 0;
    // Installed as the session's OnMediaChange (session, SDP).
    virtual void SetMediaChangeHandler(TMediaChangeHandler handler) = 0;
};
