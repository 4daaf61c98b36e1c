#include "shimeji/test_overlay.h"

namespace wobbin::shimeji::test {
namespace {

TEST(ClickThrough, RectanglesAreHalfOpenAndHoldingCatchesAll) {
  Hit hit;
  EXPECT_TRUE(lets_through(hit, 0, 0)) << "nothing reported: everything goes through";
  hit.rects = {{0, 0, 10, 10}};
  EXPECT_FALSE(lets_through(hit, 0, 0));
  EXPECT_FALSE(lets_through(hit, 9.99, 9.99));
  EXPECT_TRUE(lets_through(hit, 10, 10));
  EXPECT_TRUE(lets_through(hit, 10, 5));
  EXPECT_TRUE(lets_through(hit, -0.01, 5));
  EXPECT_TRUE(lets_through(hit, std::nan(""), 5));
  hit.rects.push_back({100, 100, 0, 50});
  EXPECT_TRUE(lets_through(hit, 100, 120)) << "an empty rectangle holds nothing";
  hit.holding = true;
  EXPECT_FALSE(lets_through(hit, 500, 500)) << "a drag catches the whole overlay";
}

class Cursor : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // A monitor at (100, 50) with scale 2: page point (x, y) is screen (100 + 2x, 50 + 2y).
    shell().set_monitors({{"m", {100, 50, 1600, 1000}, {100, 50, 1600, 1000}, 2}});
  }
  void open_overlay() {
    ASSERT_TRUE(bring_out_character(app(), std::string(builtin_id)));
    shell().pump();
    ASSERT_TRUE(overlay_open());
  }
  // One pass with the cursor at this page point.
  void pass_at(double x, double y) {
    shell().set_cursor({100 + 2 * x, 50 + 2 * y});
    cursor_pass(app(), state);
    shell().pump();
  }
  void report(std::vector<std::array<double, 4>> rects, bool holding = false) {
    json::Value r = json::Value::array();
    for (auto& rect : rects) r.push_back(rect);
    ASSERT_TRUE(page("shimeji_hit", {{"hit", {{"rects", r}, {"holding", holding}}}}).ok);
  }
  bool ignoring() { return shell().window(overlay_label)->ignore_cursor_events; }
  std::vector<json::Value> cursors() { return received(overlay_label, "shimeji-cursor"); }

  CursorState state;
};

TEST_F(Cursor, TheFirstPassSendsTheCursorAndLaterOnlyMoves) {
  pass_at(5, 5);  // no overlay yet: nothing happens
  open_overlay();
  pass_at(5, 5);
  pass_at(5, 5);
  pass_at(7.5, 5);
  EXPECT_EQ(cursors(), (std::vector<json::Value>{{5.0, 5.0}, {7.5, 5.0}}));
  EXPECT_TRUE(ignoring());
  EXPECT_FALSE(shell().window(overlay_label)->ignore_set) << "already click-through: not asked again";
}

TEST_F(Cursor, TheWindowCatchesTheMouseOnlyOverTheRectangles) {
  open_overlay();
  report({{10, 10, 20, 20}});
  pass_at(0, 0);
  EXPECT_TRUE(ignoring());
  pass_at(10, 10);
  EXPECT_FALSE(ignoring());
  pass_at(29.5, 29.5);
  EXPECT_FALSE(ignoring());
  pass_at(30, 30);
  EXPECT_TRUE(ignoring());
  report({}, true);
  pass_at(500, 300);
  EXPECT_FALSE(ignoring()) << "dragging";
}

TEST_F(Cursor, ASilentPageStopsCatchingTheMouse) {
  open_overlay();
  report({{0, 0, 100, 100}}, true);
  pass_at(50, 50);
  EXPECT_FALSE(ignoring());
  shell().advance(hit_timeout - 100ms);
  pass_at(51, 50);
  EXPECT_FALSE(ignoring()) << "still within the time";
  shell().advance(200ms);
  pass_at(52, 50);
  EXPECT_TRUE(ignoring()) << "no report for over a second: the clicks go through again";
  EXPECT_TRUE(app().shimeji.hit.copy().rects.empty());
  EXPECT_FALSE(app().shimeji.hit.copy().holding);
  report({{0, 0, 100, 100}});
  pass_at(53, 50);
  EXPECT_FALSE(ignoring()) << "a page that reports again catches again";
}

TEST_F(Cursor, AnEndedPageLetsGoAtOnce) {
  open_overlay();
  report({{0, 0, 100, 100}}, true);
  pass_at(50, 50);
  ASSERT_FALSE(ignoring());
  forget_hits(app());
  pass_at(50, 50);
  EXPECT_TRUE(ignoring());
}

TEST_F(Cursor, AReopenedOverlayStartsClickThroughWithoutARequest) {
  open_overlay();
  report({{0, 0, 100, 100}});
  pass_at(50, 50);
  ASSERT_FALSE(ignoring());

  ASSERT_TRUE(page("shimeji_put_away", {{"id", std::string(builtin_id)}}).ok);
  ASSERT_FALSE(overlay_open());
  pass_at(50, 50);  // the thread sees it gone
  open_overlay();
  pass_at(50, 50);
  EXPECT_TRUE(ignoring()) << "the old page's rectangles do not hold the new overlay";
  EXPECT_FALSE(shell().window(overlay_label)->ignore_set);
}

TEST_F(Cursor, FailedQueriesSkipThePass) {
  open_overlay();
  shell().fail_cursor(true);
  pass_at(5, 5);
  EXPECT_TRUE(cursors().empty());
  shell().fail_cursor(false);
  shell().fail_queries(overlay_label, true);
  pass_at(5, 5);
  EXPECT_TRUE(cursors().empty());
  shell().fail_queries(overlay_label, false);
  pass_at(5, 5);
  EXPECT_EQ(cursors().size(), 1u);
}

}  // namespace
}  // namespace wobbin::shimeji::test
