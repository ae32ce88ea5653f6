/*
 * Turns the text of a properties file into a checked AgentConfig, or into a ConfigError saying why
 * not. Text flows one way: the UTF-8 check, joining of continued lines, splitting into key and
 * value, unescaping, then a list with one entry per key. From that list build_agent_config fills
 * in defaults, sorts each endpoint and the public key into a backend generation by host name or
 * token claims, and refuses V1 parts and insecure URLs. The functions share no mutable state; the
 * one outside input besides the file is an environment variable that permits insecure URLs.
 */
#include "core/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "core/deployment.h"

namespace telvoro {

namespace {

// Settings of the service's deployment.
constexpr std::string_view kDefaultBridgeUrl = deployment::kDefaultBridgeUrl;
constexpr std::string_view kDefaultOnlineStatusUrl = "wss://online.telvoro.io/status";
// These host and domain names must stay in lower case, because the generation checks lower the
// host they examine before comparing.
constexpr std::array<std::string_view, 2> kCurrentApiHosts = {"api.telvoro.io", "api-eu.telvoro.io"};
constexpr std::string_view kOlderLoginHost = "login.ostrelin.io";
constexpr std::string_view kOlderAccountServerDomain = "ostrelin-accounts.io";
constexpr std::string_view kServiceDomain = "telvoro.io";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Only `text` is lowered, so `prefix` must be given in lower case or it can never match.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

// A host inside a domain: the domain itself or any name under it.
bool host_in_domain(std::string_view host, std::string_view domain) {
    // The character before the suffix must be a dot. For "login.telvoro.io" (16 characters) and
    // "telvoro.io" (10) that is index 5, a dot, so it matches; "mytelvoro.io" has "y" at index 1
    // and does not.
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// Length of the UTF-8 sequence a lead byte starts (1 for anything unexpected).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    // Leads from 0xF8 up also arrive here and count as 1, as do stray continuation bytes (0x80 to
    // 0xBF) at the last return, so a caller always moves forward.
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::optional<char32_t> parse_hex4(std::string_view digits) {
    if (digits.size() != 4) return std::nullopt;
    char32_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Each digit shifts the earlier ones up by one place: "00e9" gives 14 * 16 + 9 = 233,
        // which is U+00E9.
        value = value * 16 + static_cast<char32_t>(d);
    }
    return value;
}

// Handles "\u" at text[pos]; returns the index after what was read.
std::size_t unescape_unicode(std::string_view text, std::size_t pos, std::string& out) {
    const std::size_t start = pos + 2;
    // Four characters are taken, not four bytes, so a malformed escape kept as it stands is not
    // cut inside a multi-byte character. Such a span is longer than four bytes and parse_hex4
    // turns it down; a span cut short by the end of the text is turned down too.
    std::size_t end = start;
    for (int chars = 0; chars < 4 && end < text.size(); ++chars) {
        end = std::min(text.size(), end + utf8_length(static_cast<unsigned char>(text[end])));
    }
    const auto cp = parse_hex4(text.substr(start, end - start));
    if (cp && (*cp < 0xD800 || *cp > 0xDFFF)) {
        append_utf8(out, *cp);
    } else {
        out.append(text.substr(pos, end - pos));  // not a character: kept as it stands
    }
    return end;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        if (i + 1 == text.size()) break;  // a lone backslash at the end disappears
        const char next = text[i + 1];
        switch (next) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'f': out += '\f'; break;
            // The helper already returns the index after the escape, so `continue` skips the `i +=
            // 2` that the two-character escapes need.
            case 'u': i = unescape_unicode(text, i, out); continue;
            // An unknown escape loses just its backslash: "\=" gives "=" and a doubled backslash
            // gives one. If a multi-byte character follows, its lead byte is added here and the
            // loop copies the rest.
            default: out += next; break;
        }
        i += 2;
    }
    return out;
}

