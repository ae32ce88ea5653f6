#pragma once
// The result e-mail: sent by a function of the service on the device's behalf,
// signed like every device request, never through a mail server of the device.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"
#include "core/layout.h"
#include "service/curl.h"
#include "core/properties.h"

namespace telvoro {

inline constexpr std::string_view kResultMailFunction = "user_send_html_email_from_device";

enum class MailOutcome { sent, off };

// Sends one result e-mail.
class AutomationMailer {
public:
    virtual ~AutomationMailer() = default;
    virtual Result<MailOutcome> send(const std::string& subject, const std::string& html) = 0;
};

// Sends through the service with the install's properties and identity, read
// at each call.
std::shared_ptr<AutomationMailer> new_service_mailer(InstallLayout layout, CurlRunner run = system_curl_runner());

// Off when the install's property "automation.mail.enabled" says so; else the
// signed call to the service. Errors: "config: ...", "identity: ...", the
// transfer's error, or "user_send_html_email_from_device <status>".
Result<MailOutcome> send_result_email(const InstallLayout& layout, std::string_view subject, std::string_view html,
                                      const CurlRunner& run = system_curl_runner());

}  // namespace telvoro
