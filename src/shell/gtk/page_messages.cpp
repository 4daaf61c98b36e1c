/*
 * Hands each script message that a WebKit content manager receives to a C++ callback as text. The
 * callback is moved to the heap and deleted by the signal's destroy notify.
 */
#include "shell/gtk/page_messages.h"

#include <string>

namespace wobbin::shell {
namespace {

using Received = std::function<void(std::string_view)>;

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Values that are not strings are dropped. The text is copied into memory freed right after the
  // call, so `received` must copy whatever it keeps.
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  if (!text) return;
  (*static_cast<Received*>(data))(text);
  g_free(text);
}

}  // namespace

void receive_messages(WebKitUserContentManager* content, std::function<void(std::string_view text)> received) {
  // Connected before the handler is registered, so that no message comes unheard.
  std::string signal = std::string("script-message-received::") + kMessageHandler;
  // The "::" detail limits this handler to messages posted to kMessageHandler.
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), new Received(std::move(received)),
                        +[](gpointer data, GClosure*) { delete static_cast<Received*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
}

}  // namespace wobbin::shell
