/*
 * Sends one result mail as a signed JSON POST to a function of the service. ServiceMailer keeps
 * just the install layout and the curl runner and passes each send to send_result_email, which
 * reads the properties, stops there when mail is switched off, and otherwise loads the identity,
 * signs the body and posts it.
 */
#include "automation/delivery/delivery_mail.h"

#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/identity.h"
#include "service/signing.h"

namespace telvoro {

namespace {

class ServiceMailer final : public AutomationMailer {
public:
    ServiceMailer(InstallLayout layout, CurlRunner run) : layout_(std::move(layout)), run_(std::move(run)) {}
    Result<MailOutcome> send(const std::string& subject, const std::string& html) override {
        return send_result_email(layout_, subject, html, run_);
    }

private:
    InstallLayout layout_;
    CurlRunner run_;
};

// Adds the slash only where it is missing, so "a/b" and "a/b/" lead to the same URL.
std::string result_mail_url(std::string api_url) {
    if (!api_url.ends_with('/')) api_url += '/';
    api_url += kResultMailFunction;
    return api_url;
}

}  // namespace

std::shared_ptr<AutomationMailer> new_service_mailer(InstallLayout layout, CurlRunner run) {
    return std::make_shared<ServiceMailer>(std::move(layout), std::move(run));
}

Result<MailOutcome> send_result_email(const InstallLayout& layout, std::string_view subject, std::string_view html,
                                      const CurlRunner& run) {
    auto config = load_layout_properties(layout);
    if (!config) return fail(fmt::format("config: {}", config.error().text()));
    // Decided before the identity is loaded, so an install with mail off answers "off" even if its
    // identity cannot be read. A missing property leaves mail on.
    if (const auto enabled = find_property(config->extra, "automation.mail.enabled"); enabled && is_off_value(*enabled)) {
        return MailOutcome::off;
    }
    // Reads the properties once more; its errors carry the same "config: " and
    // "identity: " prefixes.
    auto device = load_config_and_identity(layout);
    if (!device) return std::unexpected(device.error());

    const Json body{{"deviceid", device->device_id},
                    {"message", std::string(html)},
                    {"subject", std::string(subject)},
                    {"userid", device->user_id}};
    // Serialised once: the signature is made over this very string, and the same string is posted.
    const std::string body_text = to_wire_json(body);
    HeaderList headers{
        {"Authorization", fmt::format("Bearer {}", device->api_key)},
        {"apikey", device->api_key},
    };
    for (auto& header :
         sign_device_request(*device, kResultMailFunction, device->user_id, unix_now_unsigned(), body_text)) {
        headers.push_back(std::move(header));
    }
    auto answer = curl_post_json(result_mail_url(config->api_url), headers, body_text, run);
    if (!answer) return std::unexpected(answer.error());
    // The error carries the function's name and the status, not the answer's text.
    if (answer->status < 200 || answer->status >= 300) {
        return fail(fmt::format("{} {}", kResultMailFunction, answer->status));
    }
    return MailOutcome::sent;
}

}  // namespace telvoro
