/*
 * Makes sure each call is answered once: copies of a Responder share one State, and only the first
 * resolve or reject sends.
 */
#include <atomic>

#include "shell/shell.h"

namespace wobbin::shell {

struct Responder::State {
  Send send;
  std::atomic<bool> answered{false};
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Responder::resolve(const json::Value& result) const { resolve_json(json::dump(result)); }

void Responder::resolve_json(std::string json_text) const {
  // exchange returns the previous flag, so among racing threads only the first one sees false and
  // sends.
  if (!state_->answered.exchange(true)) state_->send(true, std::move(json_text));
}

void Responder::reject(std::string_view message) const {
  if (!state_->answered.exchange(true)) state_->send(false, json::dump(json::Value(std::string(message))));
}

bool Responder::answered() const { return state_->answered.load(); }

}  // namespace wobbin::shell