// Yields one string per entry, with comments and blank lines dropped and continued lines joined.
// Escapes are left in place, since split_entry still has to tell an escaped separator from a real
// one.
std::vector<std::string> logical_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t newline = text.find('\n', pos);
        std::string_view line = text.substr(pos, newline == std::string_view::npos ? text.npos : newline - pos);
        pos = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
        // The carriage return has to go before backslashes are counted; otherwise a continuation
        // in a file with CRLF line ends would not be seen as ending in a backslash.
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        // This applies only at the start of an entry. Within a continuation, a line beginning with
        // "#" is part of the value, and a blank line ends the entry.
        if (!continuing && (line.empty() || line.front() == '#' || line.front() == '!')) continue;

        const auto last_other = line.find_last_not_of('\\');
        // An odd count means the last backslash continues the line, while pairs are escaped
        // backslashes. With three at the end, one is removed and two remain, which unescape later
        // turns into one. When the line is nothing but backslashes, its whole length is the count.
        const std::size_t backslashes =
            last_other == std::string_view::npos ? line.size() : line.size() - last_other - 1;
        if (backslashes % 2 == 1) {
            current.append(line.substr(0, line.size() - 1));
            continuing = true;
            continue;
        }
        current.append(line);
        lines.push_back(std::move(current));
        // A moved-from string has unspecified content, so it is cleared before the next entry is
        // gathered.
        current.clear();
        continuing = false;
    }
    // Reached when the text ends in a continuing backslash with no newline after it; what was
    // gathered still counts as an entry.
    if (continuing) lines.push_back(std::move(current));
    return lines;
}

std::pair<std::string, std::string> split_entry(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\\') {
            // The cap matters when the backslash is the last character, where i + 2 would pass the
            // end and make the later substr(i) throw.
            i = std::min(line.size(), i + 2);  // the escaped character belongs to the key
            continue;
        }
        if (is_blank(c) || c == ':' || c == '=') break;
        ++i;
    }
    const std::string_view raw_key = line.substr(0, i);
    while (i < line.size() && is_blank(line[i])) ++i;
    // At most one separator is consumed, so "a = =b" gives key "a" and value "=b". Blanks alone
    // also separate: "a b" gives "a" and "b".
    if (i < line.size() && (line[i] == ':' || line[i] == '=')) ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    // Unescaping follows the split, so "a\=b=c" gives key "a=b" and value "c".
    return {unescape(raw_key), unescape(line.substr(i))};
}

// The looked-up value, trimmed; empty counts as absent.
std::optional<std::string> lookup(const PropertyList& properties, std::string_view key) {
    for (const auto& [name, value] : properties) {
        if (name != key) continue;
        const std::string_view trimmed = trim(value);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }
    return std::nullopt;
}

std::expected<std::string, ConfigError> properties_text(Result<std::string> text) {
    // Bytes that are not UTF-8 text read as "invalid data", in the platform's words like any other failure.
    const int err = !text ? text.error().sys_errno : is_valid_utf8(*text) ? 0 : EILSEQ;
    if (err != 0) return std::unexpected(ConfigError{ConfigError::Kind::Unreadable, std::string(io_error_words(err))});
    return std::move(*text);
}

}  // namespace

std::string_view backend_generation_name(BackendGeneration generation) {
    switch (generation) {
        case BackendGeneration::V1: return "V1";
        case BackendGeneration::V2: return "V2";
        case BackendGeneration::Unknown: return "Unknown";
    }
    return "Unknown";
}

// What `detail` holds depends on the kind: the system's error words, a key name, or the list of
// components with their generations.
std::string ConfigError::text() const {
    switch (kind) {
        case Kind::Unreadable: return fmt::format("properties file unreadable: {}", detail);
        case Kind::MissingKey: return fmt::format("required key {} missing", detail);
        case Kind::GenerationsMixed: return fmt::format("backend generations mixed: {}", detail);
        case Kind::InsecureUrl:
            return fmt::format("{} is not https:// / wss:// (set {}=1 for a local test backend only)", detail,
                               kAllowInsecureUrlsEnv);
    }
    return detail;
}

