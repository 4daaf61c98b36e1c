/*
 * Tests the hit mask, the input shape built from it, and the pointer thread's passes and waits,
 * all on the fake shell. The PetPointer fixture installs a mask for a label, moves the fake cursor
 * relative to pet-1, runs one pass with records that last the whole test, then reads back the
 * pointer events the window got. Because the records persist, consecutive passes show which
 * changes produce events and which produce none.
 */
#include <cmath>
#include <future>

#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

// pet-1 is opened at screen (100, 100), so page points are screen points minus 100.
class PetPointer : public PetsTest {
 protected:
  // Cells of 4 px that hold the pet: x in [100, 220), y in [160, 300).
  void set_mask(const std::string& label) {
    HitMask mask;
    mask.w = 320;
    mask.h = 360;
    mask.cell = 4;
    // 320 px in 4 px cells gives 80 columns and 360 px gives 90 rows, the same column count
    // mask_contains derives, so index row * 80 + col lines up with its lookup.
    mask.bits.assign(80 * 90, 0);
    for (int row = 40; row < 75; ++row) {
      for (int col = 25; col < 55; ++col) mask.bits[row * 80 + col] = 1;
    }
    // The masks are shared with the pass through with(), and the pass looks them up by the
    // window's label.
    app().pets.masks.with([&](auto& m) { m[label] = mask; });
  }
  // One pass with the cursor at this point of pet-1's page (pet-1 stands at (100, 100)).
  void pass_at(double x, double y) {
    shell().set_cursor({100 + x, 100 + y});
    pointer_pass(app(), records);
    shell().pump();
  }
  std::vector<std::pair<std::string, json::Value>> pointer_events(const std::string& label) {
    std::vector<std::pair<std::string, json::Value>> out;
    auto window = shell().window(label);
    for (const auto& [name, payload] : window->events) {
      // starts_with takes in both pet-pointer and pet-pointer-out.
      if (name.starts_with("pet-pointer") || name == "pet-cursor") out.emplace_back(name, payload);
    }
    return out;
  }
  static json::Value at(double x, double y) { return {{"x", x}, {"y", y}}; }

  // Kept across passes in one test: each pass compares with and rewrites the last cursor, spots
  // and positions sent.
  PointerRecords records;
};

TEST_F(PetPointer, MaskTest) {
  HitMask full;
  full.w = 320;
  full.h = 360;
  full.cell = 4;
  full.bits.assign(7200, 0);
  // The very last cell, column 79 of row 89, which (319.9, 359.9) floors into.
  full.bits[89 * 80 + 79] = 1;
  EXPECT_TRUE(mask_contains(full, 319.9, 359.9));
  EXPECT_FALSE(mask_contains(full, 320, 359.9));
  EXPECT_FALSE(mask_contains(full, 319.9, 360));
  EXPECT_FALSE(mask_contains(full, -0.1, 0));
  // NaN fails x >= 0, so it is refused before any cell is computed.
  EXPECT_FALSE(mask_contains(full, std::nan(""), 1));
  full.bits.assign(7200, 1);
  EXPECT_TRUE(mask_contains(full, 0, 0));
  HitMask short_bits = full;
  short_bits.bits.resize(10);
  // (39, 3) is column 9 of row 0, index 9, inside the ten bits; (40, 3) is index 10, past them.
  EXPECT_TRUE(mask_contains(short_bits, 39, 3));
  EXPECT_FALSE(mask_contains(short_bits, 40, 3)) << "past the end of bits";
  HitMask no_cell = full;
  no_cell.cell = 0;
  EXPECT_FALSE(mask_contains(no_cell, 10, 10));
  HitMask ragged = full;  // 10 columns of 4 px cover 38 px
  ragged.w = 38;
  ragged.bits.assign(20, 0);
  ragged.bits[10] = 1;  // row 1, column 0
  // Columns are rounded up, (38 + 3) / 4 = 10, so (0, 4) lands on index 10; with 9 columns it
  // would hit the unset index 9.
  EXPECT_TRUE(mask_contains(ragged, 0, 4));
  EXPECT_FALSE(mask_contains(ragged, 37.5, 0));
}

