/*
 * Plays sound files through one GStreamer pipeline per opened sound, kept in players_ under an id
 * that grows with each open. Each chain runs filesrc, parser, decoder or identity, audioconvert,
 * audioresample, volume, then an output that attach switches between autoaudiosink and fakesink.
 * When no device can be opened, every play goes to a synced fakesink for a minute before a real
 * output is tried again. Bus watches run on the default main loop, and at the end a pipeline
 * returns to NULL, so the next play starts from the beginning.
 */
#include "shell/gtk/sounds.h"

#include <cstring>

namespace wobbin::shell {
namespace {

const char* parser_of(SoundFormat format) {
  switch (format) {
    case SoundFormat::wav: return "wavparse";
    case SoundFormat::aiff: return "aiffparse";
    // Every other format, linear AU included, is read by auparse.
    default: return "auparse";
  }
}

// The decoder an encoded AU stream needs; none for linear samples.
const char* decoder_of(SoundFormat format) {
  switch (format) {
    case SoundFormat::au_mulaw: return "mulawdec";
    case SoundFormat::au_alaw: return "alawdec";
    default: return nullptr;
  }
}

// Within this time after a failure, plays attach fakesink without probing a device.
constexpr auto output_retry = std::chrono::minutes(1);

// Whether the desktop's output, now ready, settled for discarding the sound: none could be opened.
bool discards(GstElement* output) {
  // Once READY, autoaudiosink is a bin holding the sink it chose. Its children are scanned until a
  // fakesink or fakeaudiosink turns up. An output that is not a bin counts as real.
  if (!GST_IS_BIN(output)) return false;
  bool found = false;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(output));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    const char* name = factory ? GST_OBJECT_NAME(factory) : "";
    found = std::strcmp(name, "fakesink") == 0 || std::strcmp(name, "fakeaudiosink") == 0;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

Sounds::~Sounds() {
  while (!players_.empty()) close(players_.begin()->first);
}

Result<std::uint64_t> Sounds::open(const std::string& path, SoundFormat format, float volume) {
  // GStreamer starts on the first open. A failed start leaves started_ false, so the next open
  // tries again.
  if (!started_) {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      std::string message = error ? error->message : "cannot start GStreamer";
      if (error) g_error_free(error);
      return Error{message};
    }
    started_ = true;
  }
  const char* decoder = decoder_of(format);
  GstElement* pipeline = gst_pipeline_new(("wobbin-sound-" + std::to_string(next_)).c_str());
  GstElement* elements[] = {
      gst_element_factory_make("filesrc", nullptr),
      gst_element_factory_make(parser_of(format), nullptr),
      decoder ? gst_element_factory_make(decoder, nullptr) : gst_element_factory_make("identity", nullptr),
      gst_element_factory_make("audioconvert", nullptr),
      gst_element_factory_make("audioresample", nullptr),
      gst_element_factory_make("volume", nullptr),
  };
  // A null element means its plugin is missing. The elements that were made are still added, so
  // unrefing the pipeline frees them too.
  bool made = true;
  for (GstElement* e : elements) {
    if (!e) {
      made = false;
      continue;
    }
    gst_bin_add(GST_BIN(pipeline), e);
  }
  if (!made) {
    gst_object_unref(pipeline);
    return Error{"a GStreamer element is missing"};
  }
  // Links in array order: five links for six elements.
  for (std::size_t i = 0; i + 1 < std::size(elements); ++i) {
    if (!gst_element_link(elements[i], elements[i + 1])) {
      gst_object_unref(pipeline);
      return Error{"cannot build the sound pipeline"};
    }
  }
  g_object_set(elements[0], "location", path.c_str(), nullptr);
  // The property is a double, and varargs need exactly that type.
  g_object_set(elements[5], "volume", static_cast<gdouble>(volume), nullptr);

