#pragma once
// Small helpers around the virtual-IP daemon's bookkeeping: what keeps the
// device busy, in words, and the daemon's pid file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace telvoro {

// The largest idle time written out, in seconds.
inline constexpr std::uint64_t kMaxDescribedIdleSeconds = 9'999'999;

// "{} Lumo-in client(s)", "{} Vezoraz session(s)", "{} SSH session(s) through
// Varnet" for the non-zero counts joined by ", ", or "idle for {} s" when all
// three are zero.
std::string describe_duties(std::uint64_t lumo_in_clients, std::uint64_t vezoraz_sessions,
                            std::uint64_t ssh_sessions, std::uint64_t idle_seconds);

// The process id the file holds (decimal, surrounding white space allowed),
// or none when the file is missing or does not hold a usable process id.
std::optional<pid_t> read_pid_file(const std::filesystem::path& path);

}  // namespace telvoro
