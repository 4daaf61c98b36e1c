/*
 * Writes and reads minisign Ed25519 key files and signatures with libsodium. generate makes the
 * key pair and a random 8-byte key id. public_key_file, secret_key_file and sign each produce text
 * with an untrusted comment line, then base64 data. read_secret_key_file turns the second line of
 * a secret key file back into a key, checking its header and checksum. generate,
 * read_secret_key_file and sign call ready before anything else, so libsodium is started before
 * keys are made or used.
 */
#include "minisign_keys.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace wobbin::tools::minisign {
namespace {

// sodium_init may run many times; only a negative result means failure.
void ready() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Returns line `index`, counted from 0, without its newline or a trailing '\r'. An index beyond
// the last newline gives an empty string. For example, index 1 of "a\nb\r\n" gives "b".
std::string line_of(std::string_view text, int index) {
  for (int i = 0; i < index; ++i) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Secret key file layout: algorithm, key derivation ("\0\0": none), checksum algorithm, salt,
// two limits, then key id, secret key and a BLAKE2b-256 checksum.
constexpr std::size_t kSecretSize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

// BLAKE2b with a 32-byte output and no key, taken over "Ed", the key id and the 64-byte secret
// key. read_secret_key_file recomputes it to check a file.
std::array<std::uint8_t, 32> checksum(const SecretKey& key) {
  std::vector<std::uint8_t> in{'E', 'd'};
  in.insert(in.end(), key.key_id.begin(), key.key_id.end());
  in.insert(in.end(), key.secret.begin(), key.secret.end());
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), in.data(), in.size(), nullptr, 0);
  return out;
}

}  // namespace

SecretKey generate() {
  ready();
  SecretKey key;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  // libsodium's 64-byte secret key ends with the public key, so `pk` can be dropped;
  // public_key_line takes the public half from there.
  crypto_sign_keypair(pk.data(), key.secret.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

// Base64 of "Ed", the key id and the last 32 bytes of the secret key: 42 bytes, which become 56
// characters.
std::string public_key_line(const SecretKey& key) {
  std::vector<std::uint8_t> bytes{'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.secret.begin() + 32, key.secret.end());
  return base64(bytes.data(), bytes.size());
}

// Sixteen upper-case hex digits, last id byte first. Id bytes 01 02 … 08 give "0807060504030201".
std::string key_id_text(const SecretKey& key) {
  std::string out;
  char hex[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(hex, sizeof hex, "%02X", key.key_id[static_cast<std::size_t>(i)]);
    out += hex;
  }
  return out;
}

std::string public_key_file(const SecretKey& key) {
  return "untrusted comment: minisign public key " + key_id_text(key) + "\n" + public_key_line(key) + "\n";
}

std::string secret_key_file(const SecretKey& key) {
  std::vector<std::uint8_t> bytes{'E', 'd', 0, 0, 'B', '2'};
  // The salt and the two limits stay zero because the key has no password. This pads the data to
  // 54 bytes before the key id.
  bytes.resize(2 + 2 + 2 + 32 + 8 + 8, 0);
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.secret.begin(), key.secret.end());
  auto chk = checksum(key);
  bytes.insert(bytes.end(), chk.begin(), chk.end());
  return "untrusted comment: minisign secret key " + key_id_text(key) + "\n" + base64(bytes.data(), bytes.size()) +
         "\n";
}

std::optional<SecretKey> read_secret_key_file(std::string_view text) {
  ready();
  std::string line = line_of(text, 1);
  std::array<std::uint8_t, kSecretSize + 3> bytes{};
  std::size_t size = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      size != kSecretSize) {
    return std::nullopt;
  }
  // Only files without key derivation ("\0\0") and with a "B2" checksum are accepted.
  if (bytes[0] != 'E' || bytes[1] != 'd' || bytes[2] != 0 || bytes[3] != 0 || bytes[4] != 'B' || bytes[5] != '2') {
    return std::nullopt;
  }
  SecretKey key;
  // With at = 54, the key id is bytes 54..61, the secret key 62..125 and the checksum 126..157.
  // That makes 158 bytes, which is kSecretSize.
  std::size_t at = 2 + 2 + 2 + 32 + 8 + 8;
  std::copy(bytes.begin() + at, bytes.begin() + at + 8, key.key_id.begin());
  std::copy(bytes.begin() + at + 8, bytes.begin() + at + 72, key.secret.begin());
  auto chk = checksum(key);
  if (!std::equal(chk.begin(), chk.end(), bytes.begin() + at + 72)) return std::nullopt;
  return key;
}

std::string sign(const SecretKey& key, std::string_view message, bool prehashed, std::string_view trusted_comment) {
  ready();
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = message.size();
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // When prehashed, the 64-byte BLAKE2b digest is signed in place of the message, and the
  // algorithm bytes become "ED" rather than "Ed".
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0);
    data = digest.data();
    size = digest.size();
  }
  std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, data, size, key.secret.data());
  line.insert(line.end(), sig.begin(), sig.end());

  // The global signature covers the 64-byte signature followed by the trusted comment, so the
  // comment cannot be changed without breaking it.
  std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.secret.data());

  return "untrusted comment: signature from minisign secret key\n" + base64(line.data(), line.size()) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global.data(), global.size()) + "\n";
}

}  // namespace wobbin::tools::minisign
