// The completion broker's tokens: the callback URL, fresh version 4 UUIDs
// matched by their exact bytes, and the withdrawal at the lease's drop.
#include "app_server/runs/children/completion_broker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace completion_broker_test {

using vostrek::app_server::runs::CompletionBrokerGrant;
using vostrek::app_server::runs::CompletionBrokerLease;
using vostrek::app_server::runs::CompletionBrokerRegistry;

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in lower-case hexadecimal.
bool broker_token_form(std::string_view token) {
  // The size test comes first because the short circuit keeps indexes 14 and 19 in range.
  if (token.size() != 36 || token[14] != '4' || std::string_view("89ab").find(token[19]) == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < token.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash at 8, 13, 18 or 23 and a stray dash elsewhere.
    if (dash != (token[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(token[i]) == std::string_view::npos) return false;
  }
  return true;
}

TEST(CompletionBrokerRegistry, TheCallbackUrlIsTheBaseWithoutTrailingSlashesAndNoneWithoutABase) {
  EXPECT_EQ(CompletionBrokerRegistry().url(), std::nullopt);
  for (const std::string base : {"http://127.0.0.1:4000", "http://127.0.0.1:4000/", "http://127.0.0.1:4000//"}) {
    EXPECT_EQ(CompletionBrokerRegistry(base).url(), "http://127.0.0.1:4000/api/completions") << base;
  }
  // Stripping "/" leaves an empty string, yet it still counts as a base: the result is the bare
  // path, not nullopt as with the default constructor.
  EXPECT_EQ(CompletionBrokerRegistry(std::string("/")).url(), "/api/completions");
}

TEST(CompletionBrokerRegistry, EachIssueMintsItsOwnTokenAndTheDropWithdrawsOnlyThatOne) {
  const CompletionBrokerRegistry registry(std::string("http://127.0.0.1:4000"));
  // Both leases share this one grant, so differing tokens show that each issue mints afresh
  // instead of deriving the token from the grant.
  const CompletionBrokerGrant grant{.thread_id = 3, .interaction_id = 5, .interaction_node_id = 7001};
  std::optional<CompletionBrokerLease> first = registry.issue(grant);
  const CompletionBrokerLease second = registry.issue(grant);
  // Copied out because the lease is later moved from and destroyed, while the token string is
  // still needed for lookups.
  const std::string first_token = first->token();
  EXPECT_NE(first_token, second.token());
  for (const std::string& token : {first_token, second.token()}) {
    EXPECT_TRUE(broker_token_form(token)) << token;
  }
  // A copy of the registry sees the same table.
  const CompletionBrokerRegistry copy = registry;
  EXPECT_EQ(copy.resolve(first_token), grant);
  EXPECT_EQ(registry.resolve(second.token()), grant);

  std::string upper = first_token;
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses that must not resolve: changed case, a trailing space, a lost first character and
  // the empty string.
  for (const std::string& near : {upper, first_token + " ", first_token.substr(1), std::string()}) {
    EXPECT_EQ(registry.resolve(near), std::nullopt) << near;
  }

  // A moved lease keeps the token alive; its drop withdraws it.
  CompletionBrokerLease moved = std::move(*first);
  // Destroys the moved-from lease, which must no longer own the token; otherwise this drop would
  // withdraw it while moved is still alive.
  first.reset();
  EXPECT_EQ(registry.resolve(first_token), grant);
  { const CompletionBrokerLease gone = std::move(moved); }
  EXPECT_EQ(registry.resolve(first_token), std::nullopt);
  // Both leases carried an equal grant, so this shows that withdrawal goes by token and not by
  // grant.
  EXPECT_EQ(registry.resolve(second.token()), grant);
}

}  // namespace completion_broker_test
