// A field-by-field copy of a SIP message. The stack copies requests that it is still
// building (no Via branch yet), which a copy through the wire text would refuse.
#pragma once

#include <memory>

#include "C_SipMessage.h"

// Fields, raw text, addresses, queue stamps, direction, event type, owner and dump flag.
std::unique_ptr<CSipMessage> DuplicateSipMessage(const CSipMessage& source);