// The shape a pet window takes the mouse in covers exactly the cells of its mask.
TEST_F(PetPointer, TheWindowsShapeIsItsMask) {
  // Samples each pixel centre over an area wider and taller than the mask, so rectangles that
  // spill past w and h, or miss a cell, both show up.
  auto same_as_mask = [](const HitMask& mask, std::uint32_t width, std::uint32_t height) {
    shell::FakeWindow w;
    w.input_shape = mask_shape(mask);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (w.catches(x + 0.5, y + 0.5) != mask_contains(mask, x + 0.5, y + 0.5)) {
          ADD_FAILURE() << "differs at " << x << "," << y;
          return false;
        }
      }
    }
    return true;
  };
  HitMask blob{{}, 38, 21, 4};  // 10 by 6 cells, the last column and row cut short
  blob.bits.assign(60, 0);
  // Column 9 is set in rows 0 to 2, so those three merge into one rectangle 2 px wide (38 - 36)
  // and 12 px high. Row 1's run of four cells is wider than row 0's three, so it starts a new
  // rectangle. Row 5 is cut to 21 - 20 = 1 px.
  for (int i : {0, 1, 2, 10, 11, 12, 13, 22, 23, 9, 19, 29, 59, 58, 45}) blob.bits[i] = 1;
  EXPECT_TRUE(same_as_mask(blob, 45, 30));
  HitMask short_bits = blob;
  // 25 bits end in row 2 at index 24, so cells 22 and 23 stay and cell 29 is dropped, both by
  // mask_shape and by mask_contains.
  short_bits.bits.resize(25);
  EXPECT_TRUE(same_as_mask(short_bits, 45, 30));
  HitMask no_cell = blob;
  no_cell.cell = 0;
  EXPECT_TRUE(mask_shape(no_cell).empty());

  HitMask square{{}, 320, 360, 4};  // cells of the same columns in rows after one another: one rectangle
  square.bits.assign(80 * 90, 0);
  for (int row = 40; row < 75; ++row) {
    for (int col = 25; col < 55; ++col) square.bits[row * 80 + col] = 1;
  }
  // Columns 25 to 54 and rows 40 to 74 in 4 px cells: x 100, y 160, width 30 * 4, height 35 * 4.
  EXPECT_EQ(mask_shape(square), (std::vector<shell::Rect>{{100, 160, 120, 140}}));
}

TEST_F(PetPointer, APetWindowTakesClicksOnlyOverItsMaskWhereverThePointerIs) {
  open("pet-1", "wobbin", shell::Position{100, 100});
  // The window is built click-through, so nothing is caught until its page sends a mask.
  EXPECT_FALSE(shell().window("pet-1")->catches(160, 230)) << "no mask yet: every click goes through";

  json::Value bits = json::Value::array();
  for (int i = 0; i < 80 * 90; ++i) bits.push_back(i / 80 >= 40 && i / 80 < 75 && i % 80 >= 25 && i % 80 < 55 ? 1 : 0);
  ASSERT_TRUE(shell().call("pet-1", "set_hit_mask", json::Value{{"w", 320}, {"h", 360}, {"cell", 4}, {"bits", bits}}).ok);
  shell().pump();
  auto w = shell().window("pet-1");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->catches(100, 160));
  EXPECT_TRUE(w->catches(219.5, 299.5));
  // The mask ends at x 220 and starts at x 100, so the pixel just outside on either side passes
  // clicks through.
  EXPECT_FALSE(w->catches(220, 230));
  EXPECT_FALSE(w->catches(99.5, 230));

  for (auto [x, y] : std::vector<std::pair<double, double>>{{160, 230}, {40, 230}, {500, 500}, {160, 230}}) pass_at(x, y);
  EXPECT_EQ(shell().window("pet-1")->shapes_set, 1) << "the pointer changes nothing of the shape";
}

