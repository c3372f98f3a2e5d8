// What the factory's choice of a local address needs from a transport: where it is bound
// and the address it falls back on when bound to every local address. The UDP transports
// supply it; the factory reads it from the transport of the type it is asked about.
#pragma once

#include <cstdint>
#include <string>

class ITransportBinding {
public:
    virtual ~ITransportBinding() = default;
    // The bound local address ("0.0.0.0" for every address) and port.
    virtual void GetBinding(std::string& address, uint16_t& port) = 0;
    // The transport's default local address; empty when it has none.
    virtual std::string GetDefaultAddress() = 0;
};
