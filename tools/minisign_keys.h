// The signing side of minisign, for the maker's key tool and for tests: key pairs in minisign's
// file formats (the secret key unencrypted), and signature files in the "ED" and "Ed" forms.
// The program itself only verifies (src/updates/minisign.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wobbin::tools::minisign {

struct SecretKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's Ed25519 secret key: seed, then public key
};

// A fresh key pair from libsodium's random source.
SecretKey generate();

// The public key's base64 line: "Ed", the key id, the Ed25519 public key.
std::string public_key_line(const SecretKey& key);
// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const SecretKey& key);

// Whole files, each line ending in "\n".
std::string public_key_file(const SecretKey& key);
std::string secret_key_file(const SecretKey& key);  // without a password
// Reads a secret key file written without a password; none when it is not one.
std::optional<SecretKey> read_secret_key_file(std::string_view text);

// A signature file for `message`: "ED" (over its BLAKE2b-512 digest) or the legacy "Ed".
std::string sign(const SecretKey& key, std::string_view message, bool prehashed, std::string_view trusted_comment);

}  // namespace wobbin::tools::minisign