PropertyList parse_properties(std::string_view text) {
    PropertyList entries;
    for (const std::string& line : logical_lines(text)) {
        auto [key, value] = split_entry(line);
        // Keys are compared after unescaping, so two spellings of one key meet in one entry: a=1,
        // b=2, a=3 gives a=3, b=2.
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
        if (it != entries.end()) {
            it->second = std::move(value);  // a later line wins and keeps the first position
        } else {
            entries.emplace_back(std::move(key), std::move(value));
        }
    }
    return entries;
}

std::expected<AgentConfig, ConfigError> load_properties(const std::filesystem::path& path) {
    return config_from_properties_text(read_file(path));
}

// Takes the outcome of a read, not a path, so a failed read and invalid text both end as an
// Unreadable error.
std::expected<AgentConfig, ConfigError> config_from_properties_text(Result<std::string> read) {
    auto text = properties_text(std::move(read));
    if (!text) return std::unexpected(text.error());
    const char* env = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str());
    return build_agent_config(parse_properties(*text),
                              insecure_urls_allowed(env ? std::optional<std::string_view>(env) : std::nullopt));
}

// The order of the checks decides which error is reported when several apply: missing keys first,
// then generations, then insecure URLs.
std::expected<AgentConfig, ConfigError> build_agent_config(const PropertyList& properties,
                                                           bool allow_insecure_urls) {
    AgentConfig config;
    for (std::string_view key : {kApiUrlKey, kPublicKeyKey}) {
        auto value = lookup(properties, key);
        if (!value) return std::unexpected(ConfigError{ConfigError::Kind::MissingKey, std::string(key)});
        (key == kApiUrlKey ? config.api_url : config.public_key) = std::move(*value);
    }
    config.bridge_url = lookup(properties, kBridgeUrlKey).value_or(std::string(kDefaultBridgeUrl));
    config.online_status_url =
        lookup(properties, kOnlineStatusUrlKey).value_or(std::string(kDefaultOnlineStatusUrl));
    config.properties = properties;
    // `extra` receives only entries whose keys are not interpreted above, while `properties` keeps
    // them all. A known key with a blank value is therefore still left out of `extra`.
    for (const auto& entry : properties) {
        const std::string_view key = entry.first;
        if (key != kApiUrlKey && key != kPublicKeyKey && key != kBridgeUrlKey && key != kOnlineStatusUrlKey) {
            config.extra.push_back(entry);
        }
    }

    const std::array<std::pair<std::string_view, BackendGeneration>, 4> components = {{
        {"api", api_url_generation(config.api_url)},
        {"key", public_key_generation(config.public_key)},
        {"bridge", bridge_url_generation(config.bridge_url)},
        {"vip_worker", bridge_url_generation(websocket_url_for(config.bridge_url))},
    }};
    // One V1 component is enough to refuse the configuration; Unknown passes, so a host of no
    // known generation is accepted here. The message lists all four, for example "api=V2 key=V1
    // bridge=V2 vip_worker=V2".
    if (std::any_of(components.begin(), components.end(),
                    [](const auto& c) { return c.second == BackendGeneration::V1; })) {
        std::string list;
        for (const auto& [name, generation] : components) {
            if (!list.empty()) list += ' ';
            list += fmt::format("{}={}", name, backend_generation_name(generation));
        }
        return std::unexpected(ConfigError{ConfigError::Kind::GenerationsMixed, std::move(list)});
    }

    if (!allow_insecure_urls) {
        if (!is_secure_url(config.bridge_url)) {
            return std::unexpected(ConfigError{ConfigError::Kind::InsecureUrl, std::string(kBridgeUrlKey)});
        }
        if (!is_secure_url(config.api_url)) {
            return std::unexpected(ConfigError{ConfigError::Kind::InsecureUrl, std::string(kApiUrlKey)});
        }
    }
    return config;
}

