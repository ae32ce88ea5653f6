/*
 * Turns a request into a curl configuration text, hands it to a runner that starts curl, and turns
 * exit status and output back into a result. The runner is passed in, so the building and parsing
 * work the same whatever carries out the run. A POST has curl append the HTTP status to the output
 * and splits it off again, so an HTTP error is still an answer there, while GET and download ask
 * curl to fail on one. The once-only warning flag of the curl search is shared between calls and
 * kept behind a mutex.
 */
#include "service/curl.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

// The five lines every configuration starts with: quiet but with errors, and
// https only, also after a redirect.
constexpr std::string_view kCommonOpening =
    "silent\n"
    "show-error\n"
    "proto = \"=https\"\n"
    "proto-redir = \"=https\"\n"
    "connect-timeout = 20\n";

// Goes through the quoting so that a quote or line feed inside the value cannot end it early and
// start another option line.
void add_line(std::string& config, std::string_view key, std::string_view value) {
    config += key;
    config += " = ";
    config += quote_curl_config_value(value);
    config += '\n';
}

// A control character (tab aside) would end or split the header line inside curl.
bool fit_for_header(std::string_view text) {
    // The bytes are read as unsigned because a signed char would make UTF-8 bytes from 0x80 up
    // negative, and so refuse them as below 0x20.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string quote_curl_config_value(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string find_system_curl_among(std::span<const std::filesystem::path> candidates,
                                   bool& warned) {
    for (const auto& candidate : candidates) {
        // stat follows symbolic links, so owner and mode are those of the file finally reached.
        // Mask 0022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        if (st.st_uid == 0 && (st.st_mode & 0022) == 0) return candidate.string();
    }
    // The flag is read and set without a lock here, so callers that share one between threads must
    // hold their own.
    if (!warned) {
        warned = true;
        log_warn("curl: no root-owned system curl found - using the one on PATH");
    }
    return "curl";
}

std::string find_system_curl() {
    static const std::array<std::filesystem::path, 3> candidates{
        "/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"};
    // Guards `warned`, since runs may start on several threads. The candidates are looked at again
    // on each call, so a curl installed later is picked up.
    static std::mutex lock;
    static bool warned = false;
    std::scoped_lock guard(lock);
    return find_system_curl_among(candidates, warned);
}

Result<CurlRun> finish_curl_run(Child& child, std::string_view config, const std::stop_token& stop) {
    // Without a pipe the configuration cannot reach curl, so the child is ended with SIGKILL and
    // no grace period before the error goes back.
    if (child.stdin_fd() < 0) {
        (void)child.stop(SIGKILL, std::chrono::milliseconds(0));
        return fail("curl: no stdin");
    }
    auto captured = capture_child(child, config, std::nullopt, stop);
    if (!captured) {
        std::string text = fmt::format("curl: {}", error_words(captured.error()));
        // A run cut short by a stop stays recognisable as one.
        if (captured.error().sys_errno == ECANCELED) return std::unexpected(Error{std::move(text), ECANCELED});
        return fail(std::move(text));
    }
    // A curl that stopped reading has not seen the whole request.
    if (captured->input_errno != 0) return fail(fmt::format("curl stdin: {}", io_error_words(captured->input_errno)));
    // A non-zero exit is still a value here, not an error: callers have to look at
    // status.success() themselves.
    return CurlRun{captured->status, std::move(captured->out), std::move(captured->err)};
}

Result<CurlRun> run_curl_config_with(const std::string& program, std::string_view config,
                                     const std::stop_token& stop) {
    SpawnOptions options;
    options.program = program;
    // "-q" first keeps the user's own curl settings file out of our requests.
    options.args = {"-q", "--config", "-"};
    // Its own group: a stop or a failure ends whatever it started with it.
    options.group = ProcessGroup::NewGroup;
    options.in = StreamPipe{};
    options.out = StreamPipe{};
    options.err = StreamPipe{};
    auto child = spawn_process(options);
    if (!child) return fail(fmt::format("curl: {}", error_words(child.error())));
    return finish_curl_run(*child, config, stop);
}

Result<CurlRun> run_curl_config(std::string_view config, const std::stop_token& stop) {
    return run_curl_config_with(find_system_curl(), config, stop);
}

CurlRunner system_curl_runner(std::stop_token stop) {
    // The closure owns its stop token, so the runner may outlive the caller's copy and still ends
    // with the same stop.
    return [stop = std::move(stop)](std::string_view config) { return run_curl_config(config, stop); };
}

CurlRunner curl_runner_at(std::string program, std::stop_token stop) {
    return [program = std::move(program), stop = std::move(stop)](std::string_view config) {
        return run_curl_config_with(program, config, stop);
    };
}

