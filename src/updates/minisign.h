// Minisign signatures, checked with libsodium: Ed25519 over the file itself (the legacy "Ed"
// form) or over its BLAKE2b-512 digest ("ED"), and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wobbin::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the line without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The base64 line of a minisign public key: 42 bytes, "Ed" or "ED", key id, Ed25519 key.
Result<PublicKey> parse_public_key(std::string_view base64);

// A minisign signature file: an untrusted comment line, the signature line, the trusted comment
// line and the global signature line; lines end with "\n" or "\r\n".
Result<Signature> parse_signature(std::string_view text);

// Checks `message` against the signature text and the public key; the error says what failed.
Result<void> verify_minisign(std::string_view message, std::string_view signature_text, std::string_view public_key);

}  // namespace wobbin::updates
