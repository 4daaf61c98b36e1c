/*
 * Tests the embedded asset table and its lookup: the keys the build produced, the four-step
 * fallback of serve, content types, the shape of the built-in PNG pictures, the error cases, and
 * whether the two HTML documents name bundles the table holds.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <regex>

namespace wobbin::assets {
namespace {

std::string pet_document() { return *lookup(embedded::assets(), "/index.html"); }

TEST(Assets, TheTableHoldsTheTwoDocumentsTheirBundlesAndFifteenPictures) {
  std::vector<std::string> keys;
  for (const auto& e : embedded::assets()) keys.emplace_back(e.key);
  // The keys are the two documents, script and style bundles with an eight-character suffix, and a
  // body picture plus four head pictures for each of three pets.
  const std::regex shape(
      R"(/index\.html|/shimeji\.html|/assets/(main|shimeji|event)-[\w-]{8}\.js|/assets/main-[\w-]{8}\.css|)"
      R"(/pets/(wobbin|deza|veder)/(body|head[1-4])\.png)");
  for (const auto& k : keys) EXPECT_TRUE(std::regex_match(k, shape)) << k;
  EXPECT_EQ(keys.size(), 21u);
  // Every entry must also decompress to its declared size.
  for (const auto& e : embedded::assets()) EXPECT_TRUE(lookup(embedded::assets(), e.key)) << e.key;
}

TEST(Assets, LookupFollowsItsFourSteps) {
  const std::string pet = pet_document();
  const std::string overlay = *lookup(embedded::assets(), "/shimeji.html");
  struct Case {
    const char* path;
    const std::string* expected;
  };
  // Each case ends at one of the two documents. "/shimeji" gets there through the ".html" step,
  // while "/INDEX.HTML" and the unknown picture reach index.html through the last fallback,
  // because keys match case-sensitively.
  for (const Case& c : {Case{"", &pet}, Case{"/", &pet}, Case{"/index.html", &pet}, Case{"/shimeji", &overlay},
                        Case{"/shimeji.html", &overlay}, Case{"/INDEX.HTML", &pet},
                        Case{"/pets/nobody/body.png", &pet}}) {
    auto a = serve(c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, *c.expected) << c.path;
    EXPECT_EQ(a->content_type, "text/html") << c.path;
  }
}

TEST(Assets, ContentTypesComeFromTheSignatureOrTheExtension) {
  auto png = serve("/pets/wobbin/body.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->content_type, "image/png");
  // Bytes 1 to 3 of a PNG signature spell PNG.
  EXPECT_EQ(png->bytes.substr(1, 3), "PNG");

  for (const auto& e : embedded::assets()) {
    auto a = serve(e.key);
    ASSERT_TRUE(a);
    // Serving a key matches it at the first step, so its type follows its own extension; any key
    // without one of these extensions is a document.
    std::string want = e.key.ends_with(".js")    ? "text/javascript"
                       : e.key.ends_with(".css") ? "text/css"
                       : e.key.ends_with(".png") ? "image/png"
                                                 : "text/html";
    EXPECT_EQ(a->content_type, want) << e.key;
  }
  EXPECT_EQ(content_type("/x.js", "\x89PNG\r\n\x1a\nrest"), "image/png");
}

std::uint32_t be32(const std::string& s, size_t at) {
  // Casting through uint8_t stops a byte above 127 from being sign-extended before the shift.
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

TEST(Assets, BuiltInPicturesAre520SquareRgbaWithOnlyTheThreeCoreChunks) {
  int pictures = 0;
  for (const auto& e : embedded::assets()) {
    if (!e.key.starts_with("/pets/")) continue;
    ++pictures;
    std::string png = *lookup(embedded::assets(), e.key);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << e.key;
    std::vector<std::string> chunks;
    // Walks the PNG chunks: a 4-byte big-endian length, a 4-byte type, the data, then a 4-byte
    // CRC. That is why each step advances by 12 plus the length.
    for (size_t at = 8; at + 8 <= png.size();) {
      std::uint32_t len = be32(png, at);
      chunks.push_back(png.substr(at + 4, 4));
      if (chunks.size() == 1) {
        // IHDR's data starts 8 bytes into the chunk: width, then height, then bit depth and colour
        // type, with the interlace method at data offset 12.
        EXPECT_EQ(be32(png, at + 8), 520u) << e.key;                  // width
        EXPECT_EQ(be32(png, at + 12), 520u) << e.key;                 // height
        EXPECT_EQ(png.substr(at + 16, 2), "\x08\x06") << e.key;       // 8-bit RGBA
        EXPECT_EQ(png[at + 20], '\0') << e.key;                       // not interlaced
      }
      at += 12 + len;
    }
    ASSERT_GE(chunks.size(), 3u) << e.key;
    EXPECT_EQ(chunks.front(), "IHDR") << e.key;
    EXPECT_EQ(chunks.back(), "IEND") << e.key;
    // Only IDAT chunks may sit between IHDR and IEND, so no ancillary chunks are allowed.
    for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT") << e.key;
  }
  EXPECT_EQ(pictures, 15);
}

TEST(Assets, AMissingFallbackAndDamagedDataAreErrors) {
  const unsigned char garbage[] = {1, 2, 3};
  // Three garbage bytes claim a decompressed size of 10. The table has no index.html, so every
  // fallback comes up empty.
  const embedded::Entry table[] = {{"/a.js", garbage, sizeof garbage, 10}};
  auto r = serve(table, "/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "asset not found: b");
  // The damaged entry fails to decode, serve moves on to the fallbacks, and none of them is found.
  EXPECT_FALSE(serve(table, "/a.js")) << "damaged data must not be served";
}

TEST(Assets, TheDocumentsNameTheBundlesTheBuildProduced) {
  auto has_key = [](const std::string& k) {
    for (const auto& e : embedded::assets()) if (e.key == k) return true;
    return false;
  };
  // Captures the /assets/ path from each src or href attribute.
  const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (const char* doc : {"/index.html", "/shimeji.html"}) {
    std::string html = *lookup(embedded::assets(), doc);
    int refs = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs) {
      EXPECT_TRUE(has_key((*it)[1])) << doc << " names " << (*it)[1];
    }
    // Each document must reference at least two bundles, and every one of them must be in the
    // table.
    EXPECT_GE(refs, 2) << doc;
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  }
  std::string pet = pet_document();
  EXPECT_NE(pet.find("<title>Wobbin Pet</title>"), std::string::npos);
  EXPECT_NE(pet.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(pet.find(R"(name="viewport" content="width=device-width, initial-scale=1.0")"), std::string::npos);
  // The pet document has no content security policy, while the overlay below must have exactly
  // this one and no viewport.
  EXPECT_EQ(pet.find("Content-Security-Policy"), std::string::npos);

  std::string overlay = *lookup(embedded::assets(), "/shimeji.html");
  EXPECT_NE(overlay.find("<title>Wobbin Pet shimeji</title>"), std::string::npos);
  EXPECT_EQ(overlay.find("viewport"), std::string::npos);
  EXPECT_NE(overlay.find("default-src 'self'; script-src 'self' 'unsafe-eval' blob:; worker-src 'self' blob:; "
                         "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
                         "http://ipc.localhost\""),
            std::string::npos);
  EXPECT_NE(overlay.find(R"(rel="modulepreload" crossorigin href="/assets/event-)"), std::string::npos);
}

}  // namespace
}  // namespace wobbin::assets
