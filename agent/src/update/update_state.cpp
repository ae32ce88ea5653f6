/*
 * Turns the updater's memory into JSON text and back, and keeps it in update.json. Loading goes
 * through parse_update_state, where a Reader copies members into the structs and remembers in its
 * ok flag whether one had the wrong type; a single bad member rejects the whole text, and
 * load_update_state then starts from an empty state. Saving builds the text in a fixed key order
 * and replaces the file through a temporary one. The remaining functions derive answers from a
 * loaded state, such as the channel and the refused versions, or build the paths of the staged
 * files and the restart request.
 */
#include "update/update_state.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "core/log.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// update.json is small; anything much larger was not written by the agent.
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// Reading fails on the first member of the wrong type; the caller then treats
// the whole file as invalid.
struct Reader {
    // Held by reference, so the parsed JSON must outlive the Reader.
    const Json& object;
    // Only ever goes from true to false. Callers may read several members in a row and test it
    // once at the end, before using what was read.
    bool ok = true;

    const Json* member(std::string_view key) const {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    // An absent key leaves out at its default and is no error; a negative number, a fraction or a
    // null is one.
    void u64(std::string_view key, std::uint64_t& out) {
        if (const Json* v = member(key)) {
            if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
            else ok = false;
        }
    }
    void u32(std::string_view key, std::uint32_t& out) {
        // Starting from the current value lets an absent key pass through u64 and come back
        // unchanged.
        std::uint64_t wide = out;
        u64(key, wide);
        // 4294967295 still fits; 4294967296 fails the read instead of being cut down to 0.
        if (wide > std::numeric_limits<std::uint32_t>::max()) ok = false;
        else out = static_cast<std::uint32_t>(wide);
    }
    void text(std::string_view key, std::string& out) {
        if (const Json* v = member(key)) {
            if (v->is_string()) out = v->get<std::string>();
            else ok = false;
        }
    }
    // Absent and null both read as none.
    void optional_u64(std::string_view key, std::optional<std::uint64_t>& out) {
        const Json* v = member(key);
        if (v == nullptr || v->is_null()) return;
        if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
        else ok = false;
    }
    void optional_text(std::string_view key, std::optional<std::string>& out) {
        const Json* v = member(key);
        if (v == nullptr || v->is_null()) return;
        if (v->is_string()) out = v->get<std::string>();
        else ok = false;
    }
    // Entries read before a bad one stay in out, so the map may be used only once ok has been
    // tested.
    void u64_map(std::string_view key, std::map<std::string, std::uint64_t>& out) {
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_object()) {
            ok = false;
            return;
        }
        for (const auto& [name, value] : v->items()) {
            if (!value.is_number_unsigned()) {
                ok = false;
                return;
            }
            out[name] = value.get<std::uint64_t>();
        }
    }
    bool has_all(std::initializer_list<std::string_view> keys) const {
        return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return member(k) != nullptr; });
    }
};

std::optional<Trial> read_trial(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Reader r{value};
    // These seven must be present; paused_s and offline_since may be missing and then keep their
    // defaults.
    if (!r.has_all({"version", "previous", "channel", "installed_at", "starts", "crashes", "running"})) {
        return std::nullopt;
    }
    Trial trial;
    r.text("version", trial.version);
    r.text("previous", trial.previous);
    r.text("channel", trial.channel);
    r.u64("installed_at", trial.installed_at);
    r.u32("starts", trial.starts);
    r.u32("crashes", trial.crashes);
    // has_all has already shown that the member exists, so the pointer is not null here.
    if (const Json* running = r.member("running"); running->is_boolean()) trial.running = running->get<bool>();
    else return std::nullopt;
    r.u64("paused_s", trial.paused_s);
    r.optional_u64("offline_since", trial.offline_since);
    if (!r.ok) return std::nullopt;
    return trial;
}

std::optional<Report> read_report(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Reader r{value};
    // detail is not required: a report without it is read with an empty one.
    if (!r.has_all({"kind", "version", "channel"})) return std::nullopt;
    Report report;
    r.text("kind", report.kind);
    r.text("version", report.version);
    r.text("channel", report.channel);
    r.text("detail", report.detail);
    if (!r.ok) return std::nullopt;
    return report;
}