// Only "1", with surrounding blanks allowed, opts in; an unset variable, "0" or "true" does not.
bool insecure_urls_allowed(std::optional<std::string_view> env_value) {
    return env_value && trim(*env_value) == "1";
}

std::string url_host(std::string_view url) {
    const auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    // The path, query and fragment are cut first, so an "@" or ":" in them cannot be taken for
    // part of the host: "user@host:8443/a:b" becomes "user@host:8443", then "host:8443", then
    // "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest.substr(0, rest.find(':')));
}

// Only the scheme is replaced; the rest keeps its letter case, and a URL with another scheme, such
// as wss, comes back unchanged.
std::string websocket_url_for(std::string_view url) {
    // Schemes are compared without regard to letter case.
    if (starts_with_nocase(url, "https://")) return fmt::format("wss://{}", url.substr(8));
    if (starts_with_nocase(url, "http://")) return fmt::format("ws://{}", url.substr(7));
    return std::string(url);
}

bool is_secure_url(std::string_view url) {
    const std::string text = to_lower_ascii(trim(url));
    return text.starts_with("https://") || text.starts_with("wss://");
}

BackendGeneration bridge_url_generation(std::string_view url) {
    const std::string host = to_lower_ascii(url_host(url));
    if (host.starts_with("bridgev2.")) return BackendGeneration::V2;
    if (host.starts_with("bridge.")) return BackendGeneration::V1;
    return BackendGeneration::Unknown;
}

// Unknown counts as V2 here, so a custom or local bridge host is accepted and only a host starting
// with "bridge." is not.
bool is_v2_bridge_url(std::string_view url) {
    return bridge_url_generation(url) != BackendGeneration::V1;
}

BackendGeneration api_url_generation(std::string_view url) {
    const std::string host = to_lower_ascii(url_host(url));
    if (std::find(kCurrentApiHosts.begin(), kCurrentApiHosts.end(), host) != kCurrentApiHosts.end()) {
        return BackendGeneration::V2;
    }
    if (host == kOlderLoginHost || host_in_domain(host, kOlderAccountServerDomain)) return BackendGeneration::V1;
    return BackendGeneration::Unknown;
}

BackendGeneration public_key_generation(std::string_view key) {
    const auto first_dot = key.find('.');
    if (first_dot == std::string_view::npos) return BackendGeneration::Unknown;
    std::string_view payload = key.substr(first_dot + 1);
    // The payload is the part between the first two dots, or everything after the first when there
    // is no second. Padding is then stripped, so padded and unpadded keys decode alike.
    payload = payload.substr(0, payload.find('.'));
    while (payload.ends_with('=')) payload.remove_suffix(1);
    const auto bytes = base64url_decode(payload);
    if (!bytes) return BackendGeneration::Unknown;
    // With exceptions turned off, malformed JSON gives a discarded value, and the key is classed
    // as Unknown instead of the parse throwing.
    const auto claims = nlohmann::json::parse(*bytes, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return BackendGeneration::Unknown;

    const auto iss = claims.find("iss");
    const bool has_issuer = iss != claims.end() && iss->is_string();
    // The V1 marks are tested before the issuer's host, so a key with a "ref" claim is V1 even if
    // its issuer lies in the service's domain.
    if ((has_issuer && iss->get_ref<const std::string&>() == "supabase") || claims.contains("ref")) {
        return BackendGeneration::V1;
    }
    if (has_issuer) {
        const std::string host = to_lower_ascii(url_host(iss->get_ref<const std::string&>()));
        if (std::find(kCurrentApiHosts.begin(), kCurrentApiHosts.end(), host) != kCurrentApiHosts.end() ||
            host_in_domain(host, kServiceDomain)) {
            return BackendGeneration::V2;
        }
    }
    return BackendGeneration::Unknown;
}

}  // namespace telvoro
