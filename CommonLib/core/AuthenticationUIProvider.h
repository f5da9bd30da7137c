#pragma once
// A process-wide registry of named authentication-UI handlers with a default handler.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace OrvaneMIMEEngineCommon {

class IAuthenticationUIHandler {
 public:
  virtual ~IAuthenticationUIHandler() = default;
  // Called for every registered handler by AuthenticationUIProvider::ForEach.
  virtual void Reset() = 0;
};

class AuthenticationUIProvider {
 public:
  static constexpr int kRegistered = 3;
  static constexpr int kAlreadyRegistered = 2;

  // The one instance of the process.
  static AuthenticationUIProvider& Instance();

  // kRegistered when name was added; kAlreadyRegistered when present (the first handler stays).
  int Register(const std::string& name, std::shared_ptr<IAuthenticationUIHandler> handler);
  // Replaces the default handler; returns 0.
  int SetDefault(std::shared_ptr<IAuthenticationUIHandler> handler);
  // The handler registered under name, else the default one (possibly empty).
  std::shared_ptr<IAuthenticationUIHandler> Get(const std::string& name);
  // Calls Reset on every registered handler in name order.
  void ForEach();

 private:
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<IAuthenticationUIHandler>> handlers_;
  std::shared_ptr<IAuthenticationUIHandler> default_;
};

}  // namespace OrvaneMIMEEngineCommon
