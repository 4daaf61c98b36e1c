#include <future>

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

TEST(ClickThrough, CharactersCatchTooAndTheBoundKeepsThePagesOwnAndTheTopmostCharacters) {
  Hit hit;
  hit.sprites = {{0, 0, 10, 10}};
  EXPECT_FALSE(lets_through(hit, 5, 5));
  EXPECT_TRUE(lets_through(hit, 10, 5));
  // max_rects in all: the page's own count first, then the characters drawn last (on top).
  hit.rects.assign(max_rects - 2, {1000, 1000, 1, 1});
  hit.rects.push_back({20, 0, 10, 10});
  hit.sprites = {{40, 0, 10, 10}, {60, 0, 10, 10}, {80, 0, 10, 10}};
  EXPECT_FALSE(lets_through(hit, 25, 5)) << "the page's last rectangle";
  EXPECT_FALSE(lets_through(hit, 85, 5)) << "the topmost character";
  EXPECT_TRUE(lets_through(hit, 65, 5)) << "beyond the bound";
  EXPECT_TRUE(lets_through(hit, 45, 5)) << "beyond the bound";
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
  // The characters drawn, each [x, y, w, h], sent as the overlay page sends them.
  void draw(std::vector<std::array<double, 4>> boxes, std::string_view from = overlay_label) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const auto& b = boxes[i];
      list.push_back({i, std::string(builtin_id), "/shime1.png", b[0], b[1], b[2], b[3], false});
    }
    shell().call(from, "shimeji_sprites", json::Value{{"sprites", list}});
  }
  // Whether the overlay catches a click at each page point, after one pass of the thread with the
  // pointer elsewhere.
  std::vector<bool> catches(std::vector<std::array<double, 2>> points) {
    pass_at(-1, -1);
    std::vector<bool> out;
    auto window = shell().window(overlay_label);
    for (const auto& p : points) out.push_back(window && window->catches(p[0], p[1]));
    return out;
  }
  int shapes_set() { return shell().window(overlay_label)->shapes_set; }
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
  EXPECT_EQ(catches({{5, 5}}), (std::vector<bool>{false}));
  EXPECT_EQ(shapes_set(), 0) << "already click-through: not asked again";
}

TEST_F(Cursor, TheWindowCatchesTheMouseOnlyOverTheRectanglesWhereverThePointerIs) {
  open_overlay();
  report({{10, 10, 20, 20}});
  EXPECT_EQ(catches({{0, 0}, {10, 10}, {29.5, 29.5}, {30, 30}, {9.5, 20}}),
            (std::vector<bool>{false, true, true, false, false}));
  report({{10.5, 10, 0, 20}, {50.5, 10.25, 9, 9.5}});
  EXPECT_EQ(catches({{12, 15}, {50, 10}, {59.5, 19.5}, {60, 15}}), (std::vector<bool>{false, true, true, false}))
      << "nothing for an empty rectangle; every pixel a rectangle touches";
  report({}, true);
  EXPECT_EQ(catches({{500, 300}}), (std::vector<bool>{true})) << "dragging";
}

TEST_F(Cursor, TheDrawnCharactersCatchTheMouseBesideThePagesOwnRectangles) {
  open_overlay();
  draw({{10, 10, 20, 20}, {100, 10, 20, 20}});
  report({{200, 10, 50, 50}});  // a menu
  EXPECT_EQ(catches({{15, 15}, {119.5, 29.5}, {120, 15}, {210, 20}, {60, 15}}),
            (std::vector<bool>{true, true, false, true, false}));
  // Each kind of report replaces only its own part.
  draw({{40, 10, 20, 20}});
  EXPECT_EQ(catches({{15, 15}, {45, 15}, {210, 20}}), (std::vector<bool>{false, true, true}));
  report({});
  EXPECT_EQ(catches({{45, 15}, {210, 20}}), (std::vector<bool>{true, false}));
  draw({});
  EXPECT_EQ(catches({{45, 15}}), (std::vector<bool>{false}));
  // Only the overlay's own list is drawn, and only it catches.
  draw({{0, 0, 500, 500}}, "pet-1");
  EXPECT_EQ(catches({{45, 15}}), (std::vector<bool>{false}));
}

