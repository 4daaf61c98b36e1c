// Reminder links: "zudiduzoz://reminders?data=<form-urlencoded JSON array>" replaces the list.
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/app.h"
#include "app/failure.h"
#include "reminders/records.h"
#include "reminders/reminders.h"
#include "telemetry/telemetry.h"

namespace wobbin::reminders {
namespace {

using namespace std::chrono_literals;

// Kept encoded so the query can be split before it is decoded; relaxed like a browser's parser:
// stray "%" signs and spaces do not make a link unparsable.
constexpr auto uri_flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);

// Deleter that drops the GUri reference when an UriPtr leaves scope.
struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

UriPtr parse_uri(std::string_view text) {
  // c_str would end the text at an embedded NUL and parse a shorter link, so such text is refused.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return UriPtr(g_uri_parse(std::string(text).c_str(), uri_flags, nullptr));
}

// Bytes to text; sequences that are not UTF-8 become U+FFFD (NUL bytes stay).
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // Each NUL-free chunk is made valid separately. The result of g_utf8_make_valid is
    // NUL-terminated, so `out += valid` would stop at an embedded NUL.
    std::size_t nul = bytes.find('\0', start);
    std::string_view chunk = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    char* valid = g_utf8_make_valid(chunk.data(), static_cast<gssize>(chunk.size()));
    out += valid;
    g_free(valid);
    if (nul == std::string_view::npos) return out;
    out += '\0';
    start = nul + 1;
  }
}

bool hex_at(std::string_view s, std::size_t i) {
  return i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]));
}

// Form-urlencoded decoding: "+" is a space, "%XX" a byte, a "%" without two hex digits itself.
std::string form_decode(std::string_view s) {
  std::string escaped;
  // A stray "%" becomes "%25", so unescaping turns it back into "%". Example: "50%+off" becomes
  // "50%25 off", which decodes to "50% off".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      escaped += ' ';
    } else if (s[i] == '%' && !(hex_at(s, i + 1) && hex_at(s, i + 2))) {
      escaped += "%25";
    } else {
      escaped += s[i];
    }
  }
  GBytes* bytes = g_uri_unescape_bytes(escaped.data(), static_cast<gssize>(escaped.size()), nullptr, nullptr);
  // With no illegal characters given, unescaping can fail only on a bad escape, and the loop above
  // removed those.
  check(bytes != nullptr, "escapes are valid once stray percent signs are escaped");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GBytes may hand back null data for zero bytes.
  std::string decoded = lossy_utf8(std::string_view(data ? data : "", size));
  g_bytes_unref(bytes);
  return decoded;
}

// The Unicode White_Space characters.
bool is_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// White space gone at both ends, then at most `limit` characters.
std::string trim_and_cut(const std::string& text, std::size_t limit) {
  std::string valid = lossy_utf8(text);
  const char* begin = valid.c_str();
  const char* end = begin + valid.size();
  const char* from = end;
  const char* to = begin;
  // `from` ends on the first non-space character and `to` just past the last one. Example: "  hi
  // " keeps "hi". All-space text leaves `from` at end and returns empty.
  for (const char* p = begin; p < end; p = g_utf8_next_char(p)) {
    if (is_space(g_utf8_get_char(p))) continue;
    if (from == end) from = p;
    to = g_utf8_next_char(p);
  }
  if (from >= to) return {};
  // Counted by hand: GLib's counting stops at a NUL character.
  const char* cut = from;
  // The limit counts characters, not bytes, so a 60-character cut of multibyte text can be longer
  // than 60 bytes.
  for (std::size_t n = 0; n < limit && cut < to; ++n) cut = g_utf8_next_char(cut);
  return std::string(from, std::min(cut, to));
}

bool valid_id(std::string_view id) {
  // 1 to 40 ASCII letters or digits. Bytes of 0x80 and above are refused before isalnum, whose
  // answer for them depends on the locale.
  if (id.empty() || id.size() > 40) return false;
  for (unsigned char c : id) {
    if (c >= 0x80 || !std::isalnum(c)) return false;
  }
  return true;
}

bool two_digits_below(std::string_view s, int limit) {
  if (s.size() != 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1]))) {
    return false;
  }
  // Exactly two digits: "07" passes for hours, while "7" and "24" do not.
  return (s[0] - '0') * 10 + (s[1] - '0') < limit;
}

bool valid_time(std::string_view time) {
  auto colon = time.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the first colon splits. "09:30:00" leaves "30:00" as minutes, which fails the two-digit
  // test.
  return two_digits_below(time.substr(0, colon), 24) && two_digits_below(time.substr(colon + 1), 60);
}

// Everything but the text: an edit of these starts a fresh interval.
bool same_schedule(const Reminder& a, const Reminder& b) {
  return a.id == b.id && a.kind == b.kind && a.time == b.time && a.days == b.days && a.minutes == b.minutes &&
         a.repeat == b.repeat;
}

// A bad link is reported with an empty detail; the link itself is not sent.
void bad_link(App& app) { telemetry::track_error(app, "link", "bad_link", ""); }

}  // namespace

// A prefix test only; link_data does the full check of scheme and host.
bool is_reminders_link(std::string_view text) { return text.starts_with(link_prefix); }

