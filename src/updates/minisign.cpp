/*
 * Parses minisign public keys and signature files, then checks a message against them with
 * libsodium. Both parsers decode base64 through one strict helper that demands an exact byte
 * count, then split the bytes into an algorithm tag, an 8-byte key id and the key or signature.
 * verify_minisign parses both inputs and requires their key ids to match. It then checks the
 * Ed25519 signature over the message, or over its 64-byte BLAKE2b digest. Last, it checks the
 * global signature over the signature bytes followed by the trusted comment. Every failure returns
 * an Error whose text names the step that failed.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <vector>

namespace wobbin::updates {
namespace {

bool sodium_ready() {
  // sodium_init returns 0, or 1 when already initialised, and -1 on failure; the static runs it
  // once per process and every later call reuses that answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64 with padding, exactly `expected` bytes of it.
Result<std::vector<std::uint8_t>> base64(std::string_view text, std::size_t expected, std::string_view what) {
  // Three spare bytes let an input a little longer than `expected` still decode, so the size check
  // below reports its length instead of a plain base64 failure.
  std::vector<std::uint8_t> out(expected + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // Empty text is refused here because it would decode to zero bytes; the end check rejects input
  // whose decoding stops early, such as a trailing "*" or a leading space.
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error{std::string(what) + " is not base64"};
  }
  if (size != expected) return Error{std::string(what) + " has " + std::to_string(size) + " bytes, not " + std::to_string(expected)};
  out.resize(size);
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return Error{"libsodium cannot start"};
  // 42 bytes: 2 for the algorithm tag, 8 for the key id and 32 for the Ed25519 key; either "Ed" or
  // "ED" is accepted as the tag.
  auto bytes = base64(text, 42, "the public key");
  if (!bytes) return bytes.error();
  const auto& b = *bytes;
  if (b[0] != 'E' || (b[1] != 'd' && b[1] != 'D')) return Error{"the public key is not an Ed25519 key"};
  PublicKey key;
  std::copy(b.begin() + 2, b.begin() + 10, key.key_id.begin());
  std::copy(b.begin() + 10, b.end(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (!sodium_ready()) return Error{"libsodium cannot start"};
  std::vector<std::string_view> lines;
  // At most five lines are read: a fifth line or any text left after the fourth means too many,
  // while a last line with no line end is still taken.
  while (!text.empty() && lines.size() < 5) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (lines.size() < 4) return Error{"the signature has fewer than four lines"};
  if (lines.size() > 4 || !text.empty()) return Error{"the signature has more than four lines"};

  // 74 bytes: the 2-byte tag, the 8-byte key id and the 64-byte signature; the first line, the
  // untrusted comment, is never read.
  auto sig = base64(lines[1], 74, "the signature line");
  if (!sig) return sig.error();
  const auto& s = *sig;
  Signature out;
  if (s[0] == 'E' && s[1] == 'd') {
    out.prehashed = false;
  } else if (s[0] == 'E' && s[1] == 'D') {
    out.prehashed = true;
  } else {
    return Error{"unknown signature algorithm"};
  }
  std::copy(s.begin() + 2, s.begin() + 10, out.key_id.begin());
  std::copy(s.begin() + 10, s.end(), out.signature.begin());

  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return Error{"the third line is not a trusted comment"};
  out.trusted_comment = std::string(lines[2].substr(prefix.size()));

  auto global = base64(lines[3], 64, "the global signature");
  if (!global) return global.error();
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

Result<void> verify_minisign(std::string_view message, std::string_view signature_text, std::string_view public_key) {
  auto key = parse_public_key(public_key);
  if (!key) return key.error();
  auto sig = parse_signature(signature_text);
  if (!sig) return sig.error();
  // Compared before any cryptography, so a signature made by another key reports that instead of a
  // mismatch.
  if (sig->key_id != key->key_id) return Error{"signed with another key"};

  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = message.size();
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // The "ED" form signs the unkeyed 64-byte BLAKE2b digest of the message, so the digest replaces
  // the message before the check.
  if (sig->prehashed) {
    if (crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0) != 0) {
      return Error{"cannot hash the file"};
    }
    data = digest.data();
    size = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), data, size, key->key.data()) != 0) {
    return Error{"the signature does not match the file"};
  }

  // The global signature covers the 64 raw signature bytes followed by the trusted comment text,
  // so changing either one fails here.
  std::string signed_comment(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  signed_comment += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key->key.data()) != 0) {
    return Error{"the signature does not match the trusted comment"};
  }
  return Ok();
}

}  // namespace wobbin::updates
