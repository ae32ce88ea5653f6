/*
 * Registers this machine with the Device Lumo API and records the result in the state folder and
 * in LumoServiceState. enrol_device makes one attempt: it reads the pending Lobby Code, honours
 * the wait, makes sure that install id and key are on disk, and sends the signed request. Success
 * writes identity.json, removes the pending code and makes a poll due. Failures set last_error and
 * next_enrol_at, so the function may be called repeatedly and decides itself whether it is time.
 */
#include "devicelumo/enrol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "core/deployment.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "core/log.h"

namespace telvoro::devicelumo {

namespace {

// "mid-" from a machine id of at least 16 hex digits; none otherwise.
std::optional<std::string> derived_install_id(const InstallIdSources& sources) {
    // Containers started from one image can carry the same machine-id, so an id derived from it
    // would not tell them apart.
    if (sources.in_container && sources.in_container()) return std::nullopt;
    if (platform::detect_container(sources.host)) return std::nullopt;
    // A system file, not one of ours: it may be a link (to /var/lib/dbus/machine-id, say).
    auto text = read_file(sources.host.root / "etc/machine-id", {.max_bytes = 4096});
    if (!text) return std::nullopt;
    const std::string_view id = trim(*text);
    if (id.size() < 16 || !std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    // Only a tagged hash leaves here, not the machine id itself. The same machine id gives the
    // same result each time: "mid-" and 32 hex digits.
    return "mid-" + sha256_hex(std::string(deployment::kDeviceLumoInstallIdTag) + std::string(id)).substr(0, 32);
}

// For failures on this machine, before or after the request. failed_attempts stays as it is, so
// they do not lengthen the delay after API errors.
void fail_attempt(LumoServiceState& state, std::string text, std::uint64_t retry_at) {
    state.last_error = std::move(text);
    state.next_enrol_at = retry_at;
}

// The key of device.key, made on first use; an error text when it is not usable.
Result<DeviceKey> ensure_device_key(const fs::path& state_dir) {
    auto key = read_device_key_file(state_dir);
    if (key) return key;
    // Only a missing file leads to a new key. Any other error is passed on, so a key that exists
    // but cannot be read is not overwritten.
    if (key.error().sys_errno != ENOENT) return std::unexpected(key.error());
    auto made = DeviceKey::generate();
    if (!made) return made;
    // Stored before it is used: otherwise the API could know a key that is lost at the next start.
    if (auto written = write_device_key(state_dir, *made); !written) return std::unexpected(written.error());
    log_info("devicelumo: new Ed25519 key {}", made->text());
    return made;
}

Json enrolment_body(const Json& facts_in, const PendingEnrolment& pending, const std::string& install_id,
                    const DeviceKey& key) {
    // Works on a copy, where the pending name and tags replace collected facts of the same name.
    Json facts = facts_in.is_object() ? facts_in : Json::object();
    if (!pending.name.empty()) facts["name"] = pending.name;
    if (!pending.tags.empty()) facts["tags"] = pending.tags;
    return Json{{"facts", facts}, {"install_id", install_id}, {"lobby_code", pending.lobby_code},
                {"public_key", key.text()}};
}

void on_enrol_failure(LumoServiceState& state, const LumoApiResult& result, const PendingEnrolment& pending,
                      std::uint64_t now) {
    const std::string text = format_http_failure(result);
    log_warn("devicelumo: enrol refused: {}", text);
    state.last_error = text;
    switch (classify_api_error(result)) {
        case LumoErrorClass::retry:
        case LumoErrorClass::slow_retry:
        case LumoErrorClass::unknown_device: {
            // Counted before the delay is computed, so the first failure is passed to retry_delay
            // as 1.
            state.failed_attempts += 1;
            const auto poll = state.config ? std::optional(state.config->poll_seconds) : std::nullopt;
            state.next_enrol_at = now + retry_delay(state.failed_attempts, poll, result);
            break;
        }
        case LumoErrorClass::key_in_use: {
            std::error_code ignored;
            // With the file gone, ensure_device_key finds ENOENT on the next attempt and makes a
            // fresh key.
            fs::remove(state.state_dir / "device.key", ignored);
            state.next_enrol_at = now + 60;
            break;
        }
        case LumoErrorClass::refused:
            state.operator_message = refusal_message(result);
            // Remembered so that enrol_device can tell a newly supplied code from the refused one,
            // which waits an hour.
            state.refused_lobby_code = pending.lobby_code;
            state.next_enrol_at = now + 3600;
            break;
    }
}

}  // namespace

InstallIdSources system_install_id_sources() { return InstallIdSources{.host = {}, .in_container = is_in_container}; }

Result<std::string> ensure_install_id(const fs::path& state_dir, const InstallIdSources& sources) {
    // A valid stored id wins over the environment and the machine id, so later changes to those do
    // not alter who this machine is.
    if (auto kept = read_state_bytes(state_dir / "install_id", 4096)) {
        const std::string_view id = trim(*kept);
        if (is_valid_install_id(id)) return std::string(id);
    }
    std::string id;
    if (auto env = sources.host.env ? sources.host.env("TELVORO_LUMO_INSTALL_ID") : std::nullopt;
        env && is_valid_install_id(trim(*env))) {
        id = std::string(trim(*env));
    } else if (auto derived = derived_install_id(sources)) {
        id = std::move(*derived);
    } else {
        // The last resort is random and differs on each call, so it holds only through the file
        // written below; a failed write is therefore an error.
        id = "rnd-" + hex_lower(std::span<const std::uint8_t>(random_bytes(16)));
    }
    if (auto written = write_state_file(state_dir / "install_id", id + "\n"); !written) {
        return std::unexpected(written.error());
    }
    return id;
}

EnrolOutcome enrol_device(LumoServiceState& state, std::uint64_t now, const InstallIdSources& sources) {
    auto pending = read_enrol_file(state.state_dir);
    if (!pending) {
        state.operator_message = "not enrolled: no Device Lobby Code (re-run the installer with --lumo --lobby-code <code>)";
        return EnrolOutcome::no_code;
    }
    // A code other than the refused one skips the wait. After a refusal at 1000, next_enrol_at is
    // 4600: at 1500 the same code returns here, while a different one is sent at once. Without an
    // earlier refusal a changed code waits like any other.
    const bool new_code = state.refused_lobby_code && *state.refused_lobby_code != pending->lobby_code;
    // attempted is also the answer while waiting; no_code is kept for a missing pending enrolment.
    if (now < state.next_enrol_at && !new_code) return EnrolOutcome::attempted;

    auto install_id = ensure_install_id(state.state_dir, sources);
    if (!install_id) {
        fail_attempt(state, "install id not written: " + install_id.error().message, now + 60);
        return EnrolOutcome::attempted;
    }
    auto key = ensure_device_key(state.state_dir);
    if (!key) {
        fail_attempt(state, "device.key not usable: " + key.error().message, now + 3600);
        return EnrolOutcome::attempted;
    }
    log_info("devicelumo: enrolling install {} with Lobby Code {}", *install_id, mask_lobby_code(pending->lobby_code));

    const Json facts = state.collect_facts ? state.collect_facts() : Json::object();
    LumoApiResult result = post_signed_request(state.api, "/devicelumo/v1/enrol", "enrol:" + *install_id,
                                               std::nullopt, *key, enrolment_body(facts, *pending, *install_id, *key));
    if (const auto* answer = std::get_if<LumoAnswer>(&result)) {
        const Json& body = answer->body;
        std::string device_id;
        if (body.is_object() && body.contains("device_id") && body["device_id"].is_string()) {
            device_id = to_lower_ascii(trim(body["device_id"].get_ref<const std::string&>()));
        }
        if (!is_uuid_text(device_id)) {
            // An answer without a usable device id is turned into a refusal and takes the common
            // failure path below. body refers into result, so it must not be read after this
            // assignment.
            result = LumoRefused{{"invalid_answer", "the enrol answer carries no device id", std::nullopt, 200}};
        } else {
            auto text_of = [&](const char* name, std::string fallback) {
                return body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : fallback;
            };
            LumoIdentity identity{.device_id = device_id,
                                  .company = text_of("company", ""),
                                  .install_id = *install_id,
                                  .public_key = key->text(),
                                  .enrolled_at = now};
            // The identity goes to disk before the pending code is removed. If the write fails,
            // the code is still there for the next attempt and the state in memory does not claim
            // an enrolment.
            if (auto written = write_identity_file(state.state_dir, identity); !written) {
                fail_attempt(state, "identity.json not written: " + written.error().message, now + 60);
                return EnrolOutcome::attempted;
            }
            remove_enrol_file(state.state_dir);
            const bool is_new = body.contains("new") && body["new"].is_boolean() && body["new"].get<bool>();
            log_info("devicelumo: enrolled as {} ({}{})", device_id, clean_text(text_of("status", "lobby")),
                     is_new ? ", new" : "");
            state.identity = std::move(identity);
            // The key is moved out here, so the public text had to be copied into the identity
            // earlier.
            state.device_key = std::move(*key);
            state.operator_message.reset();
            state.last_error.reset();
            state.refused_lobby_code.reset();
            // Makes the first config poll due immediately.
            state.next_poll_at = now;
            return EnrolOutcome::attempted;
        }
    }
    on_enrol_failure(state, result, *pending, now);
    return EnrolOutcome::attempted;
}

// Keeps a code recognisable in the log without printing it whole: "ABCD1234WXYZ" becomes
// "ABCD…WXYZ". Under 12 characters, the eight shown would leave fewer than four hidden, so nothing
// of the code is shown.
std::string mask_lobby_code(std::string_view code) {
    if (code.size() < 12) return "\u2026";
    return std::string(code.substr(0, 4)) + "\u2026" + std::string(code.substr(code.size() - 4));
}

}  // namespace telvoro::devicelumo
