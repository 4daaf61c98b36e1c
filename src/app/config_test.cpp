/*
 * Checks the compiled-in configuration: the record's values, the default icon's pixels, glob
 * matching, the plugin-call permission check and the opener scope.
 */
#include "app/config.h"

#include <gtest/gtest.h>

namespace wobbin::config {
namespace {

const Config& built() {
  // The record is built once and shared by every test; if the build fails, it throws and whichever
  // test asks first fails.
  static const Config c = [] {
    auto r = build_context();
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }();
  return c;
}

TEST(Config, TheCompiledInRecord) {
  const Config& c = built();
  EXPECT_EQ(c.product_name, "Wobbin Pet");
  EXPECT_EQ(c.version, "0.6.1");
  EXPECT_EQ(c.identifier, "pet.wobbin.app");
  EXPECT_EQ(c.site, "https://wobbin.pet");
  EXPECT_EQ(c.link_schemes, std::vector<std::string>{"zudiduzoz"});
  EXPECT_EQ(json::dump(c.plugins), R"({"deep-link":{"desktop":{"schemes":["zudiduzoz"]}}})");
  EXPECT_EQ(c.package.description, "Wobbin Pet: your character as a desktop pet");
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  ASSERT_EQ(c.grants.size(), 2u);
  // The first grant comes from the pet capability file and the second from the shimeji file, in
  // the order build_context reads them.
  EXPECT_EQ(c.grants[0].commands.size(), 95u);
  EXPECT_EQ(c.grants[1].commands.size(), 4u);
}

TEST(Config, TheDefaultIconIsTheLavenderFace) {
  const Icon& icon = built().default_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int opaque = 0, visible = 0, main_fill = 0;
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    std::uint8_t a = icon.rgba[i + 3];
    // Each comparison adds 0 or 1. main_fill counts only fully opaque pixels of one exact colour.
    opaque += a == 255;
    visible += a > 0;
    main_fill += a == 255 && icon.rgba[i] == 230 && icon.rgba[i + 1] == 220 && icon.rgba[i + 2] == 255;
  }
  EXPECT_EQ(opaque, 448);
  EXPECT_EQ(visible, 698);
  EXPECT_GT(main_fill, opaque / 2) << "the lavender fill is the face's main colour";
  // Transparent corners.
  EXPECT_EQ(icon.rgba[3], 0);
  // Index 3 is the alpha of the top-left pixel and index 4095 the alpha of the bottom-right pixel.
  EXPECT_EQ(icon.rgba[4095], 0);
}

TEST(Config, GlobsMatchWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // Matching is case-sensitive and must cover the whole label: "pet" lacks the dash, "shimeji2"
  // has an extra character, and "*a*b" needs an a somewhere before a final b.
  for (const Case& c : {Case{"pet-*", "pet-1", true}, Case{"pet-*", "pet-", true}, Case{"pet-*", "pet-10x", true},
                        Case{"pet-*", "Pet-1", false}, Case{"pet-*", "shimeji", false}, Case{"pet-*", "pet", false},
                        Case{"shimeji", "shimeji", true}, Case{"shimeji", "shimeji2", false},
                        Case{"https://*", "https://wobbin.pet/x", true}, Case{"*a*b", "xxaxxb", true},
                        Case{"*a*b", "xxbxxa", false}}) {
    EXPECT_EQ(glob_matches(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

TEST(Config, PluginCallsNeedAGrantForTheWindowAndAnOwnPage) {
  const Config& c = built();
  struct Case {
    const char* command;
    const char* label;
    bool allowed;
  };
  for (const Case& k : {
           Case{"plugin:window|start_dragging", "pet-1", true},
           Case{"plugin:menu|popup", "pet-2", true},
           Case{"plugin:event|listen", "pet-1", true},
           Case{"plugin:opener|open_url", "pet-1", true},
           Case{"plugin:window|set_position", "pet-1", false},
           Case{"plugin:dialog|message", "pet-1", false},
           Case{"plugin:opener|open_path", "pet-1", false},
           Case{"plugin:window|start_dragging", "shimeji", false},
           Case{"plugin:event|emit", "shimeji", true},
           Case{"plugin:event|unlisten", "shimeji", true},
           Case{"plugin:menu|popup", "shimeji", false},
           Case{"plugin:window|start_dragging", "Pet-1", false},
           Case{"plugin:window|start_dragging", "pet-", true},
       }) {
    // Every case is called from the program's own page, so only the window globs and the command
    // lists decide.
    auto r = check_plugin_call(c, k.command, k.label, true);
    EXPECT_EQ(r.ok(), k.allowed) << k.command << " from " << k.label;
    if (!r) {
      // A refusal must carry the exact message naming the command.
      EXPECT_EQ(r.error().message, "Command " + std::string(k.command) + " not allowed by ACL");
    }
  }
  // With own_page false, no grant applies, even for a command pet-1 may call from its own page.
  EXPECT_FALSE(check_plugin_call(c, "plugin:event|listen", "pet-1", false)) << "a foreign page has no grant";
}

TEST(Config, TheOpenerScope) {
  const Config& c = built();
  for (const char* url : {"mailto:hi@wobbin.pet", "tel:123", "http://wobbin.pet", "https://wobbin.pet/changelog"}) {
    EXPECT_TRUE(opener_allows(c, url)) << url;
  }
  // These are refused because their schemes are outside the scope, an upper-case scheme does not
  // match since globs are case-sensitive, and the empty string matches no pattern.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", ""}) {
    EXPECT_FALSE(opener_allows(c, url)) << url;
  }
}

}  // namespace
}  // namespace wobbin::config
