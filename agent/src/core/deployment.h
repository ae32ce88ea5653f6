#pragma once
// Values this agent shares with the service it is deployed against. They are
// part of signed texts and ids the service checks, so they never change once a
// deployment has used them.

#include <string_view>

namespace telvoro::deployment {

// Domain tag in front of a release manifest's signed bytes (shared with the
// release signer).
inline constexpr std::string_view kManifestSignatureTag = "telvoro-agent-manifest-v1";

// First line of every signed request to the Device Lumo API.
inline constexpr std::string_view kDeviceLumoSchemeTag = "TELVORO-DEVICELUMO-V1";

// Prefix of the text hashed into a Device Lumo install id ("mid-...").
inline constexpr std::string_view kDeviceLumoInstallIdTag = "telvoro-devicelumo|";

// The service's bridge endpoint, where no setting names another.
inline constexpr std::string_view kDefaultBridgeUrl = "https://bridgev2.telvoro.io";

// Where the agent's release manifests and binaries lie: {base}/{channel}/.
inline constexpr std::string_view kReleaseBaseUrl = "https://releases.telvoro.io/agent";

// The Mac app's update manifests and bundles, and the developer Team ID that
// signs the bundle.
inline constexpr std::string_view kAppDownloadBase = "https://releases.telvoro.io/mac/automation/";
inline constexpr std::string_view kAppTeamId = "T3LV0R0A1B";

// The service's worker domains, whose URLs are reached through the bridge's
// own "/signal" endpoint, and the first part of its user tickets.
inline constexpr std::string_view kWorkerDomainSuffixes[] = {".worker.telvoro.io", ".worker.telvoro.net"};
inline constexpr std::string_view kUserTicketVersionTag = "u1";

// The Device Lumo API base, where neither an option nor the environment names
// another.
inline constexpr std::string_view kDeviceLumoApiUrl = "https://edge.telvoro.io";

}  // namespace telvoro::deployment
