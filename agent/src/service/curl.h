#pragma once
// The system curl, driven by a configuration text on its standard input so that
// no URL, header or body ever appears on a command line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace telvoro {

// Ordered HTTP header (name, value) pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One finished curl run.
struct CurlRun {
    ExitStatus status;
    std::string out;
    std::string err;
};

struct CurlAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// Runs one configuration text through curl and returns how it ended.
using CurlRunner = std::function<Result<CurlRun>(std::string_view config)>;

// The value wrapped in double quotes, with backslash, double quote, tab, line
// feed and carriage return written as two-character escapes.
std::string quote_curl_config_value(std::string_view text);

// The first root-owned, not group/other-writable curl of the usual places, else
// "curl" from PATH (with a warning, logged once per process).
std::string find_system_curl();
// The choice itself, over given candidates; `warned` is the once-only flag.
std::string find_system_curl_among(std::span<const std::filesystem::path> candidates,
                                   bool& warned);

// Runs `program -q --config -` with the configuration on standard input. A
// stop asked for while curl runs kills it; the run then fails with ECANCELED.
Result<CurlRun> run_curl_config(std::string_view config, const std::stop_token& stop = {});
Result<CurlRun> run_curl_config_with(const std::string& program, std::string_view config,
                                     const std::stop_token& stop = {});
// The rest of a run once curl has started with its streams on pipes: the
// configuration written to its standard input, which is then closed, both
// outputs read to their end, the exit awaited. "curl: no stdin" without a
// standard input pipe, "curl stdin: {}" when the write fails (the child is
// reaped either way).
Result<CurlRun> finish_curl_run(Child& child, std::string_view config, const std::stop_token& stop = {});

// The runner over the system curl, and one over a given program; their runs
// end at `stop`.
CurlRunner system_curl_runner(std::stop_token stop = {});
CurlRunner curl_runner_at(std::string program, std::stop_token stop = {});

// "curl exit {}: {}" for a failed run.
std::string curl_exit_error(const CurlRun& run);

// Configuration texts. The POST one refuses header names or values with control
// characters other than tab, which would break the header line.
Result<std::string> curl_post_json_config(std::string_view url, const HeaderList& headers,
                                          std::string_view body);
std::string curl_get_config(std::string_view url, std::uint64_t limit);
std::string curl_download_config(std::string_view url, const std::filesystem::path& target,
                                 std::uint64_t limit);

// Splits a POST's standard output into body and the status written after its last
// line feed.
Result<CurlAnswer> parse_curl_post_output(std::string_view out);

Result<CurlAnswer> curl_post_json(std::string_view url, const HeaderList& headers,
                                  std::string_view body,
                                  const CurlRunner& run = system_curl_runner());
Result<std::string> curl_get(std::string_view url, std::uint64_t limit,
                             const CurlRunner& run = system_curl_runner());
Status curl_download(std::string_view url, const std::filesystem::path& target,
                     std::uint64_t limit, const CurlRunner& run = system_curl_runner());

}  // namespace telvoro
