/*
 * Turns address text into bytes and back, and tests whether an address lies in a network by
 * comparing leading bits. Both families share one byte array, IPv4 using its first four bytes, so
 * the family must be checked before the bytes are compared. An IPv4-mapped IPv6 address matches no
 * IPv4 network until mapped_v4 unwraps it.
 */
#include "host/admission/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace telvoro {

namespace {

bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
    const unsigned whole = prefix / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    const unsigned rest = prefix % 8;
    // A full-length prefix must end here, as the next byte lies past the address.
    if (rest == 0) return true;
    // For a /20, two whole bytes matched and rest is 4, so the mask 0xF0 compares the third byte's
    // upper half.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; anything longer than an IPv6 text is no address.
    char buffer[INET6_ADDRSTRLEN + 1] = {};
    // An embedded NUL would end the text early for inet_pton, and whatever followed it would go
    // unnoticed.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::copy(text.begin(), text.end(), buffer);
    IpAddress address;
    if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
    // IPv6 success overwrites all sixteen bytes, so the failed IPv4 attempt needs no clean-up.
    address.family = Family::V6;
    if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
    if (is_v4()) return std::nullopt;
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes.data(), prefix, sizeof prefix) != 0) return std::nullopt;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int af = is_v4() ? AF_INET : AF_INET6;
    if (::inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

bool Ipv4Net::contains(const IpAddress& candidate) const {
    return ipv4_in(candidate, address, prefix);
}

// Mixed families never match, and a prefix above 32 counts as 32.
bool ipv4_in(const IpAddress& address, const IpAddress& network, unsigned prefix) {
    return address.is_v4() && network.is_v4() &&
           prefix_equal(address.bytes.data(), network.bytes.data(), std::min(prefix, 32u));
}

bool ipv6_in(const IpAddress& address, const IpAddress& network, unsigned prefix) {
    return !address.is_v4() && !network.is_v4() &&
           prefix_equal(address.bytes.data(), network.bytes.data(), std::min(prefix, 128u));
}

}  // namespace telvoro
