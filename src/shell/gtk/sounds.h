// Sound players on GStreamer: one pipeline per player, each a fixed chain for its format (a file
// source, that format's parser, conversion, volume and the desktop's audio output). Nothing is
// chosen from the file's content: the caller names the format, and the chain is made for it.
// Main thread only: the pipelines' messages arrive through the main loop.
//
// When no audio output can be opened, that is said once and the players play into a silent
// stand-in for a minute before the output is tried again: opening it again and again only fills
// the log with the audio libraries' complaints. Sounds still take their time, so the characters
// go on as before.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/shell.h"

namespace wobbin::shell {

class Sounds {
 public:
  Sounds() = default;
  ~Sounds();
  Sounds(const Sounds&) = delete;
  Sounds& operator=(const Sounds&) = delete;

  Result<std::uint64_t> open(const std::string& path, SoundFormat format, float volume);
  bool playing(std::uint64_t player) const;
  void play(std::uint64_t player);
  void stop(std::uint64_t player);
  void close(std::uint64_t player);

 private:
  struct Player {
    GstElement* pipeline = nullptr;
    GstElement* volume = nullptr;  // the element before the output
    GstElement* output = nullptr;
    bool silent = false;           // `output` is the silent stand-in
    bool playing = false;
  };
  static gboolean on_message(GstBus* bus, GstMessage* message, gpointer player);
  // Puts the desktop's output or the stand-in at the end of a stopped player's chain.
  bool attach(Player& player, bool silent);
  bool output_missing() const;  // and not to be tried yet

  std::map<std::uint64_t, std::unique_ptr<Player>> players_;
  std::uint64_t next_ = 1;
  bool started_ = false;
  bool without_output_ = false;
  std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace wobbin::shell
