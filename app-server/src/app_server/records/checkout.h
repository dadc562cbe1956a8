#pragma once
// The checkout a folder stands on, in the two forms the interface and the
// product database exchange: what the user confirmed (`ExpectedCheckout`)
// and what Git reports now (`CheckoutContext`). environment/work_context.h finds and
// compares them.
#include <optional>
#include <string>

#include "support/json/shape.h"

namespace vostrek::app_server::product {

// The checkout the interface showed and the user confirmed.
struct ExpectedCheckout {
  std::string repository_identity;
  std::string checkout_root;
  std::optional<std::string> branch;
  std::optional<std::string> commit;

  friend bool operator==(const ExpectedCheckout&, const ExpectedCheckout&) = default;
};

// A folder's checkout: the canonical common Git directory and top level as
// text, the branch (none on a detached HEAD) and the commit (none before the
// first). Written with its members sorted by name, the text that threads
// keep; an expected checkout, once normalized, takes the same form so the
// two compare member by member.
struct CheckoutContext {
  std::optional<std::string> branch;
  std::string checkout_root;
  std::optional<std::string> commit;
  std::string repository_identity;

  friend bool operator==(const CheckoutContext&, const CheckoutContext&) = default;
};

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::ExpectedCheckout> {
  using T = app_server::product::ExpectedCheckout;
  static constexpr std::string_view name = "ExpectedCheckout";
  static constexpr auto members = json::members(
      json::required("repositoryIdentity", &T::repository_identity), json::required("checkoutRoot", &T::checkout_root),
      json::optional("branch", &T::branch), json::optional("commit", &T::commit));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::product::CheckoutContext> {
  using T = app_server::product::CheckoutContext;
  static constexpr std::string_view name = "CheckoutContext";
  static constexpr auto members = json::members(
      json::optional("branch", &T::branch), json::required("checkoutRoot", &T::checkout_root),
      json::optional("commit", &T::commit), json::required("repositoryIdentity", &T::repository_identity));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