TEST_F(PetPointer, EventsAreSentOnlyOnChange) {
  open("pet-1", "wobbin", shell::Position{100, 100});

  // No mask yet: no pointer events even over the middle.
  pass_at(160, 230);
  // Without a mask the pointer is never inside, but (160, 230) is the circle's centre, so the
  // cursor event still goes out.
  EXPECT_EQ(pointer_events("pet-1"), (std::vector<std::pair<std::string, json::Value>>{{"pet-cursor", at(160, 230)}}));

  set_mask("pet-1");
  pass_at(160, 230);
  // Same point as the pass before: both records match, nothing is sent.
  pass_at(160, 230);
  pass_at(161.5, 230);
  // x 50 is left of the mask's x 100, so the pet hears pet-pointer-out. The point is 110 from the
  // centre, so pet-cursor still follows it.
  pass_at(50, 230);  // off the pet, inside the circle
  pass_at(40, 230);
  // The distance test is strict, so 300 counts as outside and sends a null pet-cursor; the pass at
  // 470 then sends nothing, as the record is already gone.
  pass_at(460, 230);  // exactly 300 away
  pass_at(470, 230);
  pass_at(459, 230);

  EXPECT_EQ(pointer_events("pet-1"), (std::vector<std::pair<std::string, json::Value>>{
                                         {"pet-cursor", at(160, 230)},
                                         {"pet-pointer", at(160, 230)},
                                         {"pet-pointer", at(161.5, 230)},
                                         {"pet-cursor", at(161.5, 230)},
                                         {"pet-pointer-out", nullptr},
                                         {"pet-cursor", at(50, 230)},
                                         {"pet-cursor", at(40, 230)},
                                         {"pet-cursor", nullptr},
                                         {"pet-cursor", at(459, 230)},
                                     }));
}

// Through Xwayland a pointer that went on to a Wayland window is still reported where it was last
// seen over an X window: the pet hears it left, and is not told of it again until it comes back.
TEST_F(PetPointer, APointerOverAnotherKindOfWindowHasLeftThePet) {
  open("pet-1", "wobbin", shell::Position{100, 100});
  set_mask("pet-1");
  pass_at(160, 230);
  // The third field marks the pointer as over another kind of window; the same coordinates then
  // count as outside both the mask and the circle.
  shell().set_cursor({100 + 160, 100 + 230, true});
  pointer_pass(app(), records);
  // The second pass finds both records already erased, so it sends nothing more.
  pointer_pass(app(), records);
  shell().pump();
  // Coming back is new again, and each pass sends the mask event before the cursor event.
  pass_at(160, 230);

  EXPECT_EQ(pointer_events("pet-1"), (std::vector<std::pair<std::string, json::Value>>{
                                         {"pet-pointer", at(160, 230)},
                                         {"pet-cursor", at(160, 230)},
                                         {"pet-pointer-out", nullptr},
                                         {"pet-cursor", nullptr},
                                         {"pet-pointer", at(160, 230)},
                                         {"pet-cursor", at(160, 230)},
                                     }));
}