OrderedJson trial_json(const Trial& t) {
    // An ordered object writes its keys in the order they are assigned, so moving a line changes
    // the file's text.
    OrderedJson j = OrderedJson::object();
    j["version"] = t.version;
    j["previous"] = t.previous;
    j["channel"] = t.channel;
    j["installed_at"] = t.installed_at;
    j["starts"] = t.starts;
    j["crashes"] = t.crashes;
    j["running"] = t.running;
    j["paused_s"] = t.paused_s;
    if (t.offline_since) j["offline_since"] = *t.offline_since;
    return j;
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

fs::path update_state_path(const fs::path& state_dir) { return state_dir / "update.json"; }

std::string update_state_text(const UpdateState& s) {
    OrderedJson j = OrderedJson::object();
    j["trial"] = s.trial ? trial_json(*s.trial) : OrderedJson(nullptr);
    j["bad"] = s.bad;
    // Empty maps are left out, whereas an empty bad list is still written as an array.
    if (!s.bad_at.empty()) j["bad_at"] = s.bad_at;
    if (!s.issued.empty()) j["issued"] = s.issued;
    OrderedJson pending = OrderedJson::array();
    for (const Report& r : s.pending) {
        pending.push_back({{"kind", r.kind}, {"version", r.version}, {"channel", r.channel}, {"detail", r.detail}});
    }
    j["pending"] = std::move(pending);
    // last_check, channel and last_result are written as null when unset, while the three results
    // further down are omitted. The optional readers take both forms as none.
    j["last_check"] = or_null(s.last_check);
    j["failures"] = s.failures;
    j["channel"] = or_null(s.channel);
    j["last_result"] = or_null(s.last_result);
    if (s.vipd_result) j["vipd_result"] = *s.vipd_result;
    if (s.vip_helper_result) j["vip_helper_result"] = *s.vip_helper_result;
    if (s.link_result) j["link_result"] = *s.link_result;
    return to_pretty_json(j);
}

std::optional<UpdateState> parse_update_state(std::string_view text) {
    // Duplicate keys are refused, so the text cannot carry two differing values for one member.
    const auto parsed = parse_json(text, JsonReadOptions{.reject_duplicate_keys = true});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // Unknown keys are not looked at, so they do not make the text invalid, but they are gone
    // after the next save.
    Reader r{*parsed};
    UpdateState s;
    // An absent or null trial means no probation; a trial that is present but malformed rejects
    // the whole state instead of being dropped.
    if (const Json* trial = r.member("trial"); trial != nullptr && !trial->is_null()) {
        s.trial = read_trial(*trial);
        if (!s.trial) return std::nullopt;
    }
    if (const Json* bad = r.member("bad")) {
        if (!bad->is_array()) return std::nullopt;
        for (const Json& v : *bad) {
            if (!v.is_string()) return std::nullopt;
            s.bad.push_back(v.get<std::string>());
        }
    }
    r.u64_map("bad_at", s.bad_at);
    r.u64_map("issued", s.issued);
    if (const Json* pending = r.member("pending")) {
        if (!pending->is_array()) return std::nullopt;
        for (const Json& v : *pending) {
            auto report = read_report(v);
            if (!report) return std::nullopt;
            s.pending.push_back(std::move(*report));
        }
    }
    r.optional_u64("last_check", s.last_check);
    r.u32("failures", s.failures);
    r.optional_text("channel", s.channel);
    r.optional_text("last_result", s.last_result);
    r.optional_text("vipd_result", s.vipd_result);
    r.optional_text("vip_helper_result", s.vip_helper_result);
    r.optional_text("link_result", s.link_result);
    // Covers every read made through r above; the trial and the reports have their own Readers and
    // were tested where they were read.
    if (!r.ok) return std::nullopt;
    return s;
}

UpdateState load_update_state(const fs::path& state_dir) {
    const auto text = read_file(update_state_path(state_dir), ReadFileOptions{.max_bytes = kMaxStateBytes});
    if (!text) return {};
    // The caller cannot tell an invalid file from a missing one: both give default values, with no
    // trial and nothing refused.
    return parse_update_state(*text).value_or(UpdateState{});
}

void save_update_state(const UpdateState& state, const fs::path& state_dir) {
    // The temporary file lies in the same folder as update.json, as a rename cannot cross file
    // systems.
    const auto written = replace_file_via_temp(update_state_path(state_dir), state_dir / "update.json.tmp",
                                               update_state_text(state),
                                               ReplaceOptions{.mode = 0644, .sync = &platform::full_sync});
    if (!written) {
        const int err = written.error().sys_errno;
        // A failure without a system error number is logged with its own message instead.
        log_warn("update.json not written: {}", err != 0 ? std::string(io_error_words(err)) : written.error().message);
    }
}

std::string effective_update_channel(const UpdateState& state) {
    // Reports and checks can name a newer channel than the one the trial was installed from, so
    // the stored channel wins.
    if (state.channel) return *state.channel;
    if (state.trial) return state.trial->channel;
    return "stable";
}

std::vector<std::string> refused_versions(const UpdateState& state, std::uint64_t now) {
    std::vector<std::string> refused;
    for (const std::string& version : state.bad) {
        const auto at = state.bad_at.find(version);
        // The clock test must precede the subtraction: for a time before the mark, the unsigned
        // difference would wrap to a huge number and lift the refusal. A version marked at 1000000
        // is refused up to 1604799 and no longer at 1604800.
        if (at == state.bad_at.end() || now < at->second || now - at->second < kBadForSeconds) {
            refused.push_back(version);
        }
    }
    return refused;
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    // += adds to the name without a separator, so /opt/agent becomes /opt/agent.new in the same
    // folder; / would make a path below it.
    out += std::string(suffix);
    return out;
}
fs::path part_path(const fs::path& exe) { return path_with_suffix(exe, ".part"); }
fs::path new_path(const fs::path& exe) { return path_with_suffix(exe, ".new"); }
fs::path new_record_path(const fs::path& exe) { return path_with_suffix(exe, ".new.sha256"); }
fs::path prev_path(const fs::path& exe) { return path_with_suffix(exe, ".prev"); }

fs::path restart_request_path(const fs::path& state_dir) { return state_dir / "restart-request"; }

bool restart_request_pending(const fs::path& state_dir) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as a request. If the
    // status cannot be read, the answer is no.
    return fs::exists(fs::symlink_status(restart_request_path(state_dir), ec));
}

void remove_restart_request(const fs::path& state_dir) {
    // A request that is already gone is no error, and other failures are ignored too.
    std::error_code ignored;
    fs::remove(restart_request_path(state_dir), ignored);
}

}  // namespace telvoro
