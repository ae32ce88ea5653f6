#pragma once
// Which responsible device each carried network is reached through: the steps
// that follow from a fetched Lumo Link set, and the once-a-second choice of the
// active link from the paths the link processes report.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "vip/lumolink_records.h"

namespace telvoro {

enum class LinkPath : std::uint8_t { Connecting = 0, Direct = 1, Down = 2 };

struct LinkSlot {
    std::string device{};
    LinkPath path = LinkPath::Connecting;
    MonoTime since{};
    std::optional<MonoTime> idle_since{};
    std::uint32_t activity = 0;
};

LinkSlot new_link_slot(std::string device, MonoTime now);

struct Carrier {
    std::int64_t network_id = 0;
    std::vector<ResponsibleDevice> devices{};
    LinkSlot active{};
    std::optional<LinkSlot> pending{};
    bool back_to_primary = false;
};

namespace plan_step {
struct Start {
    std::int64_t network_id;
    std::string device{};
};
struct Stop {
    std::int64_t network_id;
    std::string device{};
    std::string reason{};
};
struct Switch {
    std::int64_t network_id;
    std::string from{};
    std::string to{};
    std::string reason{};
};
struct NowVia {
    std::int64_t network_id;
    std::string device{};
};
struct AliasTable {
    std::vector<AliasRow> rows{};
};
struct NoCarrierOnline {
    std::int64_t network_id;
};
struct Skipped {
    std::int64_t network_id;
    std::string reason{};
};
struct Blocked {
    Subnet subnet{};
};
}  // namespace plan_step

using LinkPlanStep = std::variant<plan_step::Start, plan_step::Stop, plan_step::Switch, plan_step::NowVia,
                                  plan_step::AliasTable, plan_step::NoCarrierOnline, plan_step::Skipped,
                                  plan_step::Blocked>;

// The step's text as it is logged.
std::string format_lumolink_plan(const LinkPlanStep& step);

// The planner's part of the shared Lumo Link state.
struct LinkPlanState {
    std::string own_install_id{};
    std::map<std::int64_t, Carrier> carriers{};
    std::set<std::int64_t> no_carrier{};
    std::map<std::int64_t, std::string> skip_reasons{};
    std::optional<Subnet> blocked{};
    std::vector<AliasRow> rows{};
};

// Brings the carriers in line with a fetched set.
std::vector<LinkPlanStep> apply_lumolinks(LinkPlanState& state, const LumoLinks& links, MonoTime now);

// Re-decides each carrier's active link from the reported paths.
std::vector<LinkPlanStep> choose_active_link(LinkPlanState& state, MonoTime now);

}  // namespace telvoro
