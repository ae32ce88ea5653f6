#include "core/identity_check.h"

#include <fmt/format.h>

#include "core/config.h"
#include "core/identity.h"
#include "core/layout.h"

namespace telvoro {

IdentityCheck check_identity_and_config(const InstallLayout& layout) {
    IdentityCheck check;

    auto identity = load_layout_identity(layout);
    if (identity) {
        check.identity = fmt::format("{}/{}", identity->user_id, identity->device_id);
        check.device_id = identity->device_id;
    } else {
        const bool missing = identity.error().kind == IdentityError::Kind::Missing;
        check.identity = missing ? UnpairedReason::IdentityMissing : UnpairedReason::IdentityUnreadable;
        check.message = fmt::format("identity: {}", identity.error().text());
    }

    // The configuration is read whatever the identity gave: its refusal stands on its own.
    auto config = load_layout_properties(layout);
    if (!config) {
        const bool mixed = config.error().kind == ConfigError::Kind::GenerationsMixed;
        check.refusal = mixed ? ConfigRefusal::ConfigMixed : ConfigRefusal::ConfigInvalid;
        if (!check.message) check.message = fmt::format("config: {}", config.error().text());
    }
    return check;
}

}  // namespace telvoro
