/*
 * Decides which responsible device carries each linked network and returns the decisions as steps
 * for the caller to perform. A fetched set is validated, compared with the remembered state and
 * turned into starts, stops and switches; between fetches, the choice of the active link reacts to
 * the path and idle times held in the slots. Both change LinkPlanState as they produce steps, so
 * the steps must be carried out in order. A switch runs the new link beside the old one, which is
 * stopped once the new one is direct.
 */
#include "vip/lumolink_plan.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvoro {

namespace {

using namespace std::chrono_literals;

// The connecting limit is inclusive and the down limit is not: a link connecting for exactly 90 s
// has timed out, one down for exactly 60 s has not.
constexpr auto kConnectingTimeout = 90s;
constexpr auto kDownTimeout = 60s;
constexpr auto kIdleBeforePrimary = 300s;

// Joins several lambdas into one visitor. A step type without a matching lambda then fails to
// compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The result points into the given vector and is valid only while that vector is unchanged.
// Validated lists are sorted by position, so this is the preferred device that is online.
const ResponsibleDevice* first_online(const std::vector<ResponsibleDevice>& devices) {
    const auto found = std::ranges::find_if(devices, &ResponsibleDevice::online);
    return found == devices.end() ? nullptr : &*found;
}

bool lists_device(const std::vector<ResponsibleDevice>& devices, const std::string& device) {
    return std::ranges::any_of(devices, [&](const auto& d) { return d.install_id == device; });
}

// Age counts from slot.since, so whoever changes a slot's path must set that time too. A direct
// link does not time out.
bool timed_out(const LinkSlot& slot, MonoTime now) {
    const auto age = now - slot.since;
    switch (slot.path) {
        case LinkPath::Connecting: return age >= kConnectingTimeout;
        case LinkPath::Down: return age > kDownTimeout;
        case LinkPath::Direct: return false;
    }
    return false;
}

// The first online device after `after` (cyclically, from the start when it is
// not listed) that is neither `after` nor `excluding`.
std::optional<std::string> next_candidate(const std::vector<ResponsibleDevice>& devices, const std::string& after,
                                          const std::string* excluding) {
    if (devices.empty()) return std::nullopt;
    const auto at = std::ranges::find(devices, after, &ResponsibleDevice::install_id);
    // For devices A, B, C and after = B the start is 2, giving the order C, A, B; B itself is then
    // passed over by the test below.
    const std::size_t start = at == devices.end() ? 0 : static_cast<std::size_t>(at - devices.begin()) + 1;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[(start + i) % devices.size()];
        if (!d.online || d.install_id == after || (excluding != nullptr && d.install_id == *excluding)) continue;
        return d.install_id;
    }
    return std::nullopt;
}

// Overwrites a pending slot without a word, so a caller replacing one must issue its Stop first.
// The active link is not touched.
void begin_switch(Carrier& carrier, const std::string& device, bool back_to_primary, MonoTime now,
                  std::vector<LinkPlanStep>& steps) {
    carrier.pending = new_link_slot(device, now);
    carrier.back_to_primary = back_to_primary;
    steps.push_back(plan_step::Start{carrier.network_id, device});
}

// What the set asks of one network, carried out in order once all are known.
struct Intent {
    // Intents are gathered before they are applied, because applying them adds and removes entries
    // in the very map that is being walked.
    enum class Kind { Start, Stop, SwitchTo, NoCarrierOnline } kind;
    std::int64_t network_id;
    std::string device;  // start / switch target
    std::string reason;  // stop / switch
};

// Carried networks come first, then accepted ones that have no carrier yet. The validation holds
// either a blocked or a checked result, so checked is non-null wherever blocked is null.
void collect_carried_intents(const LinkPlanState& state, const LumoLinkValidation& validation,
                             std::vector<Intent>& intents) {
    const auto* blocked = std::get_if<LumoLinkBlocked>(&validation);
    const auto* checked = std::get_if<LumoLinkChecked>(&validation);
    for (const auto& [id, carrier] : state.carriers) {
        // A block stops every carrier, whatever its own network looks like.
        if (blocked != nullptr) {
            intents.push_back({Intent::Kind::Stop, id, {}, blocked_text(blocked->subnet)});
            continue;
        }
        const auto accepted = checked->accepted.find(id);
        if (accepted != checked->accepted.end()) {
            // The active device only has to be listed. Being offline is no reason to switch here;
            // a link that fails is left to the path timeouts.
            if (lists_device(accepted->second.devices, carrier.active.device)) continue;
            const std::string reason = "device no longer responsible";
            if (const auto* online = first_online(accepted->second.devices)) {
                intents.push_back({Intent::Kind::SwitchTo, id, online->install_id, reason});
            } else {
                // Nobody is online to take over, and the old device may no longer carry the
                // network, so the link ends without a successor.
                intents.push_back({Intent::Kind::Stop, id, {}, reason});
            }
            continue;
        }
        const auto skipped = checked->skipped.find(id);
        intents.push_back({Intent::Kind::Stop, id, {},
                           skipped != checked->skipped.end() ? skipped->second : std::string("no longer linked")});
    }
    // When blocked there is nothing to start.
    if (checked == nullptr) return;
    for (const auto& [id, link] : checked->accepted) {
        if (state.carriers.contains(id)) continue;
        if (const auto* online = first_online(link.devices)) {
            intents.push_back({Intent::Kind::Start, id, online->install_id, {}});
        } else {
            intents.push_back({Intent::Kind::NoCarrierOnline, id, {}, {}});
        }
    }
}

