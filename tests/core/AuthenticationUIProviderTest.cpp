/*
 * Checks that AuthenticationUIProvider keeps one handler per name and refuses a second handler for
 * a name. It also checks that unknown names and names registered with null fall back to the
 * default, and that ForEach calls Reset on the registered handlers. Instance must always be the
 * same object.
 */
#include "core/AuthenticationUIProvider.h"

#include <gtest/gtest.h>

#include <vector>

using namespace OrvaneMIMEEngineCommon;

namespace {

// Adds its own name to a shared log on each Reset, so the order in which ForEach visits handlers
// can be checked.
struct Handler : IAuthenticationUIHandler {
  explicit Handler(std::vector<std::string>* log, std::string n) : calls(log), name(std::move(n)) {}
  void Reset() override { calls->push_back(name); }
  std::vector<std::string>* calls;
  std::string name;
};

}  // namespace

TEST(AuthenticationUIProvider, RegisterGetDefaultAndForEach) {
  AuthenticationUIProvider provider;
  std::vector<std::string> calls;
  auto first = std::make_shared<Handler>(&calls, "first");
  auto second = std::make_shared<Handler>(&calls, "second");
  EXPECT_EQ(provider.Get("imap"), nullptr);
  EXPECT_EQ(provider.Register("smtp", first), AuthenticationUIProvider::kRegistered);
  EXPECT_EQ(provider.Register("smtp", second), AuthenticationUIProvider::kAlreadyRegistered);
  EXPECT_EQ(provider.Get("smtp"), first);
  EXPECT_EQ(provider.Register("imap", second), 3);
  auto fallback = std::make_shared<Handler>(&calls, "default");
  EXPECT_EQ(provider.SetDefault(fallback), 0);
  EXPECT_EQ(provider.Get("pop"), fallback);
  // A null handler still gets a registration result, but Get for that name falls back to the
  // default.
  EXPECT_EQ(provider.Register("empty", nullptr), 3);
  EXPECT_EQ(provider.Get("empty"), fallback);
  provider.ForEach();
  // Only handlers registered under a name are reset, in name order; the default and the null entry
  // add nothing to the log.
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));  // imap before smtp
  EXPECT_EQ(&AuthenticationUIProvider::Instance(), &AuthenticationUIProvider::Instance());
}