TEST_F(PetPointer, PassesOnTheirOwnThreadWakeTheMainThreadOnlyForAChange) {
  open("pet-1", "wobbin", shell::Position{100, 100});
  set_mask("pet-1");
  pass_at(160, 230);
  shell().pump();
  // Nobody pumps the main queue: a pass that needed it would wait until the test ends.
  auto still = std::async(std::launch::async, [&] {
    // Same cursor and spots as the pass before: still_passes grows and nothing is emitted.
    for (int i = 0; i < 3; ++i) pointer_pass(app(), records);
  });
  ASSERT_EQ(still.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(shell().pump(), 0) << "a still pointer posts nothing to the main thread";

  shell().set_cursor({100 + 40, 100 + 230});  // off the pet
  auto moved = std::async(std::launch::async, [&] { pointer_pass(app(), records); });
  ASSERT_EQ(moved.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(shell().pump(), 0) << "events are sent from the thread itself";
  auto events = pointer_events("pet-1");
  // The last event is the pet-cursor for (40, 230), 120 from the centre, so the exit is second to
  // last.
  EXPECT_EQ(events.end()[-2].first, "pet-pointer-out");
}

TEST_F(PetPointer, AfterTenStillPassesTheThreadSleepsUntilThePointerMoves) {
  using namespace std::chrono_literals;
  open("pet-1", "wobbin", shell::Position{100, 100});
  // A wait on a worker; the test moves the fake clock or gives input.
  auto start_wait = [&] {
    auto waited = std::async(std::launch::async, [&] { pointer_wait(app(), records); });
    // The fake clock is moved only once the worker is sleeping, so the advance reaches that sleep.
    EXPECT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
    return waited;
  };
  for (int i = 0; i < 10; ++i) pass_at(0, 0);
  // 10 passes: the first differs from empty records, the other nine are still.
  EXPECT_EQ(records.still_passes, 9) << "the first pass saw everything new";
  auto moving = start_wait();
  shell().advance(30ms);
  EXPECT_EQ(moving.wait_for(5s), std::future_status::ready) << "still moving: the usual 30 ms";

  pass_at(0, 0);
  // The eleventh still pass reaches ten, so the wait now listens for pointer input with the longer
  // look.
  auto still = start_wait();
  shell().advance(249ms);
  EXPECT_EQ(still.wait_for(100ms), std::future_status::timeout);
  shell().advance(1ms);  // a look now and then, for windows and masks that changed
  EXPECT_EQ(still.wait_for(5s), std::future_status::ready);
  auto moved = start_wait();
  // Input ends the wait at once; no pass ran, so still_passes is still ten.
  shell().input_comes();
  EXPECT_EQ(moved.wait_for(5s), std::future_status::ready) << "the pointer moved";

  ASSERT_TRUE(shell().set_position("pet-1", {101, 100}));
  shell().pump();
  pass_at(0, 0);
  // The spots now differ from the last ones, so the count restarts.
  EXPECT_EQ(records.still_passes, 0) << "a window that moved counts as a change";
}

TEST_F(PetPointer, HiddenWindowsAreLeftAlone) {
  open("pet-1", "wobbin", shell::Position{100, 100});
  set_mask("pet-1");
  ASSERT_TRUE(shell().hide("pet-1"));
  pass_at(160, 230);
  EXPECT_TRUE(pointer_events("pet-1").empty());
  shell().fail_cursor(true);
  ASSERT_TRUE(shell().show("pet-1"));
  pass_at(160, 230);
  // Both windows were skipped: the hidden one by the visible check, the shown one because a failed
  // cursor read ends the pass early.
  EXPECT_TRUE(pointer_events("pet-1").empty()) << "no cursor, no pass";
}

TEST_F(PetPointer, PointsAreInLogicalPixels) {
  shell().set_monitors({{"hidpi", {0, 0, 2880, 1800}, {0, 0, 2880, 1800}, 2}});
  open("pet-1", "wobbin", shell::Position{0, 0});
  shell().set_cursor({100, 460});
  pointer_pass(app(), records);
  // Cursor (100, 460) on a scale-2 monitor divided by 2 is (50, 230), 110 from the centre, and
  // with no mask only pet-cursor goes out.
  EXPECT_EQ(pointer_events("pet-1"), (std::vector<std::pair<std::string, json::Value>>{{"pet-cursor", at(50, 230)}}));
}

TEST_F(PetPointer, ANewWindowUnderAnOldLabelStartsClickThrough) {
  open("pet-2", "wobbin", shell::Position{100, 100});
  ASSERT_TRUE(shell().call("pet-2", "set_hit_mask", json::Value{{"w", 4}, {"h", 4}, {"cell", 4}, {"bits", {1}}}).ok);
  ASSERT_TRUE(shell().window("pet-2")->catches(1, 1));
  ASSERT_TRUE(shell().destroy("pet-2"));
  shell().pump();
  open("pet-2", "wobbin", shell::Position{100, 100});
  // create_pet_window builds every window click-through, so the old label's mask does not carry
  // over.
  EXPECT_FALSE(shell().window("pet-2")->catches(1, 1));
}

}  // namespace
}  // namespace wobbin::pets::test
