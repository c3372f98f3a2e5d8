/*
 * Reads the machine's IPv4 addresses through getifaddrs into TInterfaceAddress records. Each
 * AF_INET entry gets its name, an index from IndexOf, its dotted address, its mask length and its
 * flag bits. The list is then stable-sorted by index, so entries of one interface stay in the
 * kernel's order.
 */
#include "T_InterfaceAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace {

struct TIfAddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Returns 0 when neither the full name nor the part before a colon names an interface, and those
// entries sort first.
uint32_t IndexOf(const std::string& name) {
    if (const uint32_t index = ::if_nametoindex(name.c_str())) return index;
    // An address with a label ("eth0:1") belongs to the interface before the colon.
    const std::size_t colon = name.find(':');
    return colon == std::string::npos ? 0 : ::if_nametoindex(name.substr(0, colon).c_str());
}

}  // namespace

bool ReadInterfaceAddresses(std::vector<TInterfaceAddress>& list) {
    list.clear();
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0) return false;
    // Frees the whole list with freeifaddrs when the function returns.
    const std::unique_ptr<ifaddrs, TIfAddrsDeleter> owner(first);
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address, and every family other than IPv4, are skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        TInterfaceAddress item;
        item.Interface = entry->ifa_name ? entry->ifa_name : "";
        item.Index = IndexOf(item.Interface);
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        item.Address = text;
        if (entry->ifa_netmask != nullptr) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            item.MaskLength = std::countl_one(ntohl(mask->sin_addr.s_addr));
        }
        item.Up = (entry->ifa_flags & IFF_UP) != 0;
        // An interface is only counted as running when it is also up.
        item.Running = item.Up && (entry->ifa_flags & IFF_RUNNING) != 0;
        item.Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        list.push_back(std::move(item));
    }
    std::stable_sort(
        list.begin(), list.end(),
        [](const TInterfaceAddress& a, const TInterfaceAddress& b) { return a.Index < b.Index; });
    return true;
}
