#pragma once
// Ed25519 verification in its strict form. The library checks the equation
// only; a signature that holds for a small-order key or R, or for a key given
// in a second (out-of-range) encoding, must still be refused, so that no key or
// signature can be made to verify for messages nobody signed.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace telvoro {

using Ed25519Key = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The 32 bytes are the canonical encoding of a point on the curve: y below the
// field prime, x recoverable from y, and no sign bit on x = 0.
bool is_ed25519_point_encoding(std::span<const std::uint8_t, 32> bytes);

// The encoding names one of the eight points whose order divides 8.
bool is_ed25519_small_order(std::span<const std::uint8_t, 32> bytes);

// The scalar, read little-endian, is below the group order L.
bool is_ed25519_canonical_scalar(std::span<const std::uint8_t, 32> bytes);

// True when the signature holds for the message under the key and passes every
// check above: the key and R are canonical points of large order, S is below L.
bool ed25519_verify_strict(const Ed25519Key& key, const Ed25519Signature& signature,
                           std::string_view message);

}  // namespace telvoro
