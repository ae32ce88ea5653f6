/*
 * Turns a finished run into its result page and its notices. deliver_run_result reads the
 * definition and the run record, puts a page into the run folder where there is none, gathers
 * texts, URLs and transports into a DeliveryJob and hands it to a thread of the context's
 * ThreadSet. send_run_notifications then works from the job without the context, and merges the
 * outcomes into the run record on disk. A channel whose secret is unusable has its error text in
 * the job's results before the thread starts, so sending and recording treat it as already
 * settled.
 */
#include "automation/delivery/delivery.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "automation/context.h"
#include "automation/delivery/delivery_replay.h"
#include "base/json_text.h"
#include "automation/delivery/result_page.h"
#include "automation/runs/run_record.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread_set.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Both limits count bytes, not characters, and apply after trimming; the name, label and run line
// of the message are not cut.
constexpr std::size_t kMaxSlackSummaryBytes = 3000;
constexpr std::size_t kMaxSlackErrorBytes = 1000;

// The gate of deliver_run_result: a record with any other status gets neither page nor notice.
bool is_delivered_status(std::string_view status) {
    return status == "done" || status == "failed" || status == "timeout";
}

// Relies on is_delivered_status having passed first, which leaves only "timeout" for the last
// line.
std::string_view notice_label(std::string_view status) {
    if (status == "done") return "done";
    if (status == "failed") return "failed";
    return "timed out";
}

// Without the fallback an empty name would give a mail subject like: Automation "" - done.
std::string notice_name(const Json& automation) {
    std::string name = text_member(automation, "name");
    return name.empty() ? std::string("Automation") : name;
}

// Null stands for a missing or malformed "notifications" as well as for a missing channel. The
// pointer leads into `automation` and must not outlive it; the value may be of any JSON type, so
// callers check it themselves.
const Json* notification(const Json& automation, std::string_view channel) {
    const auto notifications = automation.find("notifications");
    if (notifications == automation.end() || !notifications->is_object()) return nullptr;
    const auto it = notifications->find(channel);
    return it == notifications->end() ? nullptr : &*it;
}

// Only the JSON boolean true asks for mail; the string "true", the number 1 or an object does not.
bool wants_email(const Json& automation) {
    const Json* email = notification(automation, "email");
    return email != nullptr && *email == Json(true);
}

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return. The
// caller trims first, so a hit here is a blank inside the URL.
bool has_blank(std::string_view text) {
    for (unsigned char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    }
    return false;
}

bool starts_with_https(std::string_view text) {
    return text.size() >= 8 && to_lower_ascii(text.substr(0, 8)) == "https://";
}

// Why a result file in place is not the run's own; empty when it is simply
// missing, too large or unreadable.
std::string_view refusal(int err) {
    // The reason is only logged: the caller gets no page either way. The empty default keeps a
    // page that is just missing from causing a warning.
    switch (err) {
        case ELOOP: return "it is a link";
        case EMLINK: return "it has more than one link";
        case EISDIR:
        case EINVAL: return "not a regular file";
        default: return {};
    }
}

