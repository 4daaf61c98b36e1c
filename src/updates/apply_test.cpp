/*
 * Drives the update install through a test shell: a manifest is offered, the tray's update item is
 * chosen, and the page's commands (update_progress, update_failed, update_apply) are called while
 * the tests read back tray text, pet notes, telemetry events and opened links. The Install fixture
 * wraps these steps, and offer() has to come before choose(), because start_update opens the
 * download page when nothing is offered. Every failure path is expected to end the same way, in
 * fail_update. The relaunch argument parser and the notice a relaunched program shows are tested
 * last.
 */
#include "minisign_keys.h"
#include "updates/relaunch.h"
#include "updates/test_updates.h"
#include "updates/updates.h"

namespace wobbin::updates {
namespace {

using namespace std::chrono_literals;
namespace ms = tools::minisign;

class Install : public test::UpdatesTest {
 protected:
  // Offers 0.7.0 while the running version is 0.6.1, so there is something to install.
  void offer() { found(manifest("0.7.0")); }
  void choose() {
    shell().choose_tray_item("tray-update");
    shell().pump();
  }
  std::vector<json::Value> installs(const std::string& label) { return received(label, "update-install"); }
  shell::MenuItem first_item() { return shell().tray()->menu[0]; }
  // The "app_update" events: step and reason ("-" for none).
  std::vector<std::string> update_steps() {
    std::vector<std::string> out;
    for (const auto& e : events_named("app_update")) {
      // Every event carries identity::version, which is 0.6.1 in the tests.
      EXPECT_EQ(e.props["from_version"], "0.6.1");
      out.push_back(e.props["step"].get<std::string>() + " " +
                    (e.props["reason"].is_null() ? std::string("-") : e.props["reason"].get<std::string>()));
    }
    return out;
  }
  // Each line reads "where reason detail". For example, update_failed with reason "network" gives
  // "update network network", because that reason is passed as both the reason and the detail.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : events_named("app_error")) {
      out.push_back(e.props["where"].get<std::string>() + " " + e.props["reason"].get<std::string>() + " " +
                    e.props["detail"].get<std::string>());
    }
    return out;
  }
  // The page that every failure path, and every choice with nothing to install, is expected to
  // open.
  const std::string download = "https://wobbin.pet/download?utm_source=wobbin-pet-app";
};

