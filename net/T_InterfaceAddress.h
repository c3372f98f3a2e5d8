// One IPv4 address of a network interface as the kernel reports it, and the reading of
// the machine's list of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TInterfaceAddress {
    std::string Interface;   // the interface's name; also its description
    uint32_t Index = 0;      // the kernel's interface index
    std::string Address;     // dotted IPv4 address
    int32_t MaskLength = 0;  // leading one bits of the network mask
    bool Up = false;         // administratively up
    bool Running = false;    // operational: up with a carrier
    bool Loopback = false;
};

// Fills `list` with the addresses of the machine's interfaces, in interface order and,
// within an interface, in the kernel's order; false (errno kept) when it cannot be read.
using TAddressSource = std::function<bool(std::vector<TInterfaceAddress>&)>;

bool ReadInterfaceAddresses(std::vector<TInterfaceAddress>& list);