  auto player = std::make_unique<Player>();
  player->pipeline = pipeline;
  player->volume = elements[5];
  // The first output follows the current state: fakesink while the retry window is open.
  if (!attach(*player, output_missing())) {
    gst_object_unref(pipeline);
    return Error{"a GStreamer element is missing"};
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  // The watch gets a raw Player pointer. This holds because the unique_ptr keeps the Player at one
  // address, and close removes the watch before freeing it.
  gst_bus_add_watch(bus, &Sounds::on_message, player.get());
  gst_object_unref(bus);
  std::uint64_t id = next_++;
  players_[id] = std::move(player);
  return id;
}

// Returning CONTINUE keeps the watch for later plays.
gboolean Sounds::on_message(GstBus*, GstMessage* message, gpointer data) {
  auto* player = static_cast<Player*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
      // Back to the start, and the audio device is let go until the next play.
      gst_element_set_state(player->pipeline, GST_STATE_NULL);
      player->playing = false;
      break;
    default: break;
  }
  return G_SOURCE_CONTINUE;
}

bool Sounds::playing(std::uint64_t id) const {
  auto it = players_.find(id);
  return it != players_.end() && it->second->playing;
}

bool Sounds::output_missing() const {
  // True only inside the minute after a failure; once retry_at_ passes, the next play tries a
  // device again.
  return without_output_ && std::chrono::steady_clock::now() < retry_at_;
}

bool Sounds::attach(Player& p, bool silent) {
  // The old output is unlinked and removed from the bin. On a false return the player has no
  // output at all.
  if (p.output) {
    gst_element_unlink(p.volume, p.output);
    gst_bin_remove(GST_BIN(p.pipeline), p.output);
    p.output = nullptr;
  }
  GstElement* output = gst_element_factory_make(silent ? "fakesink" : "autoaudiosink", nullptr);
  if (!output) return false;
  // With sync set, fakesink consumes at clock speed, so a silent sound takes its real length and
  // playing() stays true that long.
  if (silent) g_object_set(output, "sync", TRUE, nullptr);  // as long as the sound lasts
  gst_bin_add(GST_BIN(p.pipeline), output);
  if (!gst_element_link(p.volume, output)) {
    gst_bin_remove(GST_BIN(p.pipeline), output);
    return false;
  }
  p.output = output;
  p.silent = silent;
  return true;
}

void Sounds::play(std::uint64_t id) {
  auto it = players_.find(id);
  if (it == players_.end()) return;
  Player& p = *it->second;
  // Every play starts from NULL: a sound already playing is cut off and restarted from the
  // beginning.
  p.playing = false;
  gst_element_set_state(p.pipeline, GST_STATE_NULL);
  // The output is reattached only when its kind differs from what is wanted now. For example, a
  // silent player whose retry time has passed gets autoaudiosink back.
  if (p.silent != output_missing() && !attach(p, output_missing())) return;
  if (!p.silent) {
    // The output is opened as the chain gets ready; one that only discards means none could be.
    bool ready = gst_element_set_state(p.pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    // A failure warns only at the first of a run of failures and opens a minute's window. Only
    // this player switches to fakesink now; the others switch at their next play through the check
    // above.
    if (!ready || discards(p.output)) {
      gst_element_set_state(p.pipeline, GST_STATE_NULL);
      if (!without_output_) {
        g_printerr("Wobbin Pet: no sound output could be opened; sounds stay silent and it is tried again in a minute\n");
      }
      without_output_ = true;
      retry_at_ = std::chrono::steady_clock::now() + output_retry;
      if (!attach(p, true)) return;
    } else {
      // Success ends the run, so a later failure warns again.
      without_output_ = false;
    }
  }
  p.playing = gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  // A pipeline that cannot reach PLAYING is returned to NULL, which lets its device go.
  if (!p.playing) gst_element_set_state(p.pipeline, GST_STATE_NULL);
}

void Sounds::stop(std::uint64_t id) {
  auto it = players_.find(id);
  if (it == players_.end()) return;
  // NULL also rewinds, so the next play starts from the beginning.
  gst_element_set_state(it->second->pipeline, GST_STATE_NULL);
  it->second->playing = false;
}

void Sounds::close(std::uint64_t id) {
  auto it = players_.find(id);
  if (it == players_.end()) return;
  GstElement* pipeline = it->second->pipeline;
  // The watch is removed before the pipeline is released and the Player erased, so on_message
  // never sees a freed Player.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_remove_watch(bus);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  players_.erase(it);
}

}  // namespace wobbin::shell
