#pragma once
// Turning the gate's answer on a credential into a caller's standing: the
// agentic admission (sessions, automations and the rest) and the device
// admission (file and CLI routes).

#include <cstdint>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>

#include "host/admission/device_gate.h"

namespace telvoro {

enum class CallerAccess : std::uint8_t { ReadOnly = 0, Drive = 1, Owner = 2 };

struct CallerRole {
    std::optional<std::string> account_id;
    CallerAccess access = CallerAccess::ReadOnly;
    bool operator==(const CallerRole&) const = default;
};

enum class FilesAccess : std::uint8_t { Full = 0, DownloadOnly = 1, Off = 2 };

struct DeviceRights {
    bool full_owner = false;
    bool agentic_scope = false;
    bool may_act = false;
    FilesAccess files = FilesAccess::Off;
    bool operator==(const DeviceRights&) const = default;
};

struct DeviceCaller {
    DeviceRights rights;
    std::optional<std::string> account_id;
    bool operator==(const DeviceCaller&) const = default;
};

struct AdmissionRefused {
    std::string code;
    std::string message;
    bool counted = true;  // one refused sign-in against the caller's address
    bool operator==(const AdmissionRefused&) const = default;
};

struct AdmissionUnavailable {
    std::string error;
    bool operator==(const AdmissionUnavailable&) const = default;
};

template <class Admitted>
using AdmissionOutcome = std::variant<Admitted, AdmissionRefused, AdmissionUnavailable>;

// Blocking (the gate may ask the service); a call to the service ends early,
// as unavailable, when `stop` is asked.
AdmissionOutcome<CallerRole> admit_agentic_caller(std::optional<std::string_view> credential, DeviceGate& gate,
                                                  std::stop_token stop = {});
AdmissionOutcome<DeviceCaller> admit_device_caller(std::optional<std::string_view> credential, DeviceGate& gate,
                                                   std::stop_token stop = {});

// The same when the gate can answer without asking the service; none
// otherwise. Never blocks.
std::optional<AdmissionOutcome<DeviceCaller>> admit_device_caller_at_once(std::optional<std::string_view> credential,
                                                                          DeviceGate& gate);
std::optional<AdmissionOutcome<CallerRole>> admit_agentic_caller_at_once(std::optional<std::string_view> credential,
                                                                         DeviceGate& gate);

// The admissions of a gate outcome already at hand (a look-up's).
AdmissionOutcome<CallerRole> agentic_caller_of(GateOutcome outcome, const DeviceGate& gate);
AdmissionOutcome<DeviceCaller> device_caller_of(GateOutcome outcome, std::optional<std::string_view> credential,
                                                const DeviceGate& gate);

// The rules alone, for an allowed answer of the gate.
AdmissionOutcome<CallerRole> agentic_standing(const GateAnswer& answer, const std::optional<std::string>& owner_id);
DeviceRights device_standing(const GateAnswer& answer, const std::optional<std::string>& owner_id,
                             CredentialKind kind);

// The access a device admission gives the other handlers.
CallerAccess access_of(const DeviceRights& rights);

}  // namespace telvoro
