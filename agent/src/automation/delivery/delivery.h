#pragma once
// What follows a finished run: its "result.html" and the notices the
// automation asks for (the result e-mail through the service, a Slack message,
// a webhook call). The notices go out on a thread of their own so a slow peer
// never holds up the run's watcher; each channel's outcome is written back into
// the run's "run.json" under "delivery".

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "automation/delivery/delivery_mail.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {

struct AutomationContext;
class HttpTransport;

inline constexpr std::size_t kMaxDeliveryErrorBytes = 300;

struct ResultEmail {
    std::string subject;
    std::string html;
};

struct NoticePost {
    std::string url;
    nlohmann::json body;  // sent as compact JSON
};

// Everything one "automation-delivery" thread needs; owned by that thread.
struct DeliveryJob {
    std::optional<ResultEmail> email;
    std::optional<NoticePost> slack;
    std::optional<NoticePost> webhook;
    // channel ("email", "slack", "webhook") -> "sent", "off" or "error: ..."
    std::map<std::string, std::string> results;
    std::filesystem::path run_file;
    std::string label;  // "<automation id> run <run id>"
    std::shared_ptr<AutomationMailer> mailer;
    std::shared_ptr<HttpTransport> http;
};

// The transports a delivery uses; either may be absent.
struct DeliveryPeers {
    std::shared_ptr<AutomationMailer> mailer;
    std::shared_ptr<HttpTransport> http;
};

// The context's own: its web transport, and the service mailer when the
// context has an install layout.
DeliveryPeers delivery_peers(const AutomationContext& context);

// Called once per finished run after its final "run.json" is on disk: writes
// "result.html" when the run left none and starts the notices. Never blocks on
// a peer. The first form uses the context's own peers.
void deliver_run_result(const AutomationContext& context, std::string_view automation_id, std::string_view run_id);
void deliver_run_result(const AutomationContext& context, const DeliveryPeers& peers, std::string_view automation_id,
                        std::string_view run_id);

// The https URL a channel's secret holds.
struct SecretUrlError {
    std::string text;  // the channel's result text
};
struct NotConfigured {};
using SecretUrl = std::variant<std::string, SecretUrlError, NotConfigured>;
SecretUrl secret_https_url(const nlohmann::json& automation, std::string_view channel, const EnvList& secrets);

// The Slack message of a run: name and label, summary, error, run line.
std::string slack_text(std::string_view name, std::string_view label, const nlohmann::json& run);

// The body of the delivery thread: sends what the job holds, logs each
// outcome and records them in "run.json".
void send_run_notifications(DeliveryJob& job);

// One POST of a notice: "sent" for a 2xx answer, else "error: ...".
std::string post_notification(HttpTransport* http, const std::string& url, const nlohmann::json& body);

// "error: " and the cause, cut to 300 bytes at a character boundary.
std::string delivery_error(std::string_view cause);

}  // namespace telvoro
