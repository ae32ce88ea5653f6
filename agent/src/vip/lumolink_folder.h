#pragma once
// The link processes' folder (<virtual-IP folder>/lumolink): made and kept
// owner-only. In a home that belongs to another user than a root agent, that
// is done as the home's owner beneath the home, no link followed, so a link
// planted in its place changes nothing outside.

#include <filesystem>

#include "base/error.h"

namespace telvoro::vip {

// The home holding a per-user install's virtual-IP folder
// (<home>/telvoro/virtualip or <home>/divudivoda/virtualip); empty for another.
std::filesystem::path home_of_virtualip_folder(const std::filesystem::path& virtualip_dir);

// Makes `virtualip_dir`/lumolink and its missing levels, then makes it 0700.
Status prepare_lumolink_folder(const std::filesystem::path& virtualip_dir);

}  // namespace telvoro::vip
