/*
 * Holds the rules a model family must meet, and the JSON hooks for a role's description.
 * `validate_family` checks the name and member count, then runs `validate_roles` and the id checks
 * on each member, and counts orchestrators last. That order matters: the final count compares
 * names exactly, which suffices because role validation has already refused other spellings of the
 * reserved name. Each validator stops at its first refusal and changes none of its input.
 */
#include "app_server/records/catalog/model_family.h"

#include <algorithm>
#include <utility>

#include "support/text/ascii.h"
#include "support/text/case.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace {

constexpr std::string_view roles_invalid = "model_family_roles_invalid";

// One refusal serves every name, description and duplicate failure, which is why its text lists
// all the rules.
CatalogError role_rules_broken() {
  return CatalogError::invalid(roles_invalid,
                               "Roles require unique names of 1\u201380 characters and optional descriptions of at "
                               "most 240 characters. The reserved name is orchestrator.");
}

// Names are refused, never trimmed, so what is stored is what was sent.
bool breaks_role_rules(const ModelFamilyRole& role) {
  const std::string_view name = role.name;
  // Trimming only measures here: ` coder` shrinks from 6 bytes to 5 and is refused. A name of
  // white space alone trims to nothing and fails the same way.
  if (name.empty() || text::trim_white_space(name).size() != name.size()) return true;
  // Counts Unicode scalars, not bytes, so 80 two-byte letters pass at 160 bytes.
  if (text::count_scalars(name) > max_role_name_scalars) return true;
  // Only the lower-case spelling may claim the reserved name.
  if (text::equals_ascii_lowered(name, orchestrator_role) && name != orchestrator_role) return true;
  return role.description && text::count_scalars(*role.description) > max_role_description_scalars;
}

}  // namespace

std::expected<void, CatalogError> validate_roles(std::span<const ModelFamilyRole> roles) {
  if (roles.size() > max_member_roles) {
    return std::unexpected(CatalogError::invalid(roles_invalid, "A model can carry at most 32 roles."));
  }
  // Lower-cased names of the roles accepted so far. The cap above keeps the linear search small:
  // 32 roles need at most 496 comparisons.
  std::vector<std::string> lowered;
  lowered.reserve(roles.size());
  for (const ModelFamilyRole& role : roles) {
    if (breaks_role_rules(role)) return std::unexpected(role_rules_broken());
    std::string name = text::lowercase_full(role.name);
    // `Coder` after `coder` is refused here, since both lower to the same text.
    if (std::ranges::find(lowered, name) != lowered.end()) return std::unexpected(role_rules_broken());
    lowered.push_back(std::move(name));
  }
  return {};
}

std::expected<std::string, CatalogError> validate_family(std::string_view name,
                                                         std::span<const ModelFamilyMember> members) {
  // Unlike a role name, a padded family name is accepted and trimmed. This is a view into the
  // caller's text, so the length limit ignores the padding.
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) {
    return std::unexpected(CatalogError::invalid("model_family_name_required", "model family name must be non-empty"));
  }
  if (text::count_scalars(trimmed) > max_family_name_scalars) {
    return std::unexpected(
        CatalogError::invalid("model_family_name_too_long", "model family name must contain at most 80 characters"));
  }
  if (members.empty()) {
    return std::unexpected(CatalogError::invalid("model_family_empty", "model family must contain at least one model"));
  }
  if (members.size() > max_family_members) {
    return std::unexpected(CatalogError::invalid(
        "model_family_too_large",
        "model family cannot contain more than " + std::to_string(max_family_members) + " models"));
  }
  for (std::size_t index = 0; index < members.size(); ++index) {
    const ModelFamilyMember& member = members[index];
    // Only the error is moved out, because the role check carries no value while this function
    // returns a string.
    if (auto roles = validate_roles(member.roles); !roles) return std::unexpected(std::move(roles.error()));
    if (auto provider = validate_stable_id(member.provider_id.text(), "providerId"); !provider) {
      return std::unexpected(std::move(provider.error()));
    }
    if (auto model = validate_stable_id(member.model_id, "modelId"); !model) {
      return std::unexpected(std::move(model.error()));
    }
    // `first(index)` spans just the earlier members and is empty for the first. Both ids must
    // agree, so two providers may offer the same model id.
    const bool repeated = std::ranges::any_of(members.first(index), [&](const ModelFamilyMember& earlier) {
      return earlier.provider_id == member.provider_id && earlier.model_id == member.model_id;
    });
    if (repeated) {
      return std::unexpected(CatalogError::invalid("model_family_duplicate_model",
                                                   "model family cannot contain the same provider model twice"));
    }
  }
  const auto orchestrators = std::ranges::count_if(
      members, [](const ModelFamilyMember& member) { return carries_orchestrator_role(member.roles); });
  // Refuses none as well as two or more.
  if (orchestrators != 1) {
    return std::unexpected(
        CatalogError::invalid("model_family_orchestrator_required", "Choose exactly one orchestrator for the family."));
  }
  // Copies the view, so the result does not depend on the lifetime of `name`.
  return std::string(trimmed);
}

bool carries_orchestrator_role(std::span<const ModelFamilyRole> roles) noexcept {
  return std::ranges::any_of(roles, [](const ModelFamilyRole& role) { return role.name == orchestrator_role; });
}

}  // namespace vostrek::app_server::product

namespace vostrek::json::detail {

// `emplace` makes the string before reading into it, so `out` holds a value even when the read
// fails; only the returned flag tells success.
bool read_role_description(Reader& in, std::optional<std::string>& out) { return in.read_string(out.emplace()); }

void write_role_description(Writer& out, const std::optional<std::string>& description) {
  // Left out when none (the member table omits it), so only a text comes here.
  out.write_string(description.value_or(std::string()));
}

}  // namespace vostrek::json::detail
