/*
 * Tests that a page's sound request finds its file, plays it, and keeps and reuses its player. The
 * fixture installs one pack with Cat and Dog and sends shimeji_sound_play and shimeji_sound_stop
 * as the page would. Each test then reads back the shell's fake sounds by path or handle. Those
 * sounds record format, volume, plays, stops and closing.
 */
#include <sys/stat.h>

#include <cmath>

#include "shimeji/test_overlay.h"

namespace wobbin::shimeji::test {
namespace {

// The first bytes of each format; the players never see more in these tests.
const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
// The length 16 keeps the embedded zero bytes, and the literal is split so that "\x20" does not
// take the hex digit A into its escape.
const std::string aiff = std::string("FORM\0\0\0\x20" "AIFFCOMM", 16);
// Bytes 12 to 15 hold encoding 1, which sound_format reads as mu-law.
const std::string au_mulaw = std::string(".snd\0\0\0\x18\0\0\0\0\0\0\0\x01", 16);

class Sounds : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    cat = add_pack("00000000000000aa", {"Cat", "Dog"});
    pack = store() / "00000000000000aa";
  }
  // An empty id stands for Cat, cat[0], and the volume is in decibels.
  void play(const std::string& name, double volume = 0, const std::string& id = "") {
    ASSERT_TRUE(page("shimeji_sound_play", {{"id", id.empty() ? cat[0] : id}, {"name", name}, {"volume", volume}}).ok);
  }
  void stop(json::Value id, json::Value name) {
    ASSERT_TRUE(page("shimeji_sound_stop", {{"id", id}, {"name", name}}).ok);
  }
  std::vector<shell::FakeSound> players() {
    std::vector<shell::FakeSound> out;
    for (auto& [handle, sound] : shell().sounds()) out.push_back(sound);
    return out;
  }
  std::uint64_t handle_of(const std::string& file) {
    for (auto& [handle, sound] : shell().sounds()) {
      if (sound.path == (pack / file).string()) return handle;
    }
    return 0;
  }
  int plays_of(const std::string& file) { return shell().sounds()[handle_of(file)].plays; }

  std::vector<std::string> cat;
  std::filesystem::path pack;
};

TEST_F(Sounds, ANameFindsItsFileWhateverItsCaseAndSlashes) {
  write_bytes(pack / "sound/Sub/jump.wav", wav);
  // Dropping the leading backslash, turning backslashes into slashes and lowering the case gives
  // "sub/jump.wav", and -6 dB gives 10^(-6/20), about 0.501.
  play("\\SUB\\Jump.WAV", -6);
  auto made = players();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].path, (pack / "sound/Sub/jump.wav").string());
  EXPECT_EQ(made[0].format, shell::SoundFormat::wav);
  EXPECT_NEAR(made[0].volume, std::pow(10.0, -6.0 / 20), 1e-6);
  EXPECT_EQ(made[0].plays, 1);
  auto key = app().shimeji.players.copy().entries.front().key;
  EXPECT_EQ(key, cat[0] + "|sub/jump.wav|-6");

  // Louder than full: full.
  play("sub/jump.wav", 6);
  EXPECT_EQ(players().size(), 2u);
  EXPECT_EQ(players()[1].volume, 1.0f);
}

// The folders are tried as pack/sound, then pack/sound/Cat, then img/Cat/sound, and the first hit
// wins.
TEST_F(Sounds, TheSoundFoldersAreTriedInOrder) {
  write_bytes(pack / "img/Cat/sound/hit.wav", wav);
  play("hit.wav");
  EXPECT_EQ(players().at(0).path, (pack / "img/Cat/sound/hit.wav").string());
  write_bytes(pack / "sound/Cat/pop.wav", wav);
  write_bytes(pack / "img/Cat/sound/pop.wav", wav);
  play("pop.wav");
  EXPECT_EQ(players().at(1).path, (pack / "sound/Cat/pop.wav").string());
  write_bytes(pack / "sound/Dog/bark.wav", wav);
  play("bark.wav");
  EXPECT_EQ(players().size(), 2u) << "the other character's folder is not Cat's";
}

TEST_F(Sounds, WhatIsNotASoundOfThePackIsNotPlayed) {
  write_bytes(pack / "sound/song.mp3", wav);
  write_bytes(pack / "sound/fake.wav", "not a sound at all");
  write_bytes(pack / "secret.wav", wav);
  write_bytes(store() / "outside.wav", wav);
  ASSERT_EQ(mkfifo((pack / "sound/pipe.wav").c_str(), 0600), 0);
  std::filesystem::create_symlink(pack / "secret.wav", pack / "sound/link.wav");
  write_bytes(pack / "sound/ok.wav", wav);
  // These are refused in turn for a wrong extension, a head of no known format, a path leaving the
  // pack, a pipe, a link, an empty name and a missing file.
  for (std::string name : {"song.mp3", "fake.wav", "../secret.wav", "/../../outside.wav", "pipe.wav", "link.wav",
                           "", "/", "sound/../ok.wav", "missing.wav"}) {
    play(name);
  }
  play("ok.wav", 0, std::string(builtin_id));
  play("ok.wav", 0, "shimeji:00000000000000ff:0");
  EXPECT_TRUE(players().empty());

  // An absolute path counts from the sound folder once its slashes are dropped.
  play("/ok.wav");
  EXPECT_EQ(players().size(), 1u);
}