// checked is dereferenced for Start alone, and Start intents arise only from a checked set; a
// blocked set yields only stops.
void carry_out(LinkPlanState& state, const Intent& intent, const LumoLinkChecked* checked, MonoTime now,
               std::vector<LinkPlanStep>& steps) {
    switch (intent.kind) {
        case Intent::Kind::Start: {
            Carrier carrier{.network_id = intent.network_id,
                            .devices = checked->accepted.at(intent.network_id).devices,
                            .active = new_link_slot(intent.device, now)};
            state.carriers[intent.network_id] = std::move(carrier);
            // Forgetting the network here lets a later loss of all its devices be announced again.
            state.no_carrier.erase(intent.network_id);
            steps.push_back(plan_step::Start{intent.network_id, intent.device});
            return;
        }
        case Intent::Kind::Stop: {
            const auto found = state.carriers.find(intent.network_id);
            if (found == state.carriers.end()) return;
            // Moved out before the erase, since the device names are still needed for the steps.
            Carrier carrier = std::move(found->second);
            state.carriers.erase(found);
            steps.push_back(plan_step::Stop{intent.network_id, carrier.active.device, intent.reason});
            if (carrier.pending) steps.push_back(plan_step::Stop{intent.network_id, carrier.pending->device, intent.reason});
            return;
        }
        case Intent::Kind::SwitchTo: {
            Carrier& carrier = state.carriers.at(intent.network_id);
            // The wanted switch is already under way. Starting it anew at each fetch would reset
            // its connecting time.
            if (carrier.pending && carrier.pending->device == intent.device) return;
            // The switch is announced first, then a superseded pending link is stopped, then the
            // new one is started.
            steps.push_back(plan_step::Switch{intent.network_id, carrier.active.device, intent.device, intent.reason});
            if (carrier.pending) {
                steps.push_back(plan_step::Stop{intent.network_id, carrier.pending->device, "replaced by a switch"});
            }
            begin_switch(carrier, intent.device, false, now, steps);
            return;
        }
        case Intent::Kind::NoCarrierOnline:
            // insert reports true only for a new entry, so the step comes once and not at every
            // fetch.
            if (state.no_carrier.insert(intent.network_id).second) {
                steps.push_back(plan_step::NoCarrierOnline{intent.network_id});
            }
            return;
    }
}

bool same_rows(const std::vector<AliasRow>& a, const std::vector<AliasRow>& b) { return a == b; }

// Settles one carrier in one of two modes. With a pending link it only decides between that link
// and the active one; without one it looks for a reason to begin a switch, either a timeout or a
// long idle time away from the preferred device.
void choose_for(Carrier& carrier, MonoTime now, std::vector<LinkPlanStep>& steps) {
    const auto id = carrier.network_id;
    if (carrier.pending) {
        // Taken out of the carrier first: a branch that wants to keep waiting puts it back, and in
        // the others the carrier is left without it or with a new one.
        LinkSlot pending = std::move(*carrier.pending);
        carrier.pending.reset();
        if (pending.path == LinkPath::Direct) {
            steps.push_back(plan_step::Stop{id, carrier.active.device, "replaced, the new link is direct"});
            carrier.active = std::move(pending);
            steps.push_back(plan_step::NowVia{id, carrier.active.device});
        } else if (!carrier.back_to_primary && carrier.active.path == LinkPath::Direct &&
                   lists_device(carrier.devices, carrier.active.device)) {
            // Holds only for a switch away from a failing link. On a return to the primary the
            // active link is direct from the start, which would cancel every attempt at once.
            steps.push_back(plan_step::Stop{id, pending.device, "the active link is direct again"});
        } else if (!timed_out(pending, now)) {
            carrier.pending = std::move(pending);
        } else if (carrier.back_to_primary) {
            steps.push_back(plan_step::Stop{id, pending.device, "primary not direct, staying"});
            // Restarts the idle period, so the next attempt waits another 300 s instead of
            // following on the next call.
            if (carrier.active.idle_since) carrier.active.idle_since = now;
        } else if (auto next = next_candidate(carrier.devices, pending.device, &carrier.active.device)) {
            // The search passes over the active device. With A active, B pending and C online, B
            // is stopped and C started, while A keeps running.
            steps.push_back(plan_step::Stop{id, pending.device, "not direct either"});
            begin_switch(carrier, *next, false, now, steps);
        } else {
            // No other device is online, so the timed-out link stays up and can still become
            // direct.
            carrier.pending = std::move(pending);
        }
        return;
    }
    if (timed_out(carrier.active, now)) {
        // The active link keeps running while the candidate connects. With no candidate nothing is
        // stopped, and the next call tries again.
        if (auto next = next_candidate(carrier.devices, carrier.active.device, nullptr)) {
            begin_switch(carrier, *next, false, now, steps);
        }
        return;
    }
    const auto& active = carrier.active;
    // Counts from the later of the two times. A link with since at 100 s and idle_since at 40 s
    // becomes due at 400 s, not at 340 s.
    if (active.path == LinkPath::Direct && active.idle_since &&
        now - std::max(active.since, *active.idle_since) >= kIdleBeforePrimary) {
        const auto* primary = first_online(carrier.devices);
        if (primary != nullptr && primary->install_id != active.device) {
            begin_switch(carrier, primary->install_id, true, now, steps);
        }
    }
}

}  // namespace