TEST_F(Cursor, ASilentPageStopsCatchingTheMouse) {
  open_overlay();
  report({{0, 0, 100, 100}}, true);
  EXPECT_EQ(catches({{50, 50}}), (std::vector<bool>{true}));
  shell().advance(hit_timeout - 100ms);
  EXPECT_EQ(catches({{50, 50}}), (std::vector<bool>{true})) << "still within the time";
  shell().advance(200ms);
  EXPECT_EQ(catches({{50, 50}, {500, 500}}), (std::vector<bool>{false, false}))
      << "no report for over a second: the clicks go through again";
  report({{0, 0, 100, 100}});
  EXPECT_EQ(catches({{50, 50}}), (std::vector<bool>{true})) << "a page that reports again catches again";

  // A sprite list is a report too; after a silence, a report of the page's own rectangles alone
  // brings back the characters it has not redrawn.
  report({});
  draw({{300, 300, 50, 50}});
  shell().advance(hit_timeout - 100ms);
  draw({{300, 300, 50, 50}});
  shell().advance(hit_timeout - 100ms);
  EXPECT_EQ(catches({{310, 310}}), (std::vector<bool>{true})) << "kept fresh by the sprite list";
  shell().advance(200ms);
  EXPECT_EQ(catches({{311, 310}}), (std::vector<bool>{false}));
  report({});
  EXPECT_EQ(catches({{312, 310}}), (std::vector<bool>{true}));
}

TEST_F(Cursor, AnEndedPageLetsGoAtOnce) {
  open_overlay();
  report({{0, 0, 100, 100}}, true);
  draw({{200, 200, 10, 10}});
  ASSERT_EQ(catches({{50, 50}}), (std::vector<bool>{true}));
  forget_hits(app());
  EXPECT_EQ(shell().window(overlay_label)->input_shape, std::vector<shell::Rect>{}) << "without a pass";
}

TEST_F(Cursor, AReopenedOverlayStartsClickThroughWithoutARequest) {
  open_overlay();
  report({{0, 0, 100, 100}});
  draw({{200, 200, 10, 10}});
  ASSERT_EQ(catches({{50, 50}}), (std::vector<bool>{true}));

  ASSERT_TRUE(page("shimeji_put_away", {{"id", std::string(builtin_id)}}).ok);
  ASSERT_FALSE(overlay_open());
  pass_at(50, 50);  // the thread sees it gone
  open_overlay();
  EXPECT_EQ(catches({{205, 205}, {50, 50}}), (std::vector<bool>{false, false}))
      << "the old page's rectangles and characters do not hold the new overlay";
  EXPECT_EQ(shapes_set(), 0);
}

TEST_F(Cursor, ReportsChangeTheShapeAtOnceAndOnlyWhenItChanges) {
  open_overlay();
  draw({{0, 0, 10, 10}});
  auto window = [&] { return *shell().window(overlay_label); };
  EXPECT_TRUE(window().catches(5, 5)) << "before the thread's first look";
  EXPECT_EQ(window().shapes_set, 1);
  draw({{0, 0, 10, 10}});
  report({});
  EXPECT_EQ(window().shapes_set, 1) << "the window is asked only for a change";
  // Characters that walk away, with no pass between.
  draw({{20, 0, 10, 10}});
  EXPECT_FALSE(window().catches(5, 5));
  EXPECT_TRUE(window().catches(25, 5));
  report({}, true);
  EXPECT_TRUE(window().catches(700, 400)) << "dragging";
  EXPECT_EQ(window().input_shape, std::nullopt);
  report({});
  EXPECT_FALSE(window().catches(700, 400));
}

TEST_F(Cursor, TheThreadWaitsForThePointerKeepingItsPaceAndLooksNowAndThen) {
  // A wait on a worker; the test moves the fake clock or gives input.
  auto wait = [&] {
    auto waited = std::async(std::launch::async, [&] { cursor_wait(app(), state); });
    EXPECT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
    return waited;
  };
  // Without an overlay: a look every 250 ms.
  auto idle = wait();
  shell().advance(249ms);
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  shell().advance(1ms);
  ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);

  open_overlay();
  pass_at(5, 5);
  ASSERT_TRUE(state.overlay);
  auto still = wait();
  shell().advance(249ms);
  EXPECT_EQ(still.wait_for(100ms), std::future_status::timeout) << "woke for a still pointer";
  shell().advance(1ms);
  ASSERT_EQ(still.wait_for(5s), std::future_status::ready) << "no look now and then";

  // Input ends the wait, after the rest of the 16 ms since it began.
  auto moved = wait();
  shell().advance(10ms);
  shell().input_comes();
  EXPECT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; })) << "the rest of the period";
  EXPECT_EQ(moved.wait_for(100ms), std::future_status::timeout);
  shell().advance(6ms);
  ASSERT_EQ(moved.wait_for(5s), std::future_status::ready);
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
