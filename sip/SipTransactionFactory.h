// Creation of SIP transactions of the right class, shared by the factories.
#pragma once

#include <cstdint>
#include <string>

class CMessage;
class CTransaction;

// A new, initialised SIP transaction for `request`: an INVITE kind for an INVITE, else a
// non-INVITE kind; direction 0 client, 1 server. Nothing (with `error` set) for another
// direction, a message that is not SIP, or a failed initialisation. The caller owns it.
CTransaction* NewSipTransaction(int32_t diagId, CMessage* request, uint8_t direction,
                                std::string& error);