// Pairs are split on the still-encoded query, so an encoded "&" inside the data cannot split it.
// Names are decoded too, and the first pair whose name decodes to "data" wins. A pair without "="
// yields empty data.
std::optional<std::string> link_data(std::string_view link) {
  UriPtr uri = parse_uri(link);
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!scheme || std::string_view(scheme) != "zudiduzoz" || !host || std::string_view(host) != "reminders") {
    return std::nullopt;
  }
  const char* query = g_uri_get_query(uri.get());
  if (!query) return std::nullopt;
  std::string_view rest(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (form_decode(name) == "data") return form_decode(value);
  }
  return std::nullopt;
}

Result<std::vector<Reminder>> parse_link_reminders(std::string_view text) {
  // One bad element rejects the whole list, so a link never applies part of it.
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  if (!doc->is_array()) return Error{"invalid type: " + json::describe(*doc) + ", expected a sequence"};
  std::vector<Reminder> out;
  for (const json::Value& element : *doc) {
    auto fields = reminder_fields(element, "struct Reminder");
    if (!fields) return fields.error();
    auto reminder = read_reminder(*fields);
    if (!reminder) return reminder.error();
    out.push_back(std::move(*reminder));
  }
  return out;
}

std::vector<Reminder> sanitize_link_reminders(const std::vector<Reminder>& list) {
  std::vector<Reminder> out;
  for (const Reminder& given : list) {
    // The cap counts only reminders that are kept; entries dropped for a bad id or empty text do
    // not use up one of the five.
    if (out.size() == 5) break;
    if (!valid_id(given.id)) continue;
    Reminder r;
    r.id = given.id;
    r.text = trim_and_cut(given.text, 60);
    if (r.text.empty()) continue;
    // Unknown values fall back to at, 09:00, every and 10 minutes rather than dropping the
    // reminder.
    r.kind = given.kind == "after" ? "after" : "at";
    r.time = valid_time(given.time) ? given.time : "09:00";
    r.days = given.days == "weekdays" || given.days == "weekends" || given.days == "every" ? given.days : "every";
    r.minutes = given.minutes == 5 || given.minutes == 10 || given.minutes == 30 || given.minutes == 60 ? given.minutes
                                                                                                       : 10;
    r.repeat = given.repeat;
    out.push_back(std::move(r));
  }
  return out;
}

std::string cleared_note_text(std::size_t count) {
  if (count == 0) return "Reminders cleared";
  if (count == 1) return "Got it, 1 reminder";
  return "Got it, " + std::to_string(count) + " reminders";
}

void reminders_cleared_note(App& app, std::size_t count, bool delay) {
  if (delay) app.shell.sleep_for(3s);
  // Lost when no pet is visible; a confirmation is not a shown reminder, so it is not counted.
  (void)pet_remind(app, cleared_note_text(count));
}

void handle_reminders_link(App& app, std::string_view link, bool delay) {
  std::uint64_t now = unix_now(app);
  // The same link often comes twice at once (as a launch link and as an argument).
  bool repeated = app.reminders.last_link.with([&](LastLink& last) {
    // If the clock went back, `since` is 0 and the same text still counts as a repeat. Example: a
    // link at 100 and again at 102 is skipped; at 103 it is handled.
    std::uint64_t since = now > last.at ? now - last.at : 0;
    if (last.text == link && since <= 2) return true;
    last.text = std::string(link);
    last.at = now;
    return false;
  });
  if (repeated) return;

  auto data = link_data(link);
  if (!data) return bad_link(app);
  auto parsed = parse_link_reminders(*data);
  if (!parsed) return bad_link(app);
  std::vector<Reminder> given = sanitize_link_reminders(*parsed);

  // The stored list is replaced whole, and count is the size of the new list.
  std::size_t count = app.reminders.list.with([&](std::vector<StoredReminder>& list) {
    std::vector<StoredReminder> next;
    for (Reminder& r : given) {
      StoredReminder stored;
      if (r.kind == "after") {
        // Example: 30 minutes at now = 1000 gives next_at = 2800.
        stored.next_at = now + std::uint64_t{r.minutes} * 60;
        // A text-only edit keeps the running interval.
        for (const StoredReminder& old : list) {
          // Only an interval still in the future is carried over; one already due restarts from
          // now.
          if (same_schedule(old.reminder, r) && old.next_at > now) {
            stored.next_at = old.next_at;
            break;
          }
        }
      }
      stored.reminder = std::move(r);
      next.push_back(std::move(stored));
    }
    list = std::move(next);
    // The save runs inside the lock, so it writes the same list that was just installed.
    save_reminders(app, list);
    return list.size();
  });

  // The note may sleep for 3 s, so it runs off this thread. It holds app by reference, so app must
  // outlive it.
  start_thread([&app, count, delay] { reminders_cleared_note(app, count, delay); });
}

void on_deep_link_urls(App& app, const json::Value& payload) {
  // Any non-string or unparsable element drops the whole payload, because every URL is parsed
  // before any is handled.
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const json::Value& element : payload) {
    if (!element.is_string()) return;
    UriPtr uri = parse_uri(element.get_ref<const std::string&>());
    if (!uri) return;
    // The URL is compared in GLib's own string form, not as it was given.
    char* written = g_uri_to_string(uri.get());
    urls.emplace_back(written);
    g_free(written);
  }
  for (const std::string& url : urls) {
    if (is_reminders_link(url)) handle_reminders_link(app, url, false);
  }
}

}  // namespace wobbin::reminders
