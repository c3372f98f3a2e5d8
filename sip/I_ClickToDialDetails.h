// What the user agent's SIP interface reads from a click-to-dial session: the
// number the request asks this side to call.
#pragma once

#include <string>

class IClickToDialDetails {
public:
    virtual ~IClickToDialDetails() = default;
    virtual std::string GetNumberToCall() = 0;
};
