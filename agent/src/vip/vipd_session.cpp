/*
 * Fetches a bridge session by running curl once and sorts the outcome into a session or a
 * VipdSessionError. obtain_vipd_bridge_session builds the request, feeds it to curl as a
 * configuration on standard input, and hands the finished run to read_vipd_session_answer.
 * VipdSessionSource keeps the last success in cached_ under its mutex, so current_session can
 * answer without a request while remint_session makes a new one. Errors carry both a text for logs
 * and a notice about the device's standing.
 */
#include "vip/vipd_session.h"

#include <charconv>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/process.h"
#include "service/refusal.h"
#include "service/signing.h"
#include "vip/vipd_files.h"

namespace telvoro {

namespace {

std::string_view transient_structural_name(TransientCause cause) {
    switch (cause) {
        case TransientCause::NetworkDown: return "NetworkDown";
        case TransientCause::ConnectionLost: return "ConnectionLost";
        case TransientCause::RetryLater: return "RetryLater";
        case TransientCause::ServerError: return "ServerError";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can point out a cause added later.
    return "ServerError";
}

void add_line(std::string& config, std::string_view key, std::string_view value) {
    config += key;
    config += " = ";
    config += quote_curl_config_value(value);
    config += '\n';
}

// A text member, or a number written in decimal; none when blank.
std::optional<std::string> session_value(const Json& answer, const char* key) {
    // An id sent as the number 42 becomes "42"; a boolean, null, array or object counts as
    // missing.
    const auto it = answer.find(key);
    if (it == answer.end()) return std::nullopt;
    std::string text;
    if (it->is_string()) {
        // The unsigned test comes first because an unsigned number also passes is_number_integer,
        // and one above the signed 64-bit range would turn negative there.
        text = it->get<std::string>();
    } else if (it->is_number_unsigned()) {
        text = std::to_string(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
        text = std::to_string(it->get<std::int64_t>());
    } else if (it->is_number_float()) {
        text = it->dump();
    } else {
        return std::nullopt;
    }
    // Trimming serves the blank test only; the value is returned with its spaces as the service
    // sent it.
    if (trim(text).empty()) return std::nullopt;
    return text;
}

std::string first_line_of(std::string_view text) {
    const std::string lossy = utf8_lossy(text);
    return std::string(trim(std::string_view(lossy).substr(0, lossy.find('\n'))));
}

}  // namespace

// One overload per alternative: a refusal kind added to the variant does not compile here until it
// gets its own text.
std::string structural_refusal_text(const BridgeRefusal& refusal) {
    struct Visitor {
        std::string operator()(const BridgeRefusal::NewSession&) const { return "NewSession"; }
        std::string operator()(const BridgeRefusal::Replaced&) const { return "Replaced"; }
        std::string operator()(const BridgeRefusal::Reauth& r) const {
            return r.kind == ReauthKind::KeyRetired ? "Reauth(KeyRetired)" : "Reauth(AuthRefused)";
        }
        std::string operator()(const BridgeRefusal::Transient& t) const {
            const std::string hint = t.retry_hint ? fmt::format("Some({})", *t.retry_hint) : "None";
            return fmt::format("Transient({}, {})", transient_structural_name(t.cause), hint);
        }
    };
    return std::visit(Visitor{}, refusal.value);
}

std::string VipdSessionError::text() const {
    switch (kind) {
        case Kind::Refused:
            return fmt::format("user_getsession refused (HTTP {}, {})", status, structural_refusal_text(refusal));
        case Kind::Unreachable: return fmt::format("user_getsession unreachable: {}", detail);
        case Kind::NoSession: return "user_getsession answered without a session";
        case Kind::Missing: return fmt::format("no {} to ask user_getsession with", detail);
    }
    return "user_getsession failed";
}

// Only a Refused error passes on the service's own verdict. An unreachable service counts as
// NetworkDown, and an answer without a session or a missing setting as ServerError, both transient
// and without a retry hint.
VipdRefusalNotice VipdSessionError::notice() const {
    switch (kind) {
        case Kind::Refused: return {refusal, false};
        case Kind::Unreachable: return {{BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}}, false};
        case Kind::NoSession:
        case Kind::Missing: break;
    }
    return {{BridgeRefusal::Transient{TransientCause::ServerError, std::nullopt}}, false};
}

// The whole request travels in this text, so the bearer key and the body stay off curl's command
// line. curl's own limit of 20 seconds lies below the default run_limit of 30, so a slow request
// normally ends with curl's error text and not with a killed process.
std::string vipd_session_config(std::string_view url, const HeaderList& headers, std::string_view body) {
    std::string config;
    add_line(config, "url", url);
    config += "request = \"POST\"\n";
    for (const auto& [name, value] : headers) add_line(config, "header", fmt::format("{}: {}", name, value));
    add_line(config, "data-binary", body);
    config += "max-time = \"20\"\n";
    config += "connect-timeout = 10\n";
    // The progress meter goes but error messages stay; read_vipd_session_answer quotes the first
    // line of them.
    config += "silent\n";
    config += "show-error\n";
    // curl itself expands this, putting the status on a line of its own after the body: a body of
    // {} with status 200 arrives as {}, a line feed, then 200.
    config += "write-out = \"\\n%{http_code}\"\n";
    return config;
}

VipdSessionResult<VipdSession> read_vipd_session_answer(const CurlRun& run, const VipdSessionSettings& settings,
                                                        std::int64_t now_unix) {
    const std::string out = utf8_lossy(run.out);
    // The last line feed is the one write-out added, so line feeds inside the body do no harm.
    const auto cut = out.rfind('\n');
    std::optional<std::uint16_t> status;
    if (cut != std::string::npos) {
        const std::string_view digits = trim(std::string_view(out).substr(cut + 1));
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The digits must fill the whole last line. curl writes 000 when no HTTP answer came,
        // which parses as 0 and so counts as no status.
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() && value != 0) status = value;
    }
    if (!status) {
        const int code = run.status.code ? *run.status.code : -1;
        std::string err = first_line_of(run.err);
        if (err.empty()) err = "no answer";
        return std::unexpected(VipdSessionError{VipdSessionError::Kind::Unreachable, 0, {},
                                                fmt::format("curl exit {}: {}", code, err)});
    }
    auto parsed = parse_json(std::string_view(out).substr(0, cut));
    // A body that is not a JSON object, such as a proxy's HTML error page, becomes an empty
    // object: the lookups below find nothing and the status alone speaks.
    const Json answer = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    // Only 200 can bring a session; another status, 204 included, goes on to be classified as a
    // refusal.
    if (*status == 200) {
        auto id = session_value(answer, "sessionid");
        auto hash = session_value(answer, "sessionhash");
        if (!id || !hash) return std::unexpected(VipdSessionError{VipdSessionError::Kind::NoSession, 0, {}, {}});
        return VipdSession{settings.user_id, std::move(*id), std::move(*hash), settings.auth_key,
                           settings.worker_url, now_unix};
    }
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    std::optional<std::uint32_t> retry_after;
    // The range is checked before narrowing, since 65537 would otherwise come out as code 1. A
    // value out of range or of another type is treated as absent, and so is retry_after below.
    if (const auto it = answer.find("code"); it != answer.end() && it->is_number_unsigned() &&
                                             it->get<std::uint64_t>() < 65536) {
        code = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    if (const auto it = answer.find("reason"); it != answer.end() && it->is_string()) reason = it->get<std::string>();
    if (const auto it = answer.find("retry_after"); it != answer.end() && it->is_number_unsigned() &&
                                                    it->get<std::uint64_t>() < (1ULL << 32)) {
        retry_after = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    return std::unexpected(VipdSessionError{VipdSessionError::Kind::Refused, *status,
                                            classify_bridge_refusal(*status, code, reason, retry_after), {}});
}

VipdSessionResult<VipdSession> obtain_vipd_bridge_session(const VipdSessionSettings& settings,
                                                          const std::stop_token& stop) {
    using Kind = VipdSessionError::Kind;
    if (settings.user_id.empty()) return std::unexpected(VipdSessionError{Kind::Missing, 0, {}, "user id"});
    if (settings.api_url.empty()) return std::unexpected(VipdSessionError{Kind::Missing, 0, {}, "ostrelinApiUrl"});
    std::string url = settings.api_url;
    // A base ending in "/v1" and one ending in "/v1/" both lead to "/v1/user_getsession".
    if (!url.ends_with('/')) url += '/';
    url += "user_getsession";

    HeaderList headers{{"Authorization", "Bearer " + settings.auth_key}, {"Content-Type", "application/json"}};
    // A device without a private key sends the bearer key alone, with no signature headers.
    if (settings.device.signer.private_key) {
        for (auto& header : sign_bridge_request(settings.device, settings.user_id, unix_now_unsigned())) {
            headers.push_back(std::move(header));
        }
    }
    const std::string body = to_wire_json(Json{{"userid", settings.user_id}});

    SpawnOptions options;
    options.program = settings.curl;
    // "-q" first keeps the user's own curl settings out of the request.
    options.args = {"-q", "-K", "-"};
    auto run = run_piped(std::move(options), vipd_session_config(url, headers, body), settings.run_limit, stop);
    // This is a run that gave no result at all; a curl that ran and failed is judged in
    // read_vipd_session_answer. Both end as Unreachable.
    if (!run) {
        const std::string words = run.error().sys_errno != 0 ? std::string(io_error_words(run.error().sys_errno))
                                                             : run.error().message;
        return std::unexpected(VipdSessionError{Kind::Unreachable, 0, {}, fmt::format("curl not started: {}", words)});
    }
    return read_vipd_session_answer(CurlRun{run->status, std::move(run->out), std::move(run->err)}, settings,
                                    unix_now());
}

VipdSessionResult<VipdSession> VipdSessionSource::current_session(const std::stop_token& stop) {
    // The lock is held through the request, so a second caller waits and then finds the cached
    // session. Failures are not cached: the next call asks again.
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    auto session = obtain_vipd_bridge_session(settings_, stop);
    if (!session) return session;
    log_info("bridge session obtained, sessionid {}", replace_control_chars(session->session_id));
    cached_ = *session;
    return session;
}

VipdSessionResult<VipdSession> VipdSessionSource::remint_session(const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    const std::string was = cached_ ? cached_->session_id : "-";
    // Dropped before the request, so that a failed re-mint cannot leave the old session for
    // current_session to hand out again.
    cached_.reset();
    auto session = obtain_vipd_bridge_session(settings_, stop);
    if (!session) return session;
    log_info("bridge session re-minted, sessionid {} (was {})", replace_control_chars(session->session_id),
             replace_control_chars(was));
    cached_ = *session;
    return session;
}

// Needs no lock: it reads only settings_, which no method changes. The key enters as a
// fingerprint, so the identity can be compared without holding the key itself.
VipdIdentityKey VipdSessionSource::identity_key() const {
    return VipdIdentityKey{vipd_key_fingerprint(settings_.auth_key), settings_.worker_url};
}

}  // namespace telvoro
