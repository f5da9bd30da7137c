/*
 * Keeps one process-wide table of authentication UI handlers by name plus a default handler, all
 * guarded by one recursive mutex.
 */
#include "core/AuthenticationUIProvider.h"

#include <vector>

namespace OrvaneMIMEEngineCommon {

AuthenticationUIProvider& AuthenticationUIProvider::Instance() {
  static AuthenticationUIProvider provider;
  return provider;
}

int AuthenticationUIProvider::Register(const std::string& name, std::shared_ptr<IAuthenticationUIHandler> handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // emplace leaves an existing entry alone, so a second handler under the same name is dropped and
  // kAlreadyRegistered is returned.
  return handlers_.emplace(name, std::move(handler)).second ? kRegistered : kAlreadyRegistered;
}

int AuthenticationUIProvider::SetDefault(std::shared_ptr<IAuthenticationUIHandler> handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  default_ = std::move(handler);
  return 0;
}

std::shared_ptr<IAuthenticationUIHandler> AuthenticationUIProvider::Get(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = handlers_.find(name);
  // A name registered with a null handler falls back to the default, which may itself be null.
  if (it != handlers_.end() && it->second) return it->second;
  return default_;
}

// Every registered handler is told to Reset; the default handler is not included.
void AuthenticationUIProvider::ForEach() {
  // Handlers run outside the lock so one may register or look up others.
  std::vector<std::shared_ptr<IAuthenticationUIHandler>> handlers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [name, handler] : handlers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers)
    if (handler) handler->Reset();
}

}  // namespace OrvaneMIMEEngineCommon
