/*
 * Turns the device gate's answer about a credential into what its holder may do here. Both paths,
 * agentic and device-wide, start with first_steps, which settles a missing credential, an
 * unavailable gate and a refusal, and only then work out a standing from role, rights and ticket
 * purpose. Each path has a form that takes a stop token and an "at once" form that may return
 * nothing; both forms end in the same function, so the rules cannot drift apart.
 */
#include "host/admission/caller_admission.h"

#include <fmt/format.h>

#include "base/text.h"

namespace telvoro {

namespace {

constexpr std::string_view kUnauthorised = "AGENT-UNAUTHORISED";

AdmissionRefused local_only() {
    return {"AGENT-ROLE-LOCAL-ONLY",
            "Connect only: Vezoraz lumo is used on your own devices only, never on shared devices", true};
}

bool is_own(const GateAnswer& answer, const std::optional<std::string>& owner_id) {
    if (owner_id && answer.user_id) {
        const std::string owner = to_lower_ascii(trim(*owner_id));
        // Ids match regardless of case and outer spaces, so " Ab1" equals "ab1". The empty check
        // stops two blank ids from counting as the same owner.
        if (!owner.empty() && owner == to_lower_ascii(trim(*answer.user_id))) return true;
    }
    return answer.role == "owner";
}

bool is_admin(const GateAnswer& answer) {
    return answer.is_admin || answer.role == "main_admin" || answer.role == "admin";
}

// The common first steps: the gate's answer when it allows the holder, else
// the outcome to hand back.
template <class Admitted>
std::variant<GateAnswer, AdmissionOutcome<Admitted>> first_steps(GateOutcome outcome, std::string_view refusal_text) {
    if (std::holds_alternative<NoCredential>(outcome)) {
        return AdmissionOutcome<Admitted>(AdmissionRefused{std::string(kUnauthorised), "no Telvoro sign-in sent", true});
    }
    if (auto* unavailable = std::get_if<GateUnavailable>(&outcome)) {
        return AdmissionOutcome<Admitted>(AdmissionUnavailable{unavailable->error});
    }
    auto& answer = std::get<GateAnswer>(outcome);
    if (!answer.allowed) {
        std::string reason = answer.reason.value_or("not permitted");
        // The text is a parameter, so its format is checked only at run time; it may hold one {}
        // at most, as a second would throw.
        return AdmissionOutcome<Admitted>(AdmissionRefused{
            std::string(kUnauthorised), fmt::format(fmt::runtime(refusal_text), reason), true});
    }
    return std::move(answer);
}

bool may_act_by_role(const GateAnswer& answer) {
    const std::string_view role = answer.role ? trim(*answer.role) : std::string_view();
    // A known role decides alone: "read" gives false even when is_admin is set. Only a missing or
    // other role falls through to the separate rights, where any one of them is enough.
    if (role == "main_admin" || role == "admin" || role == "user") return true;
    if (role == "read" || role == "auditor") return false;
    if (answer.is_admin) return true;
    const std::string files = to_lower_ascii(trim(answer.files_right));
    if (files == "full" || files == "download" || answer.shell_allowed) return true;
    return answer.agentic == AgenticAccess::Full || answer.agentic == AgenticAccess::ReadOnly;
}

}  // namespace

AdmissionOutcome<CallerRole> agentic_standing(const GateAnswer& answer, const std::optional<std::string>& owner_id) {
    // A ticket without a purpose passes; one made for another purpose is refused before the role
    // is looked at, even for the owner.
    if (answer.purpose && *answer.purpose != "agentic") {
        return AdmissionRefused{std::string(kUnauthorised),
                                "this ticket is not for Vezoraz lumo (ask for an agentic ticket)", true};
    }
    const bool privileged = is_own(answer, owner_id) || is_admin(answer);
    // With no agentic value the standing comes from the other rights. For a caller who is neither
    // owner nor admin, shell gives Drive, files "download" without shell gives ReadOnly, and files
    // "off" without shell is refused.
    if (!answer.agentic) {
        if (!privileged && !answer.shell_allowed && answer.files_right == "off") return local_only();
        const CallerAccess access = privileged             ? CallerAccess::Owner
                                    : answer.shell_allowed ? CallerAccess::Drive
                                                           : CallerAccess::ReadOnly;
        return CallerRole{answer.user_id, access};
    }
    // An explicit value binds the owner and admins too: ReadOnly lowers them to ReadOnly, and None
    // refuses them.
    switch (*answer.agentic) {
        case AgenticAccess::Full:
            return CallerRole{answer.user_id, privileged ? CallerAccess::Owner : CallerAccess::Drive};
        case AgenticAccess::ReadOnly: return CallerRole{answer.user_id, CallerAccess::ReadOnly};
        case AgenticAccess::None: break;
    }
    return local_only();
}

DeviceRights device_standing(const GateAnswer& answer, const std::optional<std::string>& owner_id,
                             CredentialKind kind) {
    DeviceRights rights;
    if (kind == CredentialKind::AgentTicket) return rights;  // nothing but the agentic routes

    const bool privileged = is_own(answer, owner_id) || is_admin(answer);
    // An agentic ReadOnly value withholds full ownership even from the owner or an admin; may_act
    // is then worked out from the role and rights.
    if (privileged && answer.agentic != AgenticAccess::ReadOnly) {
        rights.full_owner = true;
        rights.may_act = true;
    } else {
        rights.may_act = may_act_by_role(answer);
    }
    const FilesAccess by_right =
        rights.full_owner || answer.files_right == "full" ? FilesAccess::Full : FilesAccess::DownloadOnly;
    // The ticket's purpose now narrows what was found: no purpose keeps it, "agentic" turns files
    // off, "files" takes may_act away, and an unknown purpose takes away both.
    if (!answer.purpose) {
        rights.agentic_scope = true;
        rights.files = by_right;
    } else if (*answer.purpose == "agentic") {
        rights.agentic_scope = true;
        rights.files = FilesAccess::Off;
    } else if (*answer.purpose == "files") {
        rights.may_act = false;
        rights.files = by_right;
    } else {
        rights.may_act = false;
        rights.files = FilesAccess::Off;
    }
    return rights;
}

CallerAccess access_of(const DeviceRights& rights) {
    // Full ownership is tested first, so it gives Owner whatever may_act says.
    if (rights.full_owner) return CallerAccess::Owner;
    return rights.may_act ? CallerAccess::Drive : CallerAccess::ReadOnly;
}

AdmissionOutcome<CallerRole> agentic_caller_of(GateOutcome outcome, const DeviceGate& gate) {
    auto first = first_steps<CallerRole>(std::move(outcome), "this account may not use Vezoraz lumo on this device ({})");
    if (auto* decided = std::get_if<AdmissionOutcome<CallerRole>>(&first)) return std::move(*decided);
    // The owner id is fetched only once the gate has allowed the holder.
    return agentic_standing(std::get<GateAnswer>(first), device_owner_id(gate));
}

AdmissionOutcome<CallerRole> admit_agentic_caller(std::optional<std::string_view> credential, DeviceGate& gate,
                                                  std::stop_token stop) {
    return agentic_caller_of(check_device_gate(gate, credential, std::move(stop)), gate);
}

std::optional<AdmissionOutcome<CallerRole>> admit_agentic_caller_at_once(std::optional<std::string_view> credential,
                                                                         DeviceGate& gate) {
    auto outcome = check_device_gate_at_once(gate, credential);
    // Nothing returned means that no decision was available at once, which is not a refusal; the
    // caller still has to get one, for example through admit_agentic_caller.
    if (!outcome) return std::nullopt;
    return agentic_caller_of(std::move(*outcome), gate);
}

AdmissionOutcome<DeviceCaller> device_caller_of(GateOutcome outcome, std::optional<std::string_view> credential,
                                                const DeviceGate& gate) {
    auto first = first_steps<DeviceCaller>(std::move(outcome), "this account may not use this device ({})");
    if (auto* outcome = std::get_if<AdmissionOutcome<DeviceCaller>>(&first)) return std::move(*outcome);
    const auto& answer = std::get<GateAnswer>(first);
    // The credential is needed again here because its kind limits the rights: an agent ticket
    // keeps only the default ones.
    const CredentialKind kind = credential_kind(credential.value_or(""));
    return DeviceCaller{device_standing(answer, device_owner_id(gate), kind), answer.user_id};
}

AdmissionOutcome<DeviceCaller> admit_device_caller(std::optional<std::string_view> credential, DeviceGate& gate,
                                                   std::stop_token stop) {
    return device_caller_of(check_device_gate(gate, credential, std::move(stop)), credential, gate);
}

std::optional<AdmissionOutcome<DeviceCaller>> admit_device_caller_at_once(std::optional<std::string_view> credential,
                                                                          DeviceGate& gate) {
    auto outcome = check_device_gate_at_once(gate, credential);
    // As in the agentic form, an empty result means undecided and must not be treated as admitted
    // or refused.
    if (!outcome) return std::nullopt;
    return device_caller_of(std::move(*outcome), credential, gate);
}

}  // namespace telvoro
