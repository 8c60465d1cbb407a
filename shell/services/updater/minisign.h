// Minisign public keys and signature files, and their verification with libsodium (Ed25519). Both
// algorithms of the format are read: "Ed" signs the file itself, "ED" signs its BLAKE2b-512 digest.
// The trusted comment is signed too and comes back only when that second signature holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// Accepts the two-line key file, its key line alone, or the base64 of the whole key file.
Result<PublicKey> parse_public_key(std::string_view text);

// Accepts the four-line .minisig file or the base64 of it.
Result<Signature> parse_signature(std::string_view text);

// Checks both signatures against the key; the answer is the trusted comment.
Result<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Standard base64 with padding; nothing else is accepted.
Result<std::string> base64_decode(std::string_view text);

}  // namespace pravik::shell::updater
