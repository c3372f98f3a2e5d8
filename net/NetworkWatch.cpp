/*
 * Finds the local address the kernel would send from toward a destination, by asking the routing
 * table over netlink and then checking the outgoing interface's addresses; it also starts the
 * watchers of route and address changes. GetBestLocalAddress first asks for the route with no
 * source to learn the outgoing interface. For each address on that interface it repeats the query
 * with that address as source and keeps the first whose subnet holds the next hop. Each failure
 * yields the loopback address, and each query opens and closes its own netlink socket.
 */
#include "NetworkWatch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "T_FileDescriptor.h"
#include "T_InterfaceAddress.h"

namespace {

// The answer when the destination does not parse, no route is found, or anything throws.
constexpr const char* kNoRoute = "127.0.0.1";

// What the kernel answers for one route lookup.
struct TRoute {
    // Interface index; 0 means the kernel named no outgoing interface, which QueryRoute treats as
    // failure.
    uint32_t OutInterface = 0;
    bool HasGateway = false;
    in_addr Gateway{};
};

struct TRouteRequest {
    nlmsghdr Header;
    rtmsg Message;
    // Room for the attributes appended after the rtmsg: RTA_DST and RTA_SRC take 8 bytes each
    // (4-byte header, 4-byte address), so 16 of 64 are used.
    char Attributes[64];
};

void AddAddressAttribute(TRouteRequest& request, uint16_t type, const in_addr& address) {
    // The attribute goes at the aligned end of the message so far, which then grows by its aligned
    // size: NLMSG_LENGTH(sizeof(rtmsg)) is 16 + 12 = 28, then 36 after RTA_DST and 44 after
    // RTA_SRC.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.Header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof address);
    std::memcpy(RTA_DATA(attribute), &address, sizeof address);
    request.Header.nlmsg_len =
        NLMSG_ALIGN(request.Header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// The netlink walking macros compare signed with unsigned lengths; these do the same
// with sizes.
bool IsWhole(const nlmsghdr* header, std::size_t left) {
    return left >= sizeof(nlmsghdr) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= left;
}

nlmsghdr* Next(nlmsghdr* header, std::size_t& left) {
    const std::size_t step = NLMSG_ALIGN(header->nlmsg_len);
    // Clamping at 0 makes a step larger than what remains end the walk instead of wrapping the
    // unsigned count.
    left = step < left ? left - step : 0;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(header) + step);
}

bool IsWhole(const rtattr* attribute, std::size_t left) {
    return left >= sizeof(rtattr) && attribute->rta_len >= sizeof(rtattr) &&
           attribute->rta_len <= left;
}

rtattr* Next(rtattr* attribute, std::size_t& left) {
    const std::size_t step = RTA_ALIGN(attribute->rta_len);
    left = step < left ? left - step : 0;
    return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(attribute) + step);
}

// The kernel's route toward `destination`, leaving from `source` when one is given.
bool QueryRoute(const in_addr& destination, const in_addr* source, TRoute& route) {
    TFileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.IsValid()) return false;
    // The kernel answers at once; the time limit only guards against never hearing back.
    const timeval limit{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    TRouteRequest request{};
    request.Header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.Header.nlmsg_type = RTM_GETROUTE;
    request.Header.nlmsg_flags = NLM_F_REQUEST;
    // Replies are matched on this sequence number; any other message read from the socket is
    // skipped.
    request.Header.nlmsg_seq = 1;
    request.Message.rtm_family = AF_INET;
    // A destination length of 32 asks for the route to this single host address.
    request.Message.rtm_dst_len = 32;
    AddAddressAttribute(request, RTA_DST, destination);
    if (source) {
        request.Message.rtm_src_len = 32;
        AddAddressAttribute(request, RTA_SRC, *source);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.Get(), &request, request.Header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;

    // Aligned so the first header can be read in place.
    alignas(nlmsghdr) char buffer[8192];
    // Reads until a reply with the matching sequence decides; after the 2-second limit recv fails
    // and the query returns false.
    for (;;) {
        const ssize_t received = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::size_t left = static_cast<std::size_t>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); IsWhole(header, left);
             header = Next(header, left)) {
            if (header->nlmsg_seq != request.Header.nlmsg_seq) continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // The kernel reports the error negated; it is left in errno as a positive number.
                errno = -error->error;
                return false;
            }
            if (header->nlmsg_type != RTM_NEWROUTE) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
            const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
            // Bounds the attribute walk to this message's own payload.
            std::size_t attributesLeft = RTM_PAYLOAD(header);
            for (auto* attribute = RTM_RTA(message); IsWhole(attribute, attributesLeft);
                 attribute = Next(attribute, attributesLeft)) {
                const std::size_t size = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == RTA_OIF && size >= sizeof(uint32_t)) {
                    std::memcpy(&route.OutInterface, RTA_DATA(attribute), sizeof(uint32_t));
                } else if (attribute->rta_type == RTA_GATEWAY && size >= sizeof(in_addr)) {
                    std::memcpy(&route.Gateway, RTA_DATA(attribute), sizeof(in_addr));
                    route.HasGateway = true;
                }
            }
            // The first route message decides, and it succeeds only when it named an outgoing
            // interface.
            return route.OutInterface != 0;
        }
    }
}

uint32_t MaskOf(int32_t length) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate ends; for example 24 gives
    // 0xFFFFFF00.
    if (length <= 0) return 0;
    if (length >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - length);
}

}  // namespace

std::string GetBestLocalAddress(const std::string& destination, std::string& description) {
    std::string result = kNoRoute;
    try {
        in_addr target{};
        if (::inet_pton(AF_INET, destination.c_str(), &target) != 1) return result;
        TRoute best;
        // With no source, this query serves only to learn the outgoing interface whose entries
        // become the candidates.
        if (!QueryRoute(target, nullptr, best)) return result;
        std::vector<TInterfaceAddress> adapters;
        if (!ReadInterfaceAddresses(adapters)) return result;
        for (const TInterfaceAddress& adapter : adapters) {
            if (adapter.Index != best.OutInterface) continue;
            // Without an address that passes, the adapter's last address is the answer.
            result = adapter.Address;
            in_addr source{};
            if (::inet_pton(AF_INET, adapter.Address.c_str(), &source) != 1) continue;
            TRoute route;
            if (!QueryRoute(target, &source, route)) continue;
            // A destination on the link itself is its own next hop.
            const uint32_t nextHop = ntohl(route.HasGateway ? route.Gateway.s_addr : target.s_addr);
            const uint32_t mask = MaskOf(adapter.MaskLength);
            if ((nextHop & mask) == (ntohl(source.s_addr) & mask)) {
                description = adapter.Interface;
                return result;
            }
        }
        return result;
    } catch (...) {
        return kNoRoute;
    }
}

std::string GetBestLocalAddress(const std::string& destination) {
    std::string description;
    return GetBestLocalAddress(destination, description);
}

TNetworkWatch StartNetworkWatch(const TCallBackThread::THandler& handler) {
    TNetworkWatch watch;
    // A watcher whose notification socket failed to open is still added; its Start returns false
    // and no thread runs.
    for (const auto change : {TCallBackThread::TChange::Route, TCallBackThread::TChange::Address}) {
        auto watcher = std::make_unique<TCallBackThread>(change, handler);
        watcher->Start();
        watch.push_back(std::move(watcher));
    }
    return watch;
}
