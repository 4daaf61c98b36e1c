/*
 * Helpers that let end-to-end tests build throwaway mascot packs on disk and inspect the desktop.
 * frame_png draws a solid-colour sprite, and walker_actions, walker_behaviors and breed_action
 * splice caller-supplied attribute and element text into fixed XML templates. make_pack writes the
 * frames and XML into an img/ and conf/ tree. colour and white search a screen area for matching
 * pixels, and import runs a second app start on a pack and requires it to exit with status zero.
 */
#include "shimeji_packs.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "png_write.h"

namespace wobbin::e2e {

namespace fs = std::filesystem;

// Creates every missing parent directory first, and writes in binary mode so the XML and PNG bytes
// land without newline translation.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each channel is compared on its own against the same tolerance, so a pixel off by the tolerance
// in all three channels still matches.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Found colour(Desktop& desk, Rect area, Rgb c) { return find(desk, area, [c](Rgb p) { return near(p, c); }); }
// A pixel counts as white only when all three channels exceed 245.
Found white(Desktop& desk, Rect area) { return find(desk, area, [](Rgb p) { return p.r > 245 && p.g > 245 && p.b > 245; }); }

// Builds a 64x64 frame that is transparent except for an opaque block at x 12..51, y 8..63. The
// notch cleared at x below 24 and y below 20 makes the sprite asymmetric, so a mirrored frame can
// be told apart.
std::string frame_png(Rgb c) {
  std::vector<std::uint8_t> rgba(64 * 64 * 4, 0);
  for (int y = 8; y < 64; ++y)
    for (int x = 12; x < 52; ++x) {
      if (y < 20 && x < 24) continue;
      // Row-major RGBA indexing: pixel (x, y) starts at byte (y*64 + x)*4.
      auto* p = &rgba[static_cast<size_t>(y * 64 + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  return tools::encode_png(64, 64, rgba);
}

// The Walker strings are pasted raw into attribute positions (walk, step, thrown) and element
// positions (actions), so they must already be well-formed XML fragments.
std::string walker_actions(const Walker& w) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <ActionList>
    <Action Name="Walk" Type="Move" BorderType="Floor" )" +
         w.walk + R"(>
      <Animation>
        <Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="-4,0" Duration="4" )" +
         w.step + R"( />
        <Pose Image="/shime2.png" ImageAnchor="32,64" Velocity="-4,0" Duration="4" />
      </Animation>
    </Action>
    <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall" Gravity="2">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration="250" /></Animation>
    </Action>
    <Action Name="Pinched" Type="Embedded" Class="com.group_finity.mascot.action.Dragged">
      <Animation><Pose Image="/shime2.png" ImageAnchor="32,64" Velocity="0,0" Duration="1" /></Animation>
    </Action>
    <Action Name="Fall" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Dragged" Type="Sequence" Loop="true"><ActionReference Name="Pinched" /></Action>
    <Action Name="Thrown" Type="Sequence"><ActionReference Name="Falling" )" +
         w.thrown + R"( /></Action>
    <Action Name="Stroll" Type="Sequence">
      <ActionReference Name="Walk" TargetX="${Math.floor(400 + Math.random() * (mascot.environment.workArea.width - 500))}" />
    </Action>
)" + w.actions +
         R"(  </ActionList>
</Mascot>
)";
}

// The caller's list is appended after the three fixed zero-frequency entries, inside the same
// BehaviorList.
std::string behaviors_xml(const std::string& list) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <BehaviorList>
    <Behavior Name="Fall" Frequency="0" />
    <Behavior Name="Dragged" Frequency="0" />
    <Behavior Name="Thrown" Frequency="0" />
)" + list + R"(  </BehaviorList>
</Mascot>
)";
}

std::string walker_behaviors(const Walker& w) {
  return behaviors_xml(R"(    <Condition Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
      <Behavior Name="Stroll" Frequency="100" )" +
                       w.stroll + R"( />
    </Condition>
)" + w.behaviors);
}

std::string breed_action(const std::string& name, const std::string& born) {
  return R"(    <Action Name=")" + name +
         R"(" Type="Embedded" Class="com.group_finity.mascot.action.Breed" BorderType="Floor" BornX="0" BornY="0" BornBehavior="Fall" BornMascot=")" +
         born + R"(">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration="5" /></Animation>
    </Action>
)";
}

// Wipes the target first so files from an earlier run cannot leak into this pack.
fs::path make_pack(const fs::path& where, const std::vector<Character>& characters, const std::string& actions,
                   const std::string& behaviors) {
  fs::remove_all(where);
  for (const Character& c : characters) {
    const fs::path dir = where / "img" / c.folder;
    write_text(dir / "shime1.png", frame_png(c.colour));
    write_text(dir / "shime2.png", frame_png(c.colour));
    // A character's own conf files are written only when non-empty, so an empty string leaves that
    // file absent.
    if (!c.actions.empty()) write_text(dir / "conf" / "actions.xml", c.actions);
    if (!c.behaviors.empty()) write_text(dir / "conf" / "behaviors.xml", c.behaviors);
  }
  if (!actions.empty()) write_text(where / "conf" / "actions.xml", actions);
  if (!behaviors.empty()) write_text(where / "conf" / "behaviors.xml", behaviors);
  return where;
}

void import(Desktop& desk, const fs::path& source, Duration timeout) {
  Process& second = desk.app({source.string()});
  // A nonzero exit code from the second start fails the test, and the message includes the
  // process's error output.
  if (second.wait(timeout) != 0) throw std::runtime_error("the second start failed: " + second.errors());
}

}  // namespace wobbin::e2e