TEST_F(Sounds, EachFormatIsPlayedByItsContent) {
  write_bytes(pack / "sound/a.AIFF", aiff);
  write_bytes(pack / "sound/b.au", au_mulaw);
  write_bytes(pack / "sound/c.aif", wav);  // named AIFF, holding WAVE: played as what it holds
  play("a.AIFF");
  play("b.au");
  play("c.aif");
  auto made = players();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].format, shell::SoundFormat::aiff);
  EXPECT_EQ(made[1].format, shell::SoundFormat::au_mulaw);
  EXPECT_EQ(made[2].format, shell::SoundFormat::wav);
  // Encoding 23 is none of 1, 2 to 7 or 27.
  EXPECT_EQ(sound_format(std::string(".snd\0\0\0\x18\0\0\0\0\0\0\0\x17", 16)), std::nullopt) << "G.721: no";
  // The RIFF file holds AVI, not WAVE.
  EXPECT_EQ(sound_format(std::string("RIFF\0\0\0\0AVI LIST", 16)), std::nullopt);
}

TEST_F(Sounds, ASoundStillPlayingIsNotStartedAgain) {
  write_bytes(pack / "sound/jump.wav", wav);
  play("jump.wav");
  // The name lowers to the same key, and that player is still playing, so it is neither made again
  // nor restarted.
  play("Jump.wav");
  EXPECT_EQ(players().size(), 1u) << "one player per sound and volume";
  EXPECT_EQ(plays_of("sound/jump.wav"), 1);
  shell().finish_sound(handle_of("sound/jump.wav"));
  play("jump.wav");
  EXPECT_EQ(plays_of("sound/jump.wav"), 2) << "ended: the next request plays it from the start";
}

TEST_F(Sounds, StoppingByNameByCharacterOrAll) {
  write_bytes(pack / "sound/a.wav", wav);
  write_bytes(pack / "sound/b.wav", wav);
  play("a.wav", 0);
  play("a.wav", -3);
  play("b.wav", 0);
  play("b.wav", 0, cat[1]);
  auto stops = [&] {
    std::vector<int> out;
    for (auto& [h, s] : shell().sounds()) out.push_back(s.stops);
    return out;
  };
  // The prefix is cat[0] + "|a.wav|", which matches a.wav at 0 and at -3 dB. Dropping the name
  // leaves the prefix cat[0] + "|", and no id stops every player.
  stop(cat[0], "\\A.WAV");
  EXPECT_EQ(stops(), (std::vector<int>{1, 1, 0, 0})) << "that sound at every volume";
  stop(cat[0], nullptr);
  EXPECT_EQ(stops(), (std::vector<int>{2, 2, 1, 0})) << "every sound of the character";
  stop(nullptr, nullptr);
  EXPECT_EQ(stops(), (std::vector<int>{3, 3, 2, 1}));
  EXPECT_EQ(players().size(), 4u) << "players stay for reuse";
}

TEST_F(Sounds, ThePlayersAreBounded) {
  write_bytes(pack / "sound/a.wav", wav);
  // This makes 33 distinct keys at 0 to -32 dB, one more than max_players, while all are playing.
  for (std::size_t i = 0; i <= max_players; ++i) play("a.wav", -static_cast<double>(i));
  auto sounds = shell().sounds();
  ASSERT_EQ(sounds.size(), max_players + 1);
  // Every one still plays: the least recently used goes.
  EXPECT_TRUE(sounds.begin()->second.closed);
  EXPECT_EQ(std::count_if(sounds.begin(), sounds.end(), [](auto& s) { return !s.second.closed; }),
            static_cast<long>(max_players));

  // A quiet one goes before the older ones that still play.
  std::uint64_t quiet = std::next(sounds.begin(), 5)->first;
  shell().finish_sound(quiet);
  // The 100 dB volume gives a new key, so a player must go, and the finished one goes first.
  play("a.wav", 100);
  EXPECT_TRUE(shell().sounds()[quiet].closed);
  EXPECT_FALSE(shell().sounds()[2].closed);
}

TEST(SoundKeys, VolumesAreWrittenShortest) {
  // Fixed notation through to_chars gives the shortest text that reads back as the same float, so
  // 0.1f is "0.1" and 1e10f has no exponent.
  EXPECT_EQ(float_text(0), "0");
  EXPECT_EQ(float_text(-6), "-6");
  EXPECT_EQ(float_text(2.5f), "2.5");
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(1e10f), "10000000000");
  EXPECT_TRUE(is_sound_file("x/Hit.AU"));
  EXPECT_TRUE(is_sound_file("a.Aiff"));
  EXPECT_FALSE(is_sound_file("hit.mp3"));
  // A bare ".wav" or "wav" has no extension.
  EXPECT_FALSE(is_sound_file(".wav"));
  EXPECT_FALSE(is_sound_file("wav"));
}

}  // namespace
}  // namespace wobbin::shimeji::test