// A new slot counts as idle from its start, until whoever reads the activity changes that.
LinkSlot new_link_slot(std::string device, MonoTime now) {
    return LinkSlot{.device = std::move(device), .path = LinkPath::Connecting, .since = now, .idle_since = now, .activity = 0};
}

std::string format_lumolink_plan(const LinkPlanStep& step) {
    return std::visit(
        Overload{
            [](const plan_step::Start& s) { return fmt::format("start link network {} -> {}", s.network_id, s.device); },
            [](const plan_step::Stop& s) {
                return fmt::format("stop link network {} -> {} ({})", s.network_id, s.device, s.reason);
            },
            [](const plan_step::Switch& s) {
                return fmt::format("switch network {} from {} to {} ({}; old stops once new is direct)", s.network_id,
                                   s.from, s.to, s.reason);
            },
            [](const plan_step::NowVia& s) { return fmt::format("network {} now via {}", s.network_id, s.device); },
            [](const plan_step::AliasTable& s) {
                std::string text = fmt::format("alias table ({} rows):", s.rows.size());
                for (const auto& row : s.rows) {
                    text += fmt::format(" [{} {} -> {}{}]", row.network_id, row.alias ? subnet_text(*row.alias) : "-",
                                        subnet_text(row.real), row.direct ? "" : " alias only");
                }
                return text;
            },
            [](const plan_step::NoCarrierOnline& s) {
                return fmt::format("network {}: no responsible device online", s.network_id);
            },
            [](const plan_step::Skipped& s) { return fmt::format("network {} skipped: {}", s.network_id, s.reason); },
            [](const plan_step::Blocked& s) { return blocked_text(s.subnet); },
        },
        step);
}

// Steps come in a fixed order: block, skips, link changes, alias table. Block, skips and table are
// compared with what the state remembers, so an unchanged set fetched again adds none of them.
std::vector<LinkPlanStep> apply_lumolinks(LinkPlanState& state, const LumoLinks& links, MonoTime now) {
    const LumoLinkValidation validation = validate_lumolinks(links, state.own_install_id);
    const auto* checked = std::get_if<LumoLinkChecked>(&validation);
    std::vector<LinkPlanStep> steps;

    std::optional<Subnet> block;
    if (const auto* blocked = std::get_if<LumoLinkBlocked>(&validation)) block = blocked->subnet;
    // The end of a block is remembered but gives no step of its own; its effect shows in the links
    // started again.
    if (block != state.blocked) {
        state.blocked = block;
        if (block) steps.push_back(plan_step::Blocked{*block});
    }

    std::map<std::int64_t, std::string> skipped = checked != nullptr ? checked->skipped : decltype(skipped){};
    for (const auto& [id, reason] : skipped) {
        // A network is reported again when its reason changes, not just when it is first skipped.
        const auto before = state.skip_reasons.find(id);
        if (before == state.skip_reasons.end() || before->second != reason) steps.push_back(plan_step::Skipped{id, reason});
    }
    state.skip_reasons = std::move(skipped);

    std::vector<Intent> intents;
    collect_carried_intents(state, validation, intents);
    for (const auto& intent : intents) carry_out(state, intent, checked, now, steps);

    // A network that leaves the accepted set is forgotten, so it is announced afresh if it returns
    // with nobody online.
    std::erase_if(state.no_carrier, [&](std::int64_t id) { return checked == nullptr || !checked->accepted.contains(id); });
    if (checked != nullptr) {
        for (auto& [id, carrier] : state.carriers) {
            if (const auto link = checked->accepted.find(id); link != checked->accepted.end()) {
                // Carriers that stay take the new order and online flags here; choose_active_link
                // works from this copy until the next fetch.
                carrier.devices = link->second.devices;
            }
        }
    }

    // A blocked set gives an empty table, which withdraws the earlier rows.
    std::vector<AliasRow> rows = checked != nullptr ? checked->rows : std::vector<AliasRow>{};
    if (!same_rows(rows, state.rows)) {
        state.rows = rows;
        // The step carries the whole table, not the difference from the last one.
        steps.push_back(plan_step::AliasTable{std::move(rows)});
    }
    return steps;
}

// Carriers do not affect each other here. The slots must hold the latest paths before the call, as
// nothing is read from the processes.
std::vector<LinkPlanStep> choose_active_link(LinkPlanState& state, MonoTime now) {
    std::vector<LinkPlanStep> steps;
    for (auto& [id, carrier] : state.carriers) choose_for(carrier, now, steps);
    return steps;
}

}  // namespace telvoro
