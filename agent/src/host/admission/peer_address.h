#pragma once
// IP addresses of the host's peers, without the socket library's types, so the
// admission rules can be read and tested on their own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4
    // A source on this host: the local account owning the connecting socket,
    // when the kernel said. Two accounts' loopback connections are two sources.
    std::optional<std::uint32_t> local_uid{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted quad or any IPv6 text form; none for anything else.
    static std::optional<IpAddress> parse(std::string_view text);

    [[nodiscard]] bool is_v4() const { return family == Family::V4; }
    // The IPv4 address inside ::ffff:a.b.c.d, or none.
    [[nodiscard]] std::optional<IpAddress> mapped_v4() const;
    // 127.0.0.1, ::1, ::ffff:192.168.1.9 (the usual text forms).
    [[nodiscard]] std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

// An IPv4 network: an address and a prefix length of 0 to 32.
struct Ipv4Net {
    IpAddress address;
    std::uint8_t prefix = 32;
    [[nodiscard]] bool contains(const IpAddress& address) const;
    bool operator==(const Ipv4Net&) const = default;
};

// True when `address` is IPv4 and its first `prefix` bits equal those of `network`.
bool ipv4_in(const IpAddress& address, const IpAddress& network, unsigned prefix);
// The same for IPv6 addresses.
bool ipv6_in(const IpAddress& address, const IpAddress& network, unsigned prefix);

}  // namespace telvoro
