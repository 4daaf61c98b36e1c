/*
 * Ends the process on internal failures: fail() and the terminate hook both go through fail_with,
 * which writes the crash report through telemetry, prints to standard error and aborts. The hook
 * takes the text of a thrown std::exception, std::string or C string; any other thrown value
 * leaves the report's message empty. start_thread passes its body to a detached pthread as a heap
 * copy.
 */
#include "app/failure.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "telemetry/telemetry.h"

namespace wobbin {

namespace {

// crash.txt gets the failure's text, empty when it has none; standard error always says something.
[[noreturn]] void fail_with(const std::string& text, const char* printed, std::source_location where) {
  telemetry::write_crash_report(where.file_name(), where.line(), text);
  std::fprintf(stderr, "%s\n", printed);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void fail(const std::string& message, std::source_location where) { fail_with(message, message.c_str(), where); }

void install_crash_hook() {
  std::set_terminate([] {
    std::optional<std::string> text;
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        text = ex.what();
      } catch (const std::string& s) {
        text = s;
      } catch (const char* s) {
        text = s ? s : "";
      } catch (...) {
      }
    }
    // fail_with never returns, so the next line runs only when no text was recovered, as for a
    // thrown int or when nothing is being thrown.
    if (text) fail_with(*text, text->c_str(), std::source_location::current());
    fail_with("", "terminate called without a message", std::source_location::current());
  });
}

void start_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A heap copy because the captureless start routine receives only a void pointer; the new thread
  // takes ownership and frees it, or this function frees it when creation fails.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete owned;
    fail("failed to spawn thread");
  }
}

void end_process(int code) {
  // _exit skips the stdio flush that exit would do, so every open output stream is flushed first.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace wobbin