std::string curl_exit_error(const CurlRun& run) {
    // A run that ended without an exit code is reported as -1.
    const int code = run.status.code ? *run.status.code : -1;
    std::string_view err = run.err;
    // Line semantics: a final line feed ends the last line rather than opening a new one.
    if (err.ends_with('\n')) err.remove_suffix(1);
    if (err.ends_with('\r')) err.remove_suffix(1);
    // Keeps just the last line of the error output. For "note\ncurl: (6) no host\r\n" the ending
    // is dropped first, then the cut after "note" leaves "curl: (6) no host". Without dropping it,
    // the last line would come out empty.
    const auto cut = err.rfind('\n');
    const std::string_view last = cut == std::string_view::npos ? err : err.substr(cut + 1);
    const std::string text = utf8_lossy(last);
    return fmt::format("curl exit {}: {}", code, trim(text));
}

Result<std::string> curl_post_json_config(std::string_view url, const HeaderList& headers,
                                          std::string_view body) {
    std::string config(kCommonOpening);
    config += "max-time = 30\n";
    config += "request = \"POST\"\n";
    add_line(config, "url", url);
    config += "header = \"Content-Type: application/json\"\n";
    for (const auto& [name, value] : headers) {
        // Quoting alone is not enough for headers: curl turns the escaped line feed back into a
        // real one when it reads the configuration, and that would start a second header.
        if (!fit_for_header(name) || !fit_for_header(value)) {
            return fail(fmt::format("curl: header {} holds a control character",
                                    utf8_lossy(name)));
        }
        add_line(config, "header", fmt::format("{}: {}", name, value));
    }
    add_line(config, "data-binary", body);
    // Puts the status on a line of its own after the body, which is what parse_curl_post_output
    // relies on. As "fail" is not set, a 404 or 500 still exits with 0 and keeps its body.
    config += "write-out = \"\\n%{http_code}\"\n";
    return config;
}

std::string curl_get_config(std::string_view url, std::uint64_t limit) {
    std::string config(kCommonOpening);
    // "fail" turns HTTP statuses from 400 up into a non-zero exit, so an error page is not taken
    // for the answer. "location" follows redirects, which the common opening holds to https.
    config += "fail\nlocation\nmax-time = 60\n";
    config += fmt::format("max-filesize = {}\n", limit);
    add_line(config, "url", url);
    return config;
}

std::string curl_download_config(std::string_view url, const std::filesystem::path& target,
                                 std::uint64_t limit) {
    std::string config(kCommonOpening);
    config += "fail\nlocation\nmax-time = 900\n";
    config += fmt::format("max-filesize = {}\n", limit);
    add_line(config, "url", url);
    add_line(config, "output", utf8_lossy(target.native()));
    return config;
}

Result<CurlAnswer> parse_curl_post_output(std::string_view out) {
    // Searching from the end leaves line feeds inside the body alone: "a\nb\n200" gives the body
    // "a\nb" and status 200.
    const auto cut = out.rfind('\n');
    if (cut == std::string_view::npos) return fail("curl: no status");
    const auto digits = trim(out.substr(cut + 1));
    std::uint16_t status = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    // The whole last line has to be a number that fits 16 bits: "20x" stops before the end, and
    // "70000" is out of range.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return fail("curl: no status");
    }
    return CurlAnswer{status, std::string(out.substr(0, cut))};
}

Result<CurlAnswer> curl_post_json(std::string_view url, const HeaderList& headers,
                                  std::string_view body, const CurlRunner& run) {
    auto config = curl_post_json_config(url, headers, body);
    if (!config) return std::unexpected(config.error());
    auto done = run(*config);
    if (!done) return std::unexpected(done.error());
    // Two kinds of failure end here or above: curl could not be run, or it ran and got no answer.
    // An HTTP error status passes on to the caller inside CurlAnswer.
    if (!done->status.success()) return fail(curl_exit_error(*done));
    return parse_curl_post_output(done->out);
}

Result<std::string> curl_get(std::string_view url, std::uint64_t limit, const CurlRunner& run) {
    auto done = run(curl_get_config(url, limit));
    if (!done) return std::unexpected(done.error());
    if (!done->status.success()) return fail(curl_exit_error(*done));
    // Older curl versions do not hold to max-filesize when the server announces no length, so the
    // size is checked again on what arrived. Exactly `limit` bytes are still accepted.
    if (done->out.size() > limit) return fail("answer too large");
    return std::move(done->out);
}

Status curl_download(std::string_view url, const std::filesystem::path& target,
                     std::uint64_t limit, const CurlRunner& run) {
    std::error_code ignored;
    // Clears what an earlier download left, so that a file at the target after success comes from
    // this run. A missing file is no error here, hence the ignored code.
    std::filesystem::remove(target, ignored);
    auto done = run(curl_download_config(url, target, limit));
    if (done && done->status.success()) return {};
    // Never leave a partial file behind.
    std::filesystem::remove(target, ignored);
    if (!done) return std::unexpected(done.error());
    return fail(curl_exit_error(*done));
}

}  // namespace telvoro
