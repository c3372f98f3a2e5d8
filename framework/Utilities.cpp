/*
 * Gathers stateless helpers for IPv4 text, version text, XML escaping and splitting. The address
 * functions share one reader of a leading dotted quad, so IsIPv4Address, CommonPrefixLength and
 * ClassfulNetwork agree on which texts count as addresses. The version functions compare the
 * running executable, found through /proc/self/exe, with a given path.
 */
#include "Utilities.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vidiv_version.h"

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

// Reads the four leading dotted numbers of `text`. Anything after the fourth number is
// ignored, matching IsIPv4Address.
bool ParseLeadingIPv4(const std::string& text, std::array<uint8_t, 4>& octets) {
    std::size_t pos = 0;
    for (std::size_t field = 0; field < octets.size(); ++field) {
        if (field > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            if (value > 255) return false;
            ++pos;
        }
        if (pos == start) return false;
        octets[field] = static_cast<uint8_t>(value);
    }
    return true;
}

uint32_t OctetsToNumber(const std::array<uint8_t, 4>& octets) {
    return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) |
           uint32_t{octets[3]};
}

// Reads the half-open range [begin, end) as one int that must fill the whole range; an empty range
// or a value beyond int fails.
bool ParseNonNegative(const std::string& text, std::size_t begin, std::size_t end, int& value) {
    if (begin >= end) return false;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    // from_chars alone would accept a leading minus sign.
    if (*first < '0' || *first > '9') return false;
    int parsed = 0;
    const auto result = std::from_chars(first, last, parsed);
    if (result.ec != std::errc() || result.ptr != last) return false;
    value = parsed;
    return true;
}

struct TAddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

std::string BoolText(bool value) {
    return value ? "YES" : "NO";
}

std::string GetOwnVersionText() {
    char text[64];
    std::snprintf(text, sizeof(text), "v%d.%d.%d build %d", VIDIV_VERSION_MAJOR,
                  VIDIV_VERSION_MINOR, VIDIV_VERSION_RELEASE, VIDIV_VERSION_BUILD);
    return text;
}

std::string GetVersionText(const std::string& path) {
    // Comparing the files themselves (device and inode, links followed) recognises the
    // program under any path or symbolic link that leads to it.
    struct stat self {};
    struct stat other {};
    if (path.empty() || stat(kSelfExe, &self) != 0 || stat(path.c_str(), &other) != 0) {
        return {};
    }
    if (self.st_dev != other.st_dev || self.st_ino != other.st_ino) return {};
    return GetOwnVersionText();
}

std::string ProgramFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink(kSelfExe, error);
    if (error || exe.empty()) return {};
    std::string folder = exe.parent_path().string();
    // A program at the root has "/" as its parent, which already ends in a slash; "/usr/bin/x"
    // gives "/usr/bin/".
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string XmlEscape(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&apos;";
                break;
            default:
                // Each byte from 128 up is written on its own, so the UTF-8 "é" (0xC3 0xA9)
                // becomes "&#195;&#169;"; all other bytes below 128 pass through unchanged,
                // control characters included.
                if (byte >= 128) {
                    result += "&#" + std::to_string(byte) + ';';
                } else {
                    result += c;
                }
        }
    }
    return result;
}

bool IsIPv4Address(const std::string& text) {
    std::array<uint8_t, 4> octets{};
    return ParseLeadingIPv4(text, octets);
}

bool IsPrivateAddress(const std::string& text) {
    // Checks prefixes only and does not read the rest as an address, so "10.x" also counts.
    if (text.starts_with("10.") || text.starts_with("192.168.")) return true;
    for (int second = 16; second <= 31; ++second) {
        if (text.starts_with("172." + std::to_string(second) + '.')) return true;
    }
    return false;
}

int CommonPrefixLength(const std::string& addressA, const std::string& addressB, int minimum) {
    std::array<uint8_t, 4> octetsA{};
    std::array<uint8_t, 4> octetsB{};
    // Unreadable text shares nothing with anything, rather than comparing as some address.
    if (!ParseLeadingIPv4(addressA, octetsA) || !ParseLeadingIPv4(addressB, octetsB)) return 0;
    const int length = std::countl_zero(OctetsToNumber(octetsA) ^ OctetsToNumber(octetsB));
    return length < minimum ? 0 : length;
}

std::string ClassfulNetwork(const std::string& address) {
    std::array<uint8_t, 4> octets{};
    // Unreadable text falls back to the loopback network, as do first octets of 127 and 255 below.
    if (!ParseLeadingIPv4(address, octets)) return "127.0.0.0";
    const std::string a = std::to_string(octets[0]);
    const std::string b = std::to_string(octets[1]);
    const std::string c = std::to_string(octets[2]);
    if (octets[0] <= 126) return a + ".0.0.0";
    if (octets[0] >= 128 && octets[0] <= 191) return a + '.' + b + ".0.0";
    if (octets[0] >= 192 && octets[0] <= 254) return a + '.' + b + '.' + c + ".0";
    return "127.0.0.0";
}

std::size_t SplitText(const std::string& text, char separator, std::vector<std::string>& list) {
    list.clear();
    std::size_t start = 0;
    // For example, "a,,b," gives "a", "" and "b" and returns 3, because the loop ends once start
    // reaches the end; empty text gives no pieces.
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            list.push_back(text.substr(start));
            break;
        }
        list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list.size();
}

bool ParseVersionTriple(const std::string& text, int& major, int& minor, int& release) {
    const std::size_t firstDot = text.find('.');
    if (firstDot == std::string::npos) return false;
    const std::size_t secondDot = text.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return false;
    int values[3] = {};
    if (!ParseNonNegative(text, 0, firstDot, values[0]) ||
        !ParseNonNegative(text, firstDot + 1, secondDot, values[1]) ||
        !ParseNonNegative(text, secondDot + 1, text.size(), values[2])) {
        return false;
    }
    major = values[0];
    minor = values[1];
    release = values[2];
    return true;
}

std::string ResolveHost(const std::string& host) {
    if (IsIPv4Address(host)) return host;
    if (host.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
    // Owns the list from here on, so every return below frees it.
    const std::unique_ptr<addrinfo, TAddrInfoDeleter> result(found);
    for (const addrinfo* entry = result.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        // The first IPv4 entry decides the answer; later entries are not tried.
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) return {};
        return text;
    }
    return {};
}
