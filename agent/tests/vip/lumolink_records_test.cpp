/*
 * Follows link records from JSON text to checked results: parse_json gives a Json,
 * decode_lumolinks turns it into typed networks and links, and validate_lumolinks sorts the links
 * into accepted and skipped ones or blocks the whole set. Subnet parsing is tested on its own
 * first, because the later messages and rows print subnets in their masked form. The validation
 * tests leave JSON out: they build records with good_link and change what the case is about. The
 * last test reads the sorted devices and the address rows made from the accepted links.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "vip/lumolink_records.h"

namespace telvoro {
namespace {

// Duplicate keys fail the parse itself, so a slip in a test's literal shows up here rather than as
// an odd decoding result. The expectation does not end the caller, which goes on with a default
// Json.
Json parse(const char* text) {
    auto value = parse_json(text, {.reject_duplicate_keys = true});
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Json());
}

TEST(ParseSubnet, ReadsAndMasksOrRefuses) {
    struct Case {
        const char* text;
        const char* read;  // nullptr: unreadable
    };
    const Case cases[] = {
        {"10.1.2.9/24", "10.1.2.0/24"},     {" 10.1.2.0 / 24 ", "10.1.2.0/24"}, {"10.1.2.0/+24", "10.1.2.0/24"},
        {"10.1.0.0/16", "10.1.0.0/16"},     {"10.1.2.3/0", "0.0.0.0/0"},        {"10.1.2.3/32", "10.1.2.3/32"},
        {"10.1.2.0/33", nullptr},           {"10.1.2/24", nullptr},             {"10.1.2.0", nullptr},
        {"10.1.2.256/24", nullptr},         {"a.b.c.d/24", nullptr},            {"10.1.2.0/-1", nullptr},
        {"10.1.2.0/", nullptr},
    };
    for (const auto& c : cases) {
        const auto subnet = parse_subnet(c.text);
        if (c.read == nullptr) {
            EXPECT_FALSE(subnet.has_value()) << c.text;
        } else {
            // Must be an ASSERT, since the next line dereferences the optional.
            ASSERT_TRUE(subnet.has_value()) << c.text;
            EXPECT_EQ(subnet_text(*subnet), c.read) << c.text;
        }
    }
}

TEST(DecodeLumoLinks, ObjectsArraysAndDefaults) {
    // A record may be an object or an array read by position. The link here is an array in the
    // order network_id, name, subnets, alias, devices, link_allowed, and its device is install_id,
    // name, position, online. The unknown keys "extra" and "ok" are ignored.
    const auto links = decode_lumolinks(parse(R"({"networks":[{"network_id":-4,"subnets":["10.0.0.0/24"],"extra":1}],
        "links":[[9,"far",["10.9.0.0/24"],7,[["dev-a","A",2,true]],true]],"ok":true})"));
    ASSERT_TRUE(links.has_value()) << links.error().message;
    ASSERT_EQ(links->networks.size(), 1u);
    EXPECT_EQ(links->networks[0].network_id, -4);
    EXPECT_EQ(links->networks[0].name, "");
    ASSERT_EQ(links->links.size(), 1u);
    const auto& link = links->links[0];
    EXPECT_EQ(link.network_id, 9);
    EXPECT_EQ(link.alias, 7);
    EXPECT_TRUE(link.link_allowed);
    ASSERT_EQ(link.devices.size(), 1u);
    EXPECT_EQ(link.devices[0].install_id, "dev-a");
    EXPECT_EQ(link.devices[0].position, 2);
    EXPECT_TRUE(link.devices[0].online);

    // Both lists may be missing from an answer, which then decodes without an error.
    EXPECT_TRUE(decode_lumolinks(parse("{}")).has_value());
}

TEST(DecodeLumoLinks, RefusesWrongTypesAndRanges) {
    // The numbers sit just past a limit: alias is an unsigned 16-bit value, so 65536 is one too
    // large, and 9223372036854775808 is one more than a signed 64-bit id can hold. 1.0 is refused
    // as an id although it is whole, and a positional record may not have a seventh element.
    const char* bad[] = {
        R"({"links":[{"alias":65536}]})",
        R"({"links":[{"alias":-1}]})",
        R"({"links":[{"alias":1.5}]})",
        R"({"links":[{"network_id":1.0}]})",
        R"({"links":[{"network_id":9223372036854775808}]})",
        R"({"links":[{"link_allowed":1}]})",
        R"({"links":[{"devices":[{"position":"1"}]}]})",
        R"({"links":[{"name":null}]})",
        R"({"networks":{}})",
        R"({"links":[[1,"a",[],1,[],true,"one too many"]]})",
        R"({"links":[5]})",
    };
    // parse reports a failure of its own for malformed text, so these cases have to be well-formed
    // JSON that decoding refuses.
    for (const char* text : bad) EXPECT_FALSE(decode_lumolinks(parse(text)).has_value()) << text;
    // The lowest signed 64-bit value still fits, so the id range is tested from both ends.
    EXPECT_TRUE(decode_lumolinks(parse(R"({"links":[{"network_id":-9223372036854775808}]})")).has_value());
}

// A linked network with everything that passes, for the cases to spoil.
LinkedNetwork good_link(std::int64_t id, std::uint16_t alias, std::vector<std::string> subnets = {"10.9.1.0/24"}) {
    return LinkedNetwork{.network_id = id,
                         .name = "n" + std::to_string(id),
                         .subnets = std::move(subnets),
                         .alias = alias,
                         .devices = {{.install_id = "dev-far", .position = 1, .online = true}},
                         .link_allowed = true};
}

// The reference points into v unless v holds the blocked result, so a caller passing a temporary
// must copy it or finish with it in the same expression. A blocked result counts as a failure and
// yields the empty record, which spares the caller a null pointer.
const LumoLinkChecked& checked_of(const LumoLinkValidation& v) {
    static const LumoLinkChecked none;
    const auto* checked = std::get_if<LumoLinkChecked>(&v);
    EXPECT_NE(checked, nullptr);
    return checked != nullptr ? *checked : none;
}

TEST(ValidateLumoLinks, SkipReasons) {
    struct Case {
        const char* name;
        LinkedNetwork link;
        const char* reason;  // nullptr: accepted
    };
    // Takes the link by value, so a case can change its copy inside the table's initialiser.
    auto with = [](LinkedNetwork link, auto change) {
        change(link);
        return link;
    };
    const Case cases[] = {
        {"own id", good_link(1, 5), "this device carries that network itself"},
        {"not allowed", with(good_link(20, 5), [](auto& l) { l.link_allowed = false; }), "link not allowed"},
        {"alias 0", good_link(20, 0), "alias N 0 not in 1..=255"},
        {"alias 256", good_link(20, 256), "alias N 256 not in 1..=255"},
        {"alias 1", good_link(20, 1), nullptr},
        {"alias 255", good_link(20, 255), nullptr},
        {"unreadable", good_link(20, 5, {"10.9.1.0/24", "10.9.2/24"}), "subnet 10.9.2/24 unreadable"},
        {"not /24", good_link(20, 5, {"10.1.0.9/16"}), "subnet 10.1.0.0/16 is not a /24"},
        {"no subnets", good_link(20, 5, {}), "no subnets"},
        {"responsible", with(good_link(20, 5), [](auto& l) { l.devices.push_back({.install_id = "me"}); }),
         "this device is responsible for that network"},
        {"no device", with(good_link(20, 5), [](auto& l) { l.devices = {{.install_id = "", .online = true}}; }),
         "no responsible device"},
        {"offline only", with(good_link(20, 5), [](auto& l) { l.devices[0].online = false; }), nullptr},
    };
    for (const auto& c : cases) {
        // Own network 1 is what the "own id" case collides with. Its subnet overlaps none of the
        // links' subnets.
        const LumoLinks links{.networks = {{.network_id = 1, .subnets = {"192.168.1.0/24"}}}, .links = {c.link}};
        const auto result = validate_lumolinks(links, "me");
        const auto& checked = checked_of(result);
        if (c.reason == nullptr) {
            EXPECT_TRUE(checked.accepted.contains(c.link.network_id)) << c.name;
            EXPECT_TRUE(checked.skipped.empty()) << c.name;
        } else {
            ASSERT_TRUE(checked.skipped.contains(c.link.network_id)) << c.name;
            EXPECT_EQ(checked.skipped.at(c.link.network_id), c.reason) << c.name;
            EXPECT_TRUE(checked.accepted.empty()) << c.name;
        }
    }
}

TEST(ValidateLumoLinks, OwnNetworkWiderThan24BlocksEverything) {
    // The unreadable "junk" is passed over and a /25 is narrow enough, so the /23 alone causes the
    // block. The otherwise good link 20 is held back with it.
    LumoLinks links{.networks = {{.network_id = 1, .subnets = {"junk", "10.0.0.0/25", "10.0.0.0/23"}}},
                    .links = {good_link(20, 5)}};
    const auto result = validate_lumolinks(links, "me");
    const auto* blocked = std::get_if<LumoLinkBlocked>(&result);
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked_text(blocked->subnet), "blocked: own network wider than /24 (10.0.0.0/23)");

    links.networks[0].subnets = {"junk", "10.0.0.0/25"};
    EXPECT_EQ(checked_of(validate_lumolinks(links, "me")).accepted.size(), 1u);
}

TEST(ValidateLumoLinks, AliasClaimedOnlyByAcceptedLinks) {
    // Both links ask for alias 7. One of them keeps it, and the reason given for the other names
    // the holder.
    LumoLinks links{.links = {good_link(30, 7), good_link(31, 7)}};
    auto checked = checked_of(validate_lumolinks(links, "me"));
    EXPECT_TRUE(checked.accepted.contains(30));
    EXPECT_EQ(checked.skipped.at(31), "alias N 7 also used by network 30");

    links.links[0].link_allowed = false;  // refused: claims nothing
    checked = checked_of(validate_lumolinks(links, "me"));
    EXPECT_TRUE(checked.accepted.contains(31));
    EXPECT_EQ(checked.skipped.at(30), "link not allowed");
}

TEST(ValidateLumoLinks, DevicesSortedSubnetsDeduplicatedAndRows) {
    LinkedNetwork a = good_link(40, 3, {"10.1.2.9/24", "10.1.3.0/24", "10.1.2.0/24", "192.168.1.0/24"});
    // The positions are out of order. The device without an install id would sort first at
    // position 0 but is dropped, and a and a2 share position 1.
    a.devices = {{.install_id = "c", .position = 3},
                 {.install_id = "", .position = 0},
                 {.install_id = "a", .position = 1},
                 {.install_id = "b", .position = 2},
                 {.install_id = "a2", .position = 1}};
    LinkedNetwork b = good_link(41, 4, {"10.1.3.0/24", "10.5.5.0/24"});
    const LumoLinks links{.networks = {{.network_id = 1, .subnets = {"192.168.1.128/25"}}}, .links = {b, a}};
    const auto checked = checked_of(validate_lumolinks(links, "me"));
    ASSERT_EQ(checked.accepted.size(), 2u);
    const auto& la = checked.accepted.at(40);
    std::vector<std::string> order;
    for (const auto& d : la.devices) order.push_back(d.install_id);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a2", "b", "c"}));
    EXPECT_EQ(subnet_text(la.alias_subnet), "100.79.3.0/24");

    // Rows by ascending network id; the alias on each link's first row; a
    // subnet shared by two links or inside an own network is not direct.
    std::vector<std::string> rows;
    for (const auto& r : checked.rows) {
        rows.push_back(std::to_string(r.network_id) + " " + subnet_text(r.real) + " " +
                       (r.alias ? subnet_text(*r.alias) : "-") + (r.direct ? " direct" : ""));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "40 10.1.2.0/24 100.79.3.0/24 direct",
                        "40 10.1.3.0/24 -",
                        "40 192.168.1.0/24 -",
                        "41 10.1.3.0/24 100.79.4.0/24",
                        "41 10.5.5.0/24 - direct",
                    }));
}

}  // namespace
}  // namespace telvoro
