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

// The Device Lumo API base, where neither an option nor the environment names
// another.
inline constexpr std::string_view kDeviceLumoApiUrl = "https://edge.telvoro.io";

}  // namespace telvoro::deployment
