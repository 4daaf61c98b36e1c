/*
 * Tests verify_minisign against signature files made by the minisign tool and against signatures
 * produced in the test. They check that both the prehashed and the legacy form pass and that each
 * kind of change or malformed input fails with its own error text. Small helpers read fixtures,
 * pull out or replace one line of a signature text, and re-encode a decoded line so single bytes
 * can be altered. The Verify fixture signs a binary archive with a fresh key for each test. It
 * turns each result into either "passed" or the error message for comparison.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "minisign_keys.h"

namespace wobbin::updates {
namespace {

namespace ms = tools::minisign;

std::string testdata(const std::string& name) {
  // Reads a fixture from the source tree's testdata folder as raw bytes; a missing file gives an
  // empty string.
  std::ifstream in(std::filesystem::path(WOBBIN_SOURCE_DIR) / "src/updates/testdata" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Line `index`, counted from zero, without its "\n"; the last line runs to the end of the text.
std::string line(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Keeps the "\n" that ended the replaced line, so line `index` must be followed by one.
std::string replace_line(const std::string& text, int index, const std::string& with) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(0, start) + with + text.substr(text.find('\n', start));
}

std::vector<unsigned char> decode(const std::string& b64) {
  std::vector<unsigned char> out(b64.size());
  std::size_t size = 0;
  sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &size, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size);
  return out;
}

std::string encode(const std::vector<unsigned char>& bytes) {
  // The encoded length includes a terminating NUL, which pop_back removes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The signature text with one byte of its base64 line `index` flipped.
std::string flip_in_line(const std::string& signature, int index, std::size_t at) {
  auto bytes = decode(line(signature, index));
  // Flipping the lowest bit changes exactly one decoded byte; at() throws if the line decodes to
  // fewer than `at` + 1 bytes.
  bytes.at(at) ^= 0x01;
  return replace_line(signature, index, encode(bytes));
}

// One public key and message are run against both fixture forms; the prefix assertion ensures each
// file is the form its name says, and the appended "!" shows that any changed message fails.
TEST(Minisign, SignaturesOfTheMinisignToolPassInBothForms) {
  std::string key = line(testdata("minisign.pub.txt"), 0);
  std::string message = testdata("signed.txt");
  for (const char* form : {"ED", "Ed"}) {
    SCOPED_TRACE(form);
    std::string signature = testdata(std::string("signed.txt.") + form + ".minisig");
    ASSERT_EQ(line(signature, 1).substr(0, 3), form == std::string("ED") ? "RUR" : "RWR");
    auto r = verify_minisign(message, signature, key);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_FALSE(verify_minisign(message + "!", signature, key));
  }
}

class Verify : public ::testing::Test {
 protected:
  ms::SecretKey key = ms::generate();
  std::string public_key = ms::public_key_line(key);
  // The explicit length carries the embedded NUL byte and the bytes after it into the message.
  std::string archive = std::string("\x1f\x8b archive bytes \0 and more", 26);
  std::string comment = "timestamp:1700000000\tfile:app.tar.gz";

  // Turns the result into comparable text, so a failing expectation shows which check fired.
  std::string failure(const std::string& message, const std::string& signature, const std::string& k) {
    auto r = verify_minisign(message, signature, k);
    return r ? "passed" : r.error().message;
  }
};

TEST_F(Verify, BothFormsPassAndEveryChangeFails) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    std::string signature = ms::sign(key, archive, prehashed, comment);
    EXPECT_EQ(failure(archive, signature, public_key), "passed");

    std::string crlf;
    // The same signature with every line end turned into "\r\n", which the parser strips.
    for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(failure(archive, crlf, public_key), "passed") << "lines ending in \\r\\n";
    EXPECT_EQ(failure(archive, signature.substr(0, signature.size() - 1), public_key), "passed")
        << "no line end after the last line";

    std::string flipped = archive;
    flipped[5] ^= 0x20;
    EXPECT_EQ(failure(flipped, signature, public_key), "the signature does not match the file");
    EXPECT_EQ(failure(archive, flip_in_line(signature, 1, 40), public_key), "the signature does not match the file");
    EXPECT_EQ(failure(archive, flip_in_line(signature, 3, 10), public_key),
              "the signature does not match the trusted comment");
    // A one-second change to the trusted comment leaves the file signature valid but breaks the
    // global one.
    std::string other_comment = replace_line(signature, 2, "trusted comment: timestamp:1700000001\tfile:app.tar.gz");
    EXPECT_EQ(failure(archive, other_comment, public_key), "the signature does not match the trusted comment");
  }
}

TEST_F(Verify, ASignatureOfAnotherKeyOrAnotherFormFails) {
  ms::SecretKey other = ms::generate();
  // A fresh key has an id of its own, so the id comparison rejects it first.
  EXPECT_EQ(failure(archive, ms::sign(other, archive, true, comment), public_key), "signed with another key");

  // Another key that claims this key's id.
  other.key_id = key.key_id;
  // The ids now match, so the Ed25519 check is what rejects it.
  EXPECT_EQ(failure(archive, ms::sign(other, archive, true, comment), public_key),
            "the signature does not match the file");

  // The prehashed signature relabelled as legacy, and an unknown algorithm.
  std::string signature = ms::sign(key, archive, true, comment);
  auto bytes = decode(line(signature, 1));
  // Relabelled as "Ed", the signature made over the digest is checked against the raw archive, so
  // the file check fails.
  bytes[1] = 'd';
  EXPECT_EQ(failure(archive, replace_line(signature, 1, encode(bytes)), public_key),
            "the signature does not match the file");
  bytes[1] = 'X';
  EXPECT_EQ(failure(archive, replace_line(signature, 1, encode(bytes)), public_key), "unknown signature algorithm");
}

TEST_F(Verify, MalformedKeysAndSignaturesFail) {
  std::string signature = ms::sign(key, archive, true, comment);
  // 56 base64 characters make the 42-byte key: cutting them to 52 decodes to 39 bytes (52 / 4 ×
  // 3), while a "*" in the last place or a leading space stops decoding early; 42 "x" bytes have
  // the right size but the wrong tag.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", "the public key is not base64"},
      {public_key.substr(0, 52), "the public key has 39 bytes, not 42"},
      {public_key.substr(0, 55) + "*", "the public key is not base64"},
      {" " + public_key, "the public key is not base64"},
      {encode(std::vector<unsigned char>(42, 'x')), "the public key is not an Ed25519 key"},
  };
  for (const auto& [k, message] : keys) EXPECT_EQ(failure(archive, signature, k), message) << '"' << k << '"';

  // Cutting after the second-to-last "\n" leaves three lines; 73 bytes encode to 100 characters
  // that decode within the spare room, so their size is reported; "AAAA" decodes to 3 bytes.
  const std::vector<std::pair<std::string, std::string>> signatures = {
      {"", "the signature has fewer than four lines"},
      {signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1),
       "the signature has fewer than four lines"},
      {signature + "extra\n", "the signature has more than four lines"},
      {replace_line(signature, 1, "not base64!"), "the signature line is not base64"},
      {replace_line(signature, 1, encode(std::vector<unsigned char>(73, 'E'))), "the signature line has 73 bytes, not 74"},
      {replace_line(signature, 2, "comment: " + comment), "the third line is not a trusted comment"},
      {replace_line(signature, 3, "AAAA"), "the global signature has 3 bytes, not 64"},
  };
  for (const auto& [s, message] : signatures) EXPECT_EQ(failure(archive, s, public_key), message) << s;
}

}  // namespace
}  // namespace wobbin::updates
