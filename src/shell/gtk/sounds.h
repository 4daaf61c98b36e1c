// Sound players on GStreamer: one pipeline per player, each a fixed chain for its format (a file
// source, that format's parser, conversion, volume and the desktop's audio output). Nothing is
// chosen from the file's content: the caller names the format, and the chain is made for it.
// Main thread only: the pipelines' messages arrive through the main loop.
#pragma once

#include <gst/gst.h>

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
    bool playing = false;
  };
  static gboolean on_message(GstBus* bus, GstMessage* message, gpointer player);

  std::map<std::uint64_t, std::unique_ptr<Player>> players_;
  std::uint64_t next_ = 1;
  bool started_ = false;
};

}  // namespace wobbin::shell
