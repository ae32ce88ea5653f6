#pragma once
// The account's Lumo Link set as the service describes it, and the check that
// decides which linked networks this device may carry, under which alias
// subnet and through which devices.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace telvoro {

// An IPv4 network: address bytes masked to the prefix. Ordered by address, then prefix.
struct Subnet {
    std::array<std::uint8_t, 4> address{};
    std::uint8_t prefix = 0;

    auto operator<=>(const Subnet&) const = default;
    bool operator==(const Subnet&) const = default;
};

// "a.b.c.d/n".
std::string subnet_text(const Subnet& subnet);

// "a.b.c.d/n" with blanks allowed around the text and either part; the address
// is masked to the prefix. None for anything else (prefix above 32 included).
std::optional<Subnet> parse_subnet(std::string_view text);

// Whether `address` lies inside `subnet`.
bool subnet_contains(const Subnet& subnet, const std::array<std::uint8_t, 4>& address);

struct OwnNetwork {
    std::int64_t network_id = 0;
    std::string name{};
    std::vector<std::string> subnets{};
    std::uint16_t alias = 0;
    std::uint16_t position = 0;
};

struct ResponsibleDevice {
    std::string install_id{};
    std::string name{};
    std::uint16_t position = 0;
    bool online = false;
};

struct LinkedNetwork {
    std::int64_t network_id = 0;
    std::string name{};
    std::vector<std::string> subnets{};
    std::uint16_t alias = 0;
    std::vector<ResponsibleDevice> devices{};
    bool link_allowed = false;
};

struct LumoLinks {
    std::vector<OwnNetwork> networks{};
    std::vector<LinkedNetwork> links{};
};

// Decodes the service's answer object. A wrong type, a fraction, a negative or
// out-of-range number makes the whole answer unreadable; unknown keys are
// ignored. Duplicate keys are the parser's to refuse.
Result<LumoLinks> decode_lumolinks(const nlohmann::json& value);

struct ValidatedLink {
    std::string name{};
    std::vector<Subnet> subnets{};              // each a /24, in the answer's order, no repeats
    std::vector<ResponsibleDevice> devices{};   // by position, none with an empty install id
    std::int64_t network_id = 0;
    Subnet alias_subnet{};                      // 100.79.<alias>.0/24
};

struct AliasRow {
    std::int64_t network_id = 0;
    Subnet real{};
    std::optional<Subnet> alias{};  // on the first row of each link only
    bool direct = false;

    bool operator==(const AliasRow&) const = default;
};

struct LumoLinkBlocked {
    Subnet subnet{};  // the own subnet wider than /24
};

struct LumoLinkChecked {
    std::vector<AliasRow> rows{};
    std::map<std::int64_t, ValidatedLink> accepted{};
    std::map<std::int64_t, std::string> skipped{};
};

using LumoLinkValidation = std::variant<LumoLinkBlocked, LumoLinkChecked>;

// "blocked: own network wider than /24 (<subnet>)".
std::string blocked_text(const Subnet& subnet);

// The reason a network without any usable device is skipped with.
inline constexpr std::string_view kNoResponsibleDevice = "no responsible device";

LumoLinkValidation validate_lumolinks(const LumoLinks& links, std::string_view own_install_id);

}  // namespace telvoro
