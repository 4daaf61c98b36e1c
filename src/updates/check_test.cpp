/*
 * Tests version parsing and the update check driven through a fixture with a fake shell whose
 * clock the tests advance. The table pins down exactly which version strings parse. The fixture
 * tests cover the rate and quiet rules for handing out the manifest address, the tray offer and
 * one-time note for a newer version, withdrawal for older or unparsable versions, and manifests
 * that the router's reader refuses.
 */
#include <sys/stat.h>

#include "pets/test_pets.h"
#include "tray/tray.h"
#include "updates/test_updates.h"
#include "updates/updates.h"

namespace wobbin::updates {
namespace {

using namespace std::chrono_literals;

TEST(ParseVersion, TakesThreeNumbersAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  };
  const std::vector<Case> cases = {
      {"0.6.1", Version{0, 6, 1}},
      {"0.10.0", Version{0, 10, 0}},
      {"+1.2.3", Version{1, 2, 3}},
      {"4294967295.0.007", Version{4294967295u, 0, 7}},
      {"0.7", std::nullopt},
      {"0.7.0.1", std::nullopt},
      {"v0.7.0", std::nullopt},
      {"0.7.0-beta", std::nullopt},
      {"0.7.0 ", std::nullopt},
      {" 0.7.0", std::nullopt},
      {"0. 7.0", std::nullopt},
      {"0..0", std::nullopt},
      {"0.7.", std::nullopt},
      {"", std::nullopt},
      {"+-1.2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
  };
  // The message streams the input in quotes, so a failing case shows which string went wrong.
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
  // Numeric order per part: 10 > 6 even though "10" sorts before "6" as text.
  EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.6.1")) << "numbers, not text";
  EXPECT_LT(*parse_version("0.6.1"), *parse_version("1.0.0"));
}

class UpdateCheck : public test::UpdatesTest {};

// The first ask at time 0 hands out. Then +10m and +59m59s are refused, and +60m hands out. The
// manifest arrives at 60m; the steps sum to a day less one second, and each is refused despite
// being over an hour since the last ask. One more second makes a full day, the quiet window has
// passed, and the ask hands out again.
TEST_F(UpdateCheck, HandsOutTheAddressAtMostHourlyAndNotForADayAfterAManifest) {
  const json::Value address = "https://wobbin.pet/app-latest.json";
  EXPECT_EQ(ask(), address);
  shell().advance(10min);
  EXPECT_EQ(ask(), nullptr) << "ten minutes later";
  shell().advance(50min - 1s);
  EXPECT_EQ(ask(), nullptr) << "a second short of the hour";
  shell().advance(1s);
  EXPECT_EQ(ask(), address) << "an hour after the last one";

  found(manifest("0.6.1"));
  const std::vector<std::chrono::seconds> steps = {2h, 10h, 11h, 1h - 1s};
  for (auto step : steps) {
    shell().advance(step);
    EXPECT_EQ(ask(), nullptr) << "within the day after a manifest, whatever the hour says";
  }
  shell().advance(1s);
  EXPECT_EQ(ask(), address) << "a day after the manifest";
}

// Checks that the update item comes first, then a separator, then the usual entries. It also
// checks that the record was written, that its folder has mode 0700 and that exactly one ready
// note is queued.
TEST_F(UpdateCheck, ANewerVersionIsOfferedFirstInTheTrayAndToldOnce) {
  found(manifest("0.7.0"));
  auto menu = shell().tray()->menu;
  ASSERT_GE(menu.size(), 3u);
  EXPECT_EQ(menu[0].id, "tray-update");
  EXPECT_EQ(menu[0].text, "Update to 0.7.0");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_EQ(menu[1].kind, shell::MenuItem::Kind::separator);
  EXPECT_EQ(menu[2].text, "Add a pet");
  EXPECT_EQ(app().updates.offered.copy(), entry());

  EXPECT_EQ(told(), "0.7.0");
  struct stat st {};
  ASSERT_EQ(stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder the note's record made";
  EXPECT_EQ(notes_after_wait(), std::vector<std::string>{std::string(ready_note)});

  // The same manifest again: neither a note nor a new menu.
  ASSERT_TRUE(shell().set_menu_item_text("tray-update", "as the menu was"));
  found(manifest("0.7.0"));
  EXPECT_EQ(shell().tray()->menu[0].text, "as the menu was") << "the menu was built again";
  EXPECT_TRUE(notes_after_wait().empty());

  // A later run that finds the version recorded with a line end: still told.
  write_told("0.7.1\n");
  found(manifest("0.7.1"));
  EXPECT_EQ(shell().tray()->menu[0].text, "Update to 0.7.1");
  EXPECT_TRUE(notes_after_wait().empty());
  EXPECT_EQ(told(), "0.7.1\n") << "left as it was";
}

TEST_F(UpdateCheck, AnOlderOrEqualVersionWithdrawsTheOffer) {
  found(manifest("0.7.0"));
  ASSERT_EQ(shell().tray()->menu[0].id, "tray-update");
  // Each round re-offers 0.7.0 first, so withdrawal is seen from an offered state. "0.7" and
  // "0.7.0-beta" don't parse and count as not newer.
  for (const char* version : {"0.6.1", "0.5.9", "0.7", "0.7.0-beta"}) {
    SCOPED_TRACE(version);
    found(manifest("0.7.0"));
    found(manifest(version));
    EXPECT_EQ(shell().tray()->menu[0].text, "Add a pet") << "no update item, no separator above";
    EXPECT_EQ(app().updates.offered.copy(), std::nullopt);
    EXPECT_EQ(app().updates.offered_version.copy(), std::nullopt);
  }
  EXPECT_EQ(told(), "0.7.0") << "a withdrawn offer keeps its record";
}

// Missing a mac entry still offers the version, but the stored offer stays empty.
TEST_F(UpdateCheck, AManifestWithoutAMacEntryStillOffersTheVersion) {
  json::Value m = manifest("0.7.0");
  m.erase("mac");
  m["windows"] = entry_json();
  found(m);
  EXPECT_EQ(shell().tray()->menu[0].text, "Update to 0.7.0");
  EXPECT_EQ(app().updates.offered.copy(), std::nullopt);
}

TEST_F(UpdateCheck, AManifestThatDoesNotReadIsRefusedAndChangesNothing) {
  json::Value no_bytes = manifest("0.7.0");
  no_bytes["mac"].erase("bytes");
  json::Value signed_bytes = manifest("0.7.0");
  signed_bytes["mac"]["bytes"] = -1;
  json::Value no_version = manifest("0.7.0");
  no_version.erase("version");
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {no_bytes, "invalid args `latest` for command `update_found`: missing field `bytes`"},
      {signed_bytes, "invalid args `latest` for command `update_found`: invalid value: integer `-1`, expected u64"},
      {no_version, "invalid args `latest` for command `update_found`: missing field `version`"},
  };
  for (const auto& [latest, message] : cases) {
    // Goes through the router call, so the reader refuses these before update_found can record
    // anything.
    auto answer = shell().call("pet-1", "update_found", json::Value{{"latest", latest}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), message);
  }
  // found_at was never set, so the address is still handed out.
  EXPECT_EQ(ask(), json::Value("https://wobbin.pet/app-latest.json")) << "no manifest counted as arrived";
  EXPECT_EQ(shell().tray()->menu[0].text, "Add a pet");
  EXPECT_FALSE(std::filesystem::exists(data() / told_file));
}

}  // namespace
}  // namespace wobbin::updates
