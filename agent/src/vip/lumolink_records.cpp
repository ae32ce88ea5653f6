/*
 * Turns the fetched JSON answer into Lumo Link records and checks which linked networks this
 * device may carry. Decoding is driven by field tables, and a wrong type anywhere refuses the
 * whole answer with the path to the bad value. Validation is gentler: a link that fails a check is
 * set aside with its reason while the others go on, and only an own network wider than /24 blocks
 * everything. The alias rows are built last, from the accepted links together, because they depend
 * on which subnets are shared.
 */
#include "vip/lumolink_records.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace {

using Address = std::array<std::uint8_t, 4>;

std::uint32_t address_bits(const Address& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

std::uint32_t prefix_mask(std::uint8_t prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. A /24
    // gives 0xFFFFFF00; the prefix must not exceed 32.
    return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

Address bits_address(std::uint32_t bits) {
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

// Decimal digits only, at most `max`.
std::optional<unsigned> read_decimal(std::string_view text, unsigned max) {
    // Three digits are enough for both callers, whose limit is 255, and cannot overflow the value.
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so text left over, as in "12a",
    // has to be refused here.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<Address> parse_dotted_quad(std::string_view text) {
    const auto parts = split(text, '.');
    // Short forms such as 10.1 are refused; each of the four parts must be there.
    if (parts.size() != 4) return std::nullopt;
    Address address{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Leading zeros would read as octal elsewhere; refuse them as ambiguous.
        if (parts[i].size() > 1 && parts[i][0] == '0') return std::nullopt;
        const auto byte = read_decimal(parts[i], 255);
        if (!byte) return std::nullopt;
        address[i] = static_cast<std::uint8_t>(*byte);
    }
    return address;
}

// ---- decoding ----

using Setter = std::function<Status(const Json& value, const std::string& where)>;

// The place of a Field in its table matters as much as its key, because a record sent as an array
// is read by position.
struct Field {
    std::string_view key;
    Setter set;
};

std::unexpected<Error> wrong(const std::string& where, std::string_view expected) {
    return fail(fmt::format("{}: expected {}", where, expected));
}

// The unsigned case is tested first, since the library's is_number_integer is true for unsigned
// values as well and a large one would turn negative. Numbers with a fraction part, even 1.0, are
// refused.
Result<std::int64_t> read_i64(const Json& value, const std::string& where) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return wrong(where, "a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return wrong(where, "a signed 64-bit integer");
}

Result<std::uint16_t> read_u16(const Json& value, const std::string& where) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF) {
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    }
    // Non-negative integers arrive unsigned; anything else here is out of range.
    return wrong(where, "an unsigned 16-bit integer");
}

Result<std::string> read_text(const Json& value, const std::string& where) {
    if (!value.is_string()) return wrong(where, "a text");
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value, const std::string& where) {
    if (!value.is_boolean()) return wrong(where, "a boolean");
    return value.get<bool>();
}

template <class T, class Read>
Result<std::vector<T>> read_list(const Json& value, const std::string& where, Read read) {
    // The first bad item fails the whole list. Its index joins the path, so an error can name
    // links[2].
    if (!value.is_array()) return wrong(where, "a list");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read(value[i], fmt::format("{}[{}]", where, i));
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// Binds a field to a reader and a destination.
template <class T, class Read>
Setter into(T& target, Read read) {
    // The setter keeps a reference to the target, so it must not outlive the record being filled.
    // The target is assigned only after a successful read.
    return [&target, read](const Json& value, const std::string& where) -> Status {
        auto got = read(value, where);
        if (!got) return std::unexpected(got.error());
        target = std::move(*got);
        return {};
    };
}

// A record is an object keyed by field name, or an array taking the fields in order.
Status decode_record(const Json& value, const std::string& where, std::span<const Field> fields) {
    // A key that is absent leaves the record's default in place; nothing here demands that a field
    // be present.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            const auto field = std::ranges::find(fields, std::string_view(key), &Field::key);
            // Unknown keys are passed over, so an answer may carry extra fields in this form.
            if (field == fields.end()) continue;
            if (auto done = field->set(item, where.empty() ? key : where + "." + key); !done) return done;
        }
        return {};
    }
    if (value.is_array()) {
        // A shorter array is accepted and its missing tail keeps the defaults. Surplus values are
        // refused, as there is no name to tell what they are.
        if (value.size() > fields.size()) {
            return fail(fmt::format("{}: at most {} fields expected, {} given", where.empty() ? "answer" : where,
                                    fields.size(), value.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string name(fields[i].key);
            if (auto done = fields[i].set(value[i], where.empty() ? name : where + "." + name); !done) return done;
        }
        return {};
    }
    return wrong(where.empty() ? "answer" : where, "a record");
}

Result<std::vector<std::string>> read_texts(const Json& value, const std::string& where) {
    return read_list<std::string>(value, where, read_text);
}

Result<OwnNetwork> read_own_network(const Json& value, const std::string& where) {
    OwnNetwork n;
    const Field fields[] = {{"network_id", into(n.network_id, read_i64)},
                            {"name", into(n.name, read_text)},
                            {"subnets", into(n.subnets, read_texts)},
                            {"alias", into(n.alias, read_u16)},
                            {"position", into(n.position, read_u16)}};
    if (auto done = decode_record(value, where, fields); !done) return std::unexpected(done.error());
    return n;
}

Result<ResponsibleDevice> read_device(const Json& value, const std::string& where) {
    ResponsibleDevice d;
    const Field fields[] = {{"install_id", into(d.install_id, read_text)},
                            {"name", into(d.name, read_text)},
                            {"position", into(d.position, read_u16)},
                            {"online", into(d.online, read_bool)}};
    if (auto done = decode_record(value, where, fields); !done) return std::unexpected(done.error());
    return d;
}

Result<LinkedNetwork> read_linked_network(const Json& value, const std::string& where) {
    LinkedNetwork n;
    auto read_devices = [](const Json& v, const std::string& w) {
        return read_list<ResponsibleDevice>(v, w, read_device);
    };
    // The devices are records of their own, read through the same machinery, so an error inside
    // one carries the full path, such as links[0].devices[1].online.
    const Field fields[] = {{"network_id", into(n.network_id, read_i64)},
                            {"name", into(n.name, read_text)},
                            {"subnets", into(n.subnets, read_texts)},
                            {"alias", into(n.alias, read_u16)},
                            {"devices", into(n.devices, read_devices)},
                            {"link_allowed", into(n.link_allowed, read_bool)}};
    if (auto done = decode_record(value, where, fields); !done) return std::unexpected(done.error());
    return n;
}

// ---- validation ----

Subnet alias_subnet_for(std::uint16_t alias) {
    return Subnet{{100, 79, static_cast<std::uint8_t>(alias), 0}, 24};
}

bool overlaps(const Subnet& a, const Subnet& b) {
    // Two prefix blocks are either apart or one lies within the other, so testing each base
    // address against the other block is enough.
    return subnet_contains(a, b.address) || subnet_contains(b, a.address);
}

// The first failing check's reason, or the accepted link.
std::variant<std::string, ValidatedLink> check_link(const LinkedNetwork& link,
                                                    const std::set<std::int64_t>& own_ids,
                                                    const std::map<std::uint16_t, std::int64_t>& aliases_held,
                                                    std::string_view own_install_id) {
    // The order of the checks decides which reason is reported when several apply; that reason
    // reaches the log through the plan's Skipped step.
    if (own_ids.contains(link.network_id)) return std::string("this device carries that network itself");
    if (!link.link_allowed) return std::string("link not allowed");
    if (link.alias == 0 || link.alias > 255) return fmt::format("alias N {} not in 1..=255", link.alias);
    // Only accepted links hold an alias, so a link refused for another reason does not take it
    // from a later one.
    if (const auto held = aliases_held.find(link.alias); held != aliases_held.end()) {
        return fmt::format("alias N {} also used by network {}", link.alias, held->second);
    }
    ValidatedLink accepted{.name = link.name, .network_id = link.network_id, .alias_subnet = alias_subnet_for(link.alias)};
    for (const auto& text : link.subnets) {
        const auto subnet = parse_subnet(text);
        // One unreadable subnet refuses the whole link instead of carrying the network in part.
        if (!subnet) return fmt::format("subnet {} unreadable", text);
        if (subnet->prefix != 24) return fmt::format("subnet {} is not a /24", subnet_text(*subnet));
        if (std::ranges::find(accepted.subnets, *subnet) == accepted.subnets.end()) accepted.subnets.push_back(*subnet);
    }
    if (accepted.subnets.empty()) return std::string("no subnets");
    accepted.devices = link.devices;
    // Devices with equal positions keep the order they were sent in. The planner relies on this
    // sorting when it takes the first online device as the preferred one.
    std::ranges::stable_sort(accepted.devices, {}, &ResponsibleDevice::position);
    // Entries without an id are removed before the next two tests, so a list made up only of them
    // counts as having no device.
    std::erase_if(accepted.devices, [](const ResponsibleDevice& d) { return d.install_id.empty(); });
    if (std::ranges::any_of(accepted.devices, [&](const auto& d) { return d.install_id == own_install_id; })) {
        return std::string("this device is responsible for that network");
    }
    if (accepted.devices.empty()) return std::string(kNoResponsibleDevice);
    return accepted;
}

// Makes one row per subnet of each accepted link. A row is direct only if no other accepted link
// has the same subnet and no own subnet overlaps it; otherwise the real address would be
// ambiguous.
std::vector<AliasRow> build_rows(const std::map<std::int64_t, ValidatedLink>& accepted,
                                 const std::vector<Subnet>& own_subnets) {
    std::map<Subnet, int> carried_by;
    for (const auto& [id, link] : accepted) {
        for (const auto& subnet : link.subnets) ++carried_by[subnet];
    }
    std::vector<AliasRow> rows;
    for (const auto& [id, link] : accepted) {
        // A network has a single /24 alias, which can stand for one subnet only; the first one
        // listed gets it and the rest have none.
        bool first = true;
        for (const auto& subnet : link.subnets) {
            const bool shared = carried_by[subnet] != 1;
            const bool own = std::ranges::any_of(own_subnets, [&](const Subnet& o) { return overlaps(o, subnet); });
            rows.push_back(AliasRow{.network_id = id,
                                    .real = subnet,
                                    .alias = first ? std::optional(link.alias_subnet) : std::nullopt,
                                    .direct = !shared && !own});
            first = false;
        }
    }
    return rows;
}

}  // namespace

std::string subnet_text(const Subnet& s) {
    return fmt::format("{}.{}.{}.{}/{}", s.address[0], s.address[1], s.address[2], s.address[3], s.prefix);
}

std::optional<Subnet> parse_subnet(std::string_view text) {
    text = trim(text);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = parse_dotted_quad(trim(text.substr(0, slash)));
    std::string_view prefix_text = trim(text.substr(slash + 1));
    // A single plus sign is allowed before the prefix, so /+24 reads as /24.
    if (!prefix_text.empty() && prefix_text.front() == '+') prefix_text.remove_prefix(1);
    const auto prefix = read_decimal(prefix_text, 255);
    // The 32-bit limit must hold before the mask is made, because prefix_mask shifts by 32 minus
    // the prefix.
    if (!address || !prefix || *prefix > 32) return std::nullopt;
    const auto p = static_cast<std::uint8_t>(*prefix);
    return Subnet{bits_address(address_bits(*address) & prefix_mask(p)), p};
}

bool subnet_contains(const Subnet& subnet, const Address& address) {
    const auto mask = prefix_mask(subnet.prefix);
    // Both sides are masked, so the subnet's own address may have host bits set. A prefix of 0
    // contains every address.
    return (address_bits(address) & mask) == (address_bits(subnet.address) & mask);
}

// On failure the partly filled records are dropped and only the error is returned.
Result<LumoLinks> decode_lumolinks(const Json& value) {
    LumoLinks links;
    auto read_networks = [](const Json& v, const std::string& w) {
        return read_list<OwnNetwork>(v, w, read_own_network);
    };
    auto read_links = [](const Json& v, const std::string& w) {
        return read_list<LinkedNetwork>(v, w, read_linked_network);
    };
    const Field fields[] = {{"networks", into(links.networks, read_networks)},
                            {"links", into(links.links, read_links)}};
    // The outermost record has an empty path, so names in errors begin with networks or links.
    if (auto done = decode_record(value, "", fields); !done) return std::unexpected(done.error());
    return links;
}

std::string blocked_text(const Subnet& subnet) {
    return fmt::format("blocked: own network wider than /24 ({})", subnet_text(subnet));
}

// Own networks are gone through first, since they can block the set and supply the ids and subnets
// the links are tested against.
LumoLinkValidation validate_lumolinks(const LumoLinks& links, std::string_view own_install_id) {
    std::vector<Subnet> own_subnets;
    std::set<std::int64_t> own_ids;
    for (const auto& network : links.networks) {
        own_ids.insert(network.network_id);
        for (const auto& text : network.subnets) {
            const auto subnet = parse_subnet(text);
            if (!subnet) continue;
            // Returns at the first subnet of /23 or wider, so that one is named in the blocked
            // text. A /24 or a narrower one, such as /25, goes on to the overlap test.
            if (subnet->prefix <= 23) return LumoLinkBlocked{*subnet};
            own_subnets.push_back(*subnet);
        }
    }
    LumoLinkChecked checked;
    std::map<std::uint16_t, std::int64_t> aliases_held;
    for (const auto& link : links.links) {
        // Links are checked in the order sent, which matters for aliases: of two links with alias
        // 5, the earlier accepted one keeps it and the later is skipped.
        auto outcome = check_link(link, own_ids, aliases_held, own_install_id);
        if (auto* reason = std::get_if<std::string>(&outcome)) {
            checked.skipped[link.network_id] = std::move(*reason);
            continue;
        }
        aliases_held.emplace(link.alias, link.network_id);
        checked.accepted[link.network_id] = std::get<ValidatedLink>(std::move(outcome));
    }
    // Built after the loop, because a later link can still turn a subnet into a shared one.
    checked.rows = build_rows(checked.accepted, own_subnets);
    return checked;
}

}  // namespace telvoro
