// Messages the pages post without waiting for an answer, through a script message handler of
// each window's own content manager: a post costs far less than a request to the ipc scheme,
// which matters for what a page says many times a second.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace wobbin::shell {

// Pages post to window.webkit.messageHandlers.<this name>.
inline constexpr char kMessageHandler[] = "wobbin";

// Calls `received` on the main thread with the text of every message the pages of `content`
// post to the handler; a message that is not text is dropped.
void receive_messages(WebKitUserContentManager* content, std::function<void(std::string_view text)> received);

}  // namespace wobbin::shell
