/*
 * Drives the overlay commands through page(), which calls as the overlay window, and through
 * shell().call for other windows. It then checks the stored Hit, the out list, the tray toggle's
 * text and the telemetry events recorded. Refusals are matched by their full message, prefix
 * included. The fake shell's clock, cursor and monitors are set by hand, so times and page points
 * come out exact.
 */
#include "shimeji/test_overlay.h"
#include "tray/tray.h"

namespace wobbin::shimeji::test {
namespace {

// A std::string, so it compares directly with the out list's entries.
const std::string builtin(builtin_id);

class Commands : public OverlayTest {
 protected:
  // Text of the tray's "tray-toggle" item, or empty when the menu has none. The tray must exist,
  // so tests using this create the tray icon first.
  std::string toggle_text() {
    auto tray = shell().tray();
    for (const auto& item : tray->menu) {
      if (item.id == "tray-toggle") return item.text;
    }
    return "";
  }
  Hit hit() { return app().shimeji.hit.copy(); }
};

TEST_F(Commands, HitReplacesTheRecordInEitherForm) {
  EXPECT_TRUE(page("shimeji_hit", {{"hit", {{"rects", {{1, 2, 3, 4}, {5.5, 6, 7, 8}}}, {"holding", true}}}}).ok);
  EXPECT_EQ(hit().rects, (std::vector<std::array<double, 4>>{{1, 2, 3, 4}, {5.5, 6, 7, 8}}));
  EXPECT_TRUE(hit().holding);
  // The clock is never advanced here, so the stamp equals the shell's current time.
  EXPECT_EQ(hit().at, shell().now());

  // The array form: [rects, holding] in field order, here an empty list and false.
  EXPECT_TRUE(page("shimeji_hit", {{"hit", json::Value::array({json::Value::array(), false})}}).ok);
  EXPECT_TRUE(hit().rects.empty());
  EXPECT_FALSE(hit().holding);

  // Each refusal names the argument and the command before the reader's own message.
  const std::string prefix = "invalid args `hit` for command `shimeji_hit`: ";
  struct Case {
    json::Value args;
    std::string rejection;
  } cases[] = {
      {json::Value::object(), "command shimeji_hit missing required key hit"},
      {{{"hit", {{"rects", json::Value::array()}}}}, "missing field `holding`"},
      {{{"hit", {{"holding", false}}}}, "missing field `rects`"},
      {{{"hit", {{"rects", {{1, 2, 3}}}, {"holding", false}}}}, "invalid length 3, expected an array of length 4"},
      {{{"hit", {{"rects", {{1, 2, 3, "4"}}}, {"holding", false}}}}, "invalid type: string \"4\", expected f64"},
      {{{"hit", {{"rects", json::Value::array()}, {"holding", 1}}}}, "invalid type: integer `1`, expected a boolean"},
      {{{"hit", "all"}}, "invalid type: string \"all\", expected struct Hit"},
  };
  for (const Case& c : cases) {
    auto answer = page("shimeji_hit", c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.value(), prefix + c.rejection) << c.args;
  }
  EXPECT_FALSE(hit().holding) << "a refused report changes nothing";

  // A flood of rectangles is kept bounded.
  json::Value many = json::Value::array();
  // max_rects + 10 well-formed rectangles are accepted, and only the first max_rects are kept.
  for (std::size_t i = 0; i < max_rects + 10; ++i) many.push_back({0, 0, 1, 1});
  EXPECT_TRUE(page("shimeji_hit", {{"hit", {{"rects", many}, {"holding", false}}}}).ok);
  EXPECT_EQ(hit().rects.size(), max_rects);
}

TEST_F(Commands, OnlyTheOverlaySaysWhereItCatchesTheMouseWhicheverWayItCalls) {
  // A report covering the whole screen, and one sprite covering 4096 by 4096 from the corner:
  // either would catch the point tested below if accepted.
  const json::Value all{{"hit", {{"rects", {{0, 0, 1e6, 1e6}}}, {"holding", true}}}};
  const json::Value sprite{{"sprites", {{1, builtin, "/shime1.png", 0, 0, 4096, 4096, false}}}};
  struct Case {
    const char* command;
    const json::Value& args;
  };
  for (const Case& c : {Case{"shimeji_hit", all}, Case{"shimeji_sprites", sprite}}) {
    SCOPED_TRACE(c.command);
    for (const char* label : {"pet-1", "main"}) {
      auto answer = shell().call(label, c.command, c.args);
      ASSERT_TRUE(answer.answered);
      EXPECT_FALSE(answer.ok) << label;
      EXPECT_EQ(answer.value(), std::string(c.command) + " is for the overlay window only") << label;
      // A one-way send from the same window is refused too.
      EXPECT_FALSE(shell().send_one_way(label, c.command, c.args)) << label;
    }
    EXPECT_FALSE(hit().holding);
    EXPECT_TRUE(hit().rects.empty());
    EXPECT_TRUE(hit().sprites.empty());
    // Nothing was stored, so a point inside both reports still passes through.
    EXPECT_TRUE(lets_through(hit(), 10, 10));
  }
  EXPECT_TRUE(page("shimeji_hit", all).ok);
  // The same report from the overlay is taken and catches the point.
  EXPECT_FALSE(lets_through(hit(), 10, 10));
}

TEST_F(Commands, TheChoiceIsReadUntilAnswered) {
  ASSERT_TRUE(tray::create_tray_icon(app()));
  // Nothing is pending yet, so the answer is null.
  EXPECT_EQ(page("shimeji_choosing").value(), nullptr);
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog", "Owl"});
  app().shimeji.choosing.set(Choosing{{{ids[0], "Cat"}, {ids[1], "Dog"}, {ids[2], "Owl"}}, "drop"});
  sync_overlay(app());
  shell().pump();
  ASSERT_TRUE(overlay_open());

  shell().set_cursor({300, 250});
  shell().set_monitors({{"m", {100, 50, 2000, 1000}, {100, 50, 2000, 1000}, 2}});
  ASSERT_TRUE(shell().close(overlay_label));
  sync_overlay(app());
  // The overlay is reopened after the monitors are set. The expected point follows from origin
  // (100, 50) and scale 2: ((300 - 100) / 2, (250 - 50) / 2) = (100, 100).
  shell().pump();
  json::Value expected = {{"characters",
                           {{{"id", ids[0]}, {"name", "Cat"}}, {{"id", ids[1]}, {"name", "Dog"}},
                            {{"id", ids[2]}, {"name", "Owl"}}}},
                          {"at", {100.0, 100.0}}};
  EXPECT_EQ(page("shimeji_choosing").value(), expected);
  EXPECT_EQ(page("shimeji_choosing").value(), expected) << "reading does not take it";

  // An id that was not offered takes the choice and does nothing more.
  EXPECT_TRUE(page("shimeji_choose", {{"id", "shimeji:00000000000000aa:9"}}).ok);
  EXPECT_EQ(page("shimeji_choosing").value(), nullptr);
  // The unoffered id ended the choosing, and no character came out.
  EXPECT_EQ(out_list(app()), std::vector<std::string>{});

  // One of them: it comes out, counted as the import's way.
  app().shimeji.choosing.set(Choosing{{{ids[0], "Cat"}, {ids[1], "Dog"}}, "drop"});
  EXPECT_TRUE(page("shimeji_choose", {{"id", ids[1]}}).ok);
  EXPECT_EQ(out_list(app()), std::vector<std::string>{ids[1]});
  ASSERT_EQ(events_named("app_pet_added").size(), 1u);
  // The event carries the how stored with the choice.
  EXPECT_EQ(events_named("app_pet_added")[0].props["how"], "drop");
}

TEST_F(Commands, NotNowClosesAnOverlayWithNothingOut) {
  ASSERT_TRUE(tray::create_tray_icon(app()));
  app().shimeji.choosing.set(Choosing{{{"shimeji:00000000000000aa:0", "Cat"}}, "file"});
  sync_overlay(app());
  shell().pump();
  tray::rebuild_tray_menu(app());
  ASSERT_TRUE(overlay_open());
  // The overlay is open only for the pending choice, since nothing is out.
  EXPECT_EQ(toggle_text(), "Hide pets");

  // An empty object or a null id both mean "Not now".
  EXPECT_TRUE(page("shimeji_choose").ok);
  EXPECT_FALSE(overlay_open());
  EXPECT_EQ(toggle_text(), "Show pets") << "the tray was rebuilt after the overlay closed";

  // A second answer finds nothing pending and does nothing.
  EXPECT_TRUE(bring_out_character(app(), builtin));
  shell().pump();
  EXPECT_TRUE(page("shimeji_choose", {{"id", nullptr}}).ok);
  EXPECT_TRUE(overlay_open());
}

TEST_F(Commands, PuttingAwayTakesOneCopy) {
  EXPECT_TRUE(page("shimeji_add_another", {{"id", builtin}}).ok);
  EXPECT_TRUE(page("shimeji_add_another", {{"id", builtin}}).ok);
  // An id with no character behind it is not brought out and sends no event.
  EXPECT_TRUE(page("shimeji_add_another", {{"id", "shimeji:00000000000000aa:0"}}).ok) << "unknown: ignored";
  EXPECT_EQ(out_list(app()), (std::vector<std::string>{builtin, builtin}));
  auto added = events_named("app_pet_added");
  ASSERT_EQ(added.size(), 2u);
  // The first event has how "copy", the built-in kind, and updated false as shimeji_add_another
  // passes it.
  EXPECT_EQ(added[0].props, (json::Value{{"how", "copy"}, {"kind", "shimeji_builtin"}, {"updated", false}}));

  EXPECT_TRUE(page("shimeji_put_away", {{"id", builtin}}).ok);
  // One of the two copies is taken, and the overlay stays open for the other.
  EXPECT_EQ(out_list(app()), std::vector<std::string>{builtin});
  EXPECT_TRUE(overlay_open());
  EXPECT_TRUE(page("shimeji_put_away", {{"id", "shimeji:00000000000000aa:0"}}).ok);
  EXPECT_EQ(out_list(app()), std::vector<std::string>{builtin});
  EXPECT_TRUE(page("shimeji_put_away", {{"id", builtin}}).ok);
  // Once the last copy is gone, sync_overlay closes the overlay.
  EXPECT_FALSE(overlay_open());
  EXPECT_EQ(events_named("app_pet_added").size(), 2u) << "putting away is not counted";
}

TEST_F(Commands, ProblemsAreReportedWithKnownReasonsOnly) {
  // "crash" is not a known reason, so it is reported as "other".
  EXPECT_TRUE(page("shimeji_problem", {{"reason", "crash"}, {"detail", "boom"}}).ok);
  EXPECT_TRUE(page("shimeji_problem", {{"reason", "bad_xml"}, {"detail", std::string(150, 'x')}}).ok);
  // 101 two-byte characters: cut to 100 characters, not bytes.
  std::string accents;
  for (int i = 0; i < 101; ++i) accents += "é";
  EXPECT_TRUE(page("shimeji_problem", {{"reason", "script_timeout"}, {"detail", accents}}).ok);
  auto reported = events_named("app_error");
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].props, (json::Value{{"where", "shimeji"}, {"reason", "other"}, {"detail", "boom"}}));
  // 150 single-byte characters are cut to 100.
  EXPECT_EQ(reported[1].props["detail"], std::string(100, 'x'));
  // Here 100 characters are 200 bytes of the string.
  EXPECT_EQ(reported[2].props["detail"], accents.substr(0, 200));
  EXPECT_FALSE(page("shimeji_problem", {{"reason", "other"}}).ok) << "detail is required";
}

}  // namespace
}  // namespace wobbin::shimeji::test