// start_update sends the request only to windows.front(), so pet-1 gets it and pet-2, opened
// later, does not.
TEST_F(Install, ChoosingTheOfferAsksTheFirstPetWindowOnceAndShowsProgress) {
  open("pet-2");
  offer();
  new_notes();
  choose();
  EXPECT_EQ(installs("pet-1"), (std::vector<json::Value>{entry_json()}));
  EXPECT_EQ(received_texts("pet-1", "update-install"),
            std::vector<std::string>{R"({"url":"https://wobbin.pet/files/wobbin-pet-0.7.0.tar.gz","bytes":1000,)"
                                     R"("signature":"sig"})"});
  EXPECT_TRUE(installs("pet-2").empty());
  EXPECT_EQ(first_item().text, "Updating…");
  EXPECT_FALSE(first_item().enabled);
  auto notes = received("pet-1", "pet-note");
  EXPECT_EQ(notes.back(), (json::Value{{"text", "Updating…"}, {"stay", true}}));
  EXPECT_EQ(update_steps(), std::vector<std::string>{"start -"});

  // The installing flag is already set, so start_update returns before it emits again or tracks a
  // second "start".
  choose();
  EXPECT_EQ(installs("pet-1").size(), 1u) << "a second choice while installing does nothing";
  EXPECT_EQ(update_steps().size(), 1u);

  // 35 is shown as it is, and 150 is cut by std::min to 100.
  for (auto [percent, text] : {std::pair{35, "Updating… 35%"}, std::pair{150, "Updating… 100%"}}) {
    auto answer = shell().call("pet-1", "update_progress", json::Value{{"percent", percent}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(first_item().text, text);
    EXPECT_EQ(received("pet-1", "pet-note").back(), (json::Value{{"text", text}, {"stay", true}}));
  }
  // 256 does not fit the std::uint8_t percent, and the call is expected to fail.
  EXPECT_FALSE(shell().call("pet-1", "update_progress", json::Value{{"percent", 256}}).ok);
  EXPECT_TRUE(shell().opened_urls().empty());
}

// With the mac entry removed, nothing is offered, so choosing the item only opens the download
// page and never sets installing.
TEST_F(Install, WithoutAnEntryOrAPetWindowTheDownloadPageOpens) {
  json::Value no_mac = manifest("0.7.0");
  no_mac.erase("mac");
  found(no_mac);
  choose();
  EXPECT_EQ(shell().opened_urls(), std::vector<std::string>{download});
  EXPECT_TRUE(installs("pet-1").empty());
  EXPECT_FALSE(app().updates.installing.copy());
  EXPECT_TRUE(update_steps().empty());

  offer();
  // Once no pet window is left, start_update takes the same download-page path even though an
  // offer exists.
  ASSERT_TRUE(shell().destroy("pet-1"));
  choose();
  EXPECT_EQ(shell().opened_urls().size(), 2u);
  EXPECT_FALSE(app().updates.installing.copy());
}

// Each case starts with a fresh choice. fail_update clears installing and the progress item and
// rebuilds the tray, so the offer comes back enabled. The failure note is shown without stay, and
// the download page opens.
TEST_F(Install, EveryFailureSaysSoReportsItAndOpensTheDownloadPage) {
  struct Case {
    std::string what;
    std::function<void()> fail;
    std::string step;
    std::string error;
  };
  // update_failed maps any reason other than "network" to "other" but keeps the page's text, for
  // example "status 404", as the detail.
  const std::vector<Case> cases = {
      {"a download that failed", [&] { shell().call("pet-1", "update_failed", json::Value{{"reason", "network"}}); },
       "failed network", "update network network"},
      {"another reason from the page",
       [&] { shell().call("pet-1", "update_failed", json::Value{{"reason", "status 404"}}); }, "failed other",
       "update other status 404"},
      {"a JSON body", [&] { shell().call("pet-1", "update_apply", json::Value::object()); }, "failed other",
       "update other no file came"},
      {"a signature that does not read",
       [&] { shell().call("pet-1", "update_apply", shell::RawBody{"archive"}); }, "failed signature",
       "update signature the signature has fewer than four lines"},
  };
  offer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    choose();
    ASSERT_TRUE(app().updates.installing.copy());
    new_notes();
    auto before = update_steps().size();
    c.fail();
    EXPECT_FALSE(app().updates.installing.copy());
    EXPECT_EQ(app().updates.progress_item.copy(), std::nullopt);
    EXPECT_EQ(first_item().text, "Update to 0.7.0") << "offered again";
    EXPECT_TRUE(first_item().enabled);
    EXPECT_EQ(new_notes(), std::vector<std::string>{std::string(failed_note)});
    EXPECT_EQ(received("pet-1", "pet-note").back()["stay"], false);
    EXPECT_EQ(shell().opened_urls().back(), download);
    auto steps = update_steps();
    ASSERT_EQ(steps.size(), before + 1);
    EXPECT_EQ(steps.back(), c.step);
    EXPECT_EQ(errors().back(), c.error);
  }
}

// A freshly generated key is used as update_key, so real signatures can pass or fail here.
TEST_F(Install, TheArchiveIsCheckedAgainstTheOfferBeforeAnythingElse) {
  ms::SecretKey key = ms::generate();
  config::Config config = testing::test_config();
  config.update_key = ms::public_key_line(key);
  App signed_app{shell(), config, t.pets, *t.telemetry, t.reminders, t.updates, t.shimeji, {"wobbin-pet"}};
  const std::string archive = "the archive";

  // No offer yet, so update_apply fails before it checks any signature.
  EXPECT_EQ(*update_apply(signed_app, archive), nullptr);
  EXPECT_EQ(errors().back(), "update other no update was asked for");

  json::Value m = manifest("0.7.0");
  m["mac"]["signature"] = ms::sign(ms::generate(), archive, true, "c");
  found(m);
  EXPECT_EQ(*update_apply(signed_app, archive), nullptr);
  EXPECT_EQ(errors().back(), "update signature signed with another key");

  // The right key, but the archive gains a "!" after it was signed, so the signature no longer
  // matches.
  m["mac"]["signature"] = ms::sign(key, archive, true, "c");
  found(m);
  EXPECT_EQ(*update_apply(signed_app, archive + "!"), nullptr);
  EXPECT_EQ(errors().back(), "update signature the signature does not match the file");

  // A good signature goes on to the bundle, which a test program does not run from.
  EXPECT_EQ(*update_apply(signed_app, archive), nullptr);
  EXPECT_EQ(errors().back(), "update write no bundle");
  EXPECT_EQ(shell().exit_code(), std::nullopt);

  // Withdrawn by a later manifest.
  found(manifest("0.6.1"));
  // A manifest for 0.6.1, the running version, takes the offer away. This fifth failure repeats
  // the first error, so the error count stays at 4.
  EXPECT_EQ(*update_apply(signed_app, archive), nullptr);
  EXPECT_EQ(update_steps().back(), "failed other");
  EXPECT_EQ(errors().size(), 4u) << "the same error is reported once per run";
}

// Only the first --after-update is read. Its pid must be plain digits, optionally with a leading
// "+", up to 4294967295. If the first request is bad, no later one is tried. The flag is
// case-sensitive, and it may even come first in the arguments.
TEST(ParseAfterUpdate, ReadsTheFirstRequestOnly) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::pair<std::uint32_t, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {{"wobbin-pet", "--after-update", "1234", "0.5.0"}, std::pair{1234u, "0.5.0"}},
      {{"wobbin-pet", "--after-update", "+7", "any text / at all"}, std::pair{7u, "any text / at all"}},
      {{"wobbin-pet", "x.zudiduzoz", "--after-update", "4294967295", "0.5.0", "more"}, std::pair{4294967295u, "0.5.0"}},
      {{"wobbin-pet", "--after-update", "1", "0.5.0", "--after-update", "2", "0.4.0"}, std::pair{1u, "0.5.0"}},
      {{"wobbin-pet", "--after-update", "abc", "0.5.0", "--after-update", "2", "0.4.0"}, std::nullopt},
      {{"wobbin-pet", "--after-update", "abc"}, std::nullopt},
      {{"wobbin-pet", "--after-update", "4294967296", "0.5.0"}, std::nullopt},
      {{"wobbin-pet", "--after-update", "-1", "0.5.0"}, std::nullopt},
      {{"wobbin-pet", "--after-update", "12 ", "0.5.0"}, std::nullopt},
      {{"wobbin-pet", "--after-update", "", "0.5.0"}, std::nullopt},
      {{"wobbin-pet", "--after-update", "12"}, std::nullopt},
      {{"wobbin-pet", "--After-update", "12", "0.5.0"}, std::nullopt},
      {{"--after-update", "12", "0.5.0"}, std::pair{12u, "0.5.0"}},
      {{"wobbin-pet"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_after_update(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->pid, c.expected->first);
      EXPECT_EQ(got->old_version, c.expected->second);
    }
  }
  // The relaunch passes this process's pid and the running version 0.6.1.
  EXPECT_EQ(relaunch_args(), (std::vector<std::string>{"--after-update", std::to_string(getpid()), "0.6.1"}));
}

TEST_F(Install, ARelaunchedProgramSaysItWasUpdated) {
  // scrub_paths turns a path-like old version into "<path>". The note is sent through
  // pet_note_later, so it is read only after a wait.
  t.app.args = {"wobbin-pet", "--after-update", "99", "/home/someone/0.5.0"};
  after_update_notice(app());
  auto done = events_named("app_update");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].props, (json::Value{{"step", "done"}, {"from_version", "<path>"}}));
  EXPECT_EQ(notes_after_wait(), std::vector<std::string>{"Updated to 0.6.1!"});

  // A pid that does not parse means no request, so no event is tracked and no note is shown.
  t.app.args = {"wobbin-pet", "--after-update", "abc", "0.5.0"};
  after_update_notice(app());
  EXPECT_EQ(events_named("app_update").size(), 1u);
  EXPECT_TRUE(notes_after_wait().empty());
}

}  // namespace
}  // namespace wobbin::updates