// The page the run left, or the one written here, as the e-mail's text. A
// page that is not the run folder's own file is never read: the status page
// goes out in its place.
std::optional<std::string> read_page_text(const fs::path& page, std::string_view automation_id,
                                          std::string_view run_id) {
    auto text = read_left_result_file(page, kMaxCopiedResultBytes);
    if (!text) {
        if (const std::string_view why = refusal(text.error().sys_errno); !why.empty()) {
            log_warn("automation: {} run {}: result.html not used: {}", automation_id, run_id, why);
        }
        return std::nullopt;
    }
    // The text becomes a JSON string in the mail's request, and JSON text has to be UTF-8.
    if (!is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// None for a file that is missing, too large, a link or not JSON; the page is then built from the
// definition and the record alone.
std::optional<Json> read_result_document(const fs::path& folder) {
    const auto bytes = read_left_result_file(folder / "result.json", kMaxAutomationFileBytes);
    if (!bytes) return std::nullopt;
    auto parsed = parse_json(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A failed write is only logged and does not stop delivery: read_page_text then finds no page, and
// the mail carries a report built in memory.
void write_result_page(const fs::path& folder, const Json& automation, const Json& run,
                       std::string_view automation_id, std::string_view run_id) {
    const auto result = read_result_document(folder);
    const std::string page = build_result_report(automation, run, result ? &*result : nullptr);
    if (auto written = write_file_atomically_default(folder / "result.html", page); !written) {
        log_warn("automation: {} run {}: result.html not written: {}", automation_id, run_id,
                 written.error().message);
    }
}

// A replay that failed or timed out does not count, so its work folder is not searched and it gets
// the built page.
bool is_replay(const Json& automation, const Json& run) {
    return text_member(run, "kind") == "train" && text_member(automation, "runStyle") == "replay" &&
           text_member(run, "status") == "done";
}

// Fills in one web notice of the job: the post, an error result, or nothing.
void add_web_notice(DeliveryJob& job, const char* channel, std::optional<NoticePost>& post, const Json& automation,
                    const EnvList& secrets, Json body) {
    // The third alternative, NotConfigured, falls through both branches: the channel then has
    // neither a post nor an entry in the results.
    SecretUrl url = secret_https_url(automation, channel, secrets);
    if (auto* error = std::get_if<SecretUrlError>(&url)) {
        job.results[channel] = std::move(error->text);
    } else if (auto* text = std::get_if<std::string>(&url)) {
        post = NoticePost{std::move(*text), std::move(body)};
    }
}

void start_delivery_thread(ThreadSet& threads, DeliveryJob job) {
    // The job moves into the thread, so the caller can return at once; the lambda is mutable
    // because sending writes into job.results.
    auto thread = threads.spawn("automation-delivery", [job = std::move(job)]() mutable {
        send_run_notifications(job);
    });
    // Without a thread nothing is sent, and the run record gets no "delivery" member.
    if (!thread) log_warn("automation: no delivery thread: {}", thread.error().message);
}

}  // namespace

// Holds a shared reference to the web transport as it is now. Without an install layout the mailer
// stays null, which a wanted mail later reports as "error: no mail on this host".
DeliveryPeers delivery_peers(const AutomationContext& context) {
    DeliveryPeers peers;
    peers.http = context.http_transport();
    // A mail still being sent when the agent stops is cut short with the rest.
    if (context.layout) {
        peers.mailer = new_service_mailer(*context.layout, system_curl_runner(context.threads->stop_token()));
    }
    return peers;
}

void deliver_run_result(const AutomationContext& context, std::string_view automation_id, std::string_view run_id) {
    deliver_run_result(context, delivery_peers(context), automation_id, run_id);
}

void deliver_run_result(const AutomationContext& context, const DeliveryPeers& peers, std::string_view automation_id,
                        std::string_view run_id) {
    const auto automation = load_automation(context.automations_dir, automation_id);
    const auto run = read_run_record(context.runs_dir, automation_id, run_id);
    if (!automation || !run || !automation->is_object()) return;
    const std::string status = text_member(*run, "status");
    if (!is_delivered_status(status)) return;

    const fs::path folder = run_dir(context.runs_dir, automation_id, run_id);
    const fs::path page = folder / "result.html";
    // The e-mail is the only notice that carries the page.
    const bool email = wants_email(*automation);
    // Declared outside the block because the page must be read while acting in the store folder
    // but is used after it. If acting fails, this stays empty and no page is written.
    std::optional<std::string> page_text;
    // The run folder is the home owner's: what is put there is the owner's,
    // and the page that goes out is read as the owner may read it.
    if (const auto acting = act_in_store_folder(context.runs_dir)) {
        // The replay's page has to be tried before the built one: both steps only fill an empty
        // place, so a page built first would keep the replay's own out.
        if (is_replay(*automation, *run) && !entry_exists(page)) {
            copy_replay_results(context.automations_dir / std::string(automation_id) / "work", folder,
                                text_member(*run, "startedAt"));
        }
        // Checked again because the copy may have brought nothing, or only a result.json, which
        // the built page then draws on.
        if (!entry_exists(page)) write_result_page(folder, *automation, *run, automation_id, run_id);
        if (email) page_text = read_page_text(page, automation_id, run_id);
    }

    const EnvList secrets = secrets_environment(context, automation_id);
    const std::string_view label = notice_label(status);
    const std::string name = notice_name(*automation);

    DeliveryJob job;
    if (email) {
        // A page of nothing but blanks counts as none; the report in its place is built without
        // the run's result.json.
        std::string html = page_text && !trim(*page_text).empty() ? *page_text
                                                                  : build_result_report(*automation, *run, nullptr);
        job.email = ResultEmail{fmt::format("Automation \"{}\" - {}", name, label), std::move(html)};
    }
    add_web_notice(job, "slack", job.slack, *automation, secrets, Json{{"text", slack_text(name, label, *run)}});
    // The webhook gets a copy of the whole run record with the automation's name added.
    Json hook_body = *run;
    hook_body["automationName"] = name;
    add_web_notice(job, "webhook", job.webhook, *automation, secrets, std::move(hook_body));
    // Results alone are reason enough to go on: if Slack is the only channel and its secret is not
    // set, nothing is sent, but the thread still records that error.
    if (!job.email && !job.slack && !job.webhook && job.results.empty()) return;

    job.run_file = run_record_path(context.runs_dir, automation_id, run_id);
    job.label = fmt::format("{} run {}", automation_id, run_id);
    job.mailer = peers.mailer;
    job.http = peers.http;
    start_delivery_thread(*context.threads, std::move(job));
}

// A channel counts as configured only when its setting is an object with a string "secret"; from
// there on each problem is an error text for the user, which names the secret but does not show
// its value.
SecretUrl secret_https_url(const Json& automation, std::string_view channel, const EnvList& secrets) {
    const Json* settings = notification(automation, channel);
    if (settings == nullptr || !settings->is_object()) return NotConfigured{};
    const auto secret = settings->find("secret");
    if (secret == settings->end() || !secret->is_string()) return NotConfigured{};
    const std::string& name = secret->get_ref<const std::string&>();
    for (const auto& [key, value] : secrets) {
        if (key != name) continue;
        // Trimming lets a secret saved with a trailing newline work. The first pair with the name
        // decides, even if a later one has the same name.
        const std::string_view url = trim(value);
        if (!starts_with_https(url) || has_blank(url)) {
            return SecretUrlError{fmt::format("error: the secret {} does not hold an https:// URL", name)};
        }
        return std::string(url);
    }
    return SecretUrlError{fmt::format("error: the secret {} is not set", name)};
}

// Each optional part brings its own newline, so an absent one leaves no gap: name Daily, label
// failed, no summary and error "exit 1" give "*Daily* - failed", "Error: exit 1" and the run line.
std::string slack_text(std::string_view name, std::string_view label, const Json& run) {
    std::string text = fmt::format("*{}* - {}", name, label);
    const std::string summary = text_member(run, "summary");
    if (!trim(summary).empty()) {
        text += '\n';
        text += truncate_utf8(trim(summary), kMaxSlackSummaryBytes);
    }
    const std::string error = text_member(run, "error");
    if (!trim(error).empty()) {
        text += "\nError: ";
        text += truncate_utf8(trim(error), kMaxSlackErrorBytes);
    }
    text += fmt::format("\n_Run {} ended {}_", text_member(run, "runId"), text_member(run, "endedAt"));
    return text;
}

// The limit is for the cause alone; with the seven bytes of "error: " the text can reach 307.
std::string delivery_error(std::string_view cause) {
    return fmt::format("error: {}", truncate_utf8(cause, kMaxDeliveryErrorBytes));
}

// Any answer outside 200 to 299 is an error, a redirect too: 302 gives "error: HTTP 302".
std::string post_notification(HttpTransport* http, const std::string& url, const Json& body) {
    if (http == nullptr) return "error: no network on this host";
    const auto status = http->post_json(url, body);
    if (!status) return delivery_error(status.error().message);
    if (*status >= 200 && *status <= 299) return "sent";
    return fmt::format("error: HTTP {}", *status);
}

// The channels go one after another, and the record is written only after the last, so a slow mail
// delays both posts and the recorded outcomes.
void send_run_notifications(DeliveryJob& job) {
    if (job.email) {
        if (!job.mailer) {
            job.results["email"] = "error: no mail on this host";
        } else {
            const auto outcome = job.mailer->send(job.email->subject, job.email->html);
            job.results["email"] = !outcome                       ? delivery_error(outcome.error().message)
                                   : *outcome == MailOutcome::off ? "off"
                                                                  : "sent";
        }
    }
    if (job.slack) job.results["slack"] = post_notification(job.http.get(), job.slack->url, job.slack->body);
    if (job.webhook) job.results["webhook"] = post_notification(job.http.get(), job.webhook->url, job.webhook->body);
    for (const auto& [channel, result] : job.results) log_info("automation: {} {}: {}", job.label, channel, result);

    // The newest record on disk is the one extended, in the run folder's way.
    const auto acting = act_in_store_folder(job.run_file);
    // From here on a failure leaves the outcomes in the log only; a record that is gone or
    // unreadable is not created anew.
    if (!acting) return;
    auto record = read_automation_json(job.run_file);
    if (!record || !record->is_object()) return;
    (*record)["delivery"] = Json(job.results);
    (void)write_json_file(job.run_file, *record);
}

}  // namespace telvoro
