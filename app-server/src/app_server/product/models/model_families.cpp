/*
 * Applies the user's edits to model families in a fixed order: load what the rules need, check the
 * request against it, write once, then read the stored family back for the answer. The checks run
 * on a settings view loaded in a separate read, so the store may change before the write; a write
 * that answers false means that the family was gone by then. Broken rules are reported as catalog
 * errors with a stable code, a missing family as not found, and store failures through
 * ProductError::from.
 */
#include "app_server/product/models/model_families.h"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/storage/sqlite/catalog/family_edits.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::product {

namespace {

ProductError families_refused(std::string_view code, std::string_view message) {
  return ProductError::catalog(CatalogError::invalid(code, message));
}

ProductError family_not_found(ModelFamilyId id) {
  return ProductError::not_found("model family " + std::to_string(id.value()));
}

// Bytes outside A to Z pass through unchanged, including those of multi-byte characters, so the
// result does not depend on the locale. For 'C' the sum is 67 - 65 + 97 = 99, which is 'c'.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters from `right` as `left`
// has. "Fast" and "FAST" match, while "Fast" and "Faster" already differ at 4 against 6.
bool same_name(std::string_view left, std::string_view right) {
  return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(),
                                                   [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
}

// Positions follow the order of the list and replace whatever the request carried: three members
// always become 0, 1 and 2.
void number_members(std::vector<ModelFamilyMember>& members) {
  for (std::size_t at = 0; at < members.size(); ++at) members[at].position = at;
}

ProductResult<void> check_unique_name(const ModelSettings& view, std::string_view name,
                                      std::optional<ModelFamilyId> left_out) {
  for (const ModelFamily& family : view.families) {
    // A family being updated must not collide with itself, or it could not keep its name or change
    // only the case of a letter. Creation passes no id and so compares with every family in the
    // view.
    if (left_out && family.id == *left_out) continue;
    if (same_name(family.name, name)) {
      return std::unexpected(
          families_refused("model_family_name_duplicate", "A model family with this name already exists."));
    }
  }
  return {};
}

ProductResult<void> check_known_models(const ModelSettings& view, std::span<const ModelFamilyMember> members) {
  for (const ModelFamilyMember& member : members) {
    // Provider and model must match together: a model id that exists only under another provider
    // does not count. An empty member list passes, so a minimum size has to be enforced elsewhere.
    const bool known = std::any_of(view.providers.begin(), view.providers.end(), [&](const Provider& provider) {
      return provider.id == member.provider_id &&
             std::any_of(provider.models.begin(), provider.models.end(),
                         [&](const ProviderModel& model) { return model.id == member.model_id; });
    });
    if (!known) {
      return std::unexpected(
          families_refused("provider_model_unknown",
                           "Unknown provider model " + member.provider_id.text() + "/" + member.model_id + "."));
    }
  }
  return {};
}

// This is a read of its own after the write has finished, so it returns the family as stored,
// including any change another request made in between.
boost::asio::awaitable<ProductResult<ModelFamily>> read_back(const ProductService& service, ModelFamilyId id) {
  auto family = co_await service.store().get_model_family(id);
  if (!family) co_return std::unexpected(ProductError::from(std::move(family.error())));
  // The caller has just written this row, so its absence is reported as a store error and not as
  // an ordinary not found.
  if (!*family) {
    co_return std::unexpected(ProductError::from(
        storage::StorageError::incompatible_schema("model family " + std::to_string(id.value()) + " vanished")));
  }
  co_return std::move(**family);
}

}  // namespace

boost::asio::awaitable<ProductResult<void>> ensure_unique_family_name(const ProductService& service, std::string name,
                                                                      std::optional<ModelFamilyId> left_out) {
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  // The name is viewed in place; that holds because the string belongs to this frame and the check
  // does not suspend.
  co_return check_unique_name(*view, name, left_out);
}

boost::asio::awaitable<ProductResult<void>> ensure_known_models(const ProductService& service,
                                                                std::vector<ModelFamilyMember> members) {
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  co_return check_known_models(*view, members);
}

boost::asio::awaitable<ProductResult<ModelFamily>> create_model_family(const ProductService& service,
                                                                       CreateModelFamilyCommand command) {
  // On success the validator returns the name to use. The uniqueness check and the write take that
  // one, not the text in the command.
  auto name = validate_family(command.name, command.members);
  if (!name) co_return std::unexpected(ProductError::catalog(std::move(name.error())));
  if (auto unique = co_await ensure_unique_family_name(service, *name, std::nullopt); !unique) {
    co_return std::unexpected(std::move(unique.error()));
  }
  // Numbering comes before the write, which stores these members as they stand here. The check
  // that follows works on a copy.
  number_members(command.members);
  if (auto known = co_await ensure_known_models(service, command.members); !known) {
    co_return std::unexpected(std::move(known.error()));
  }
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::create_model_family_on(session, *name, command.members, command.enabled);
  };
  auto id = co_await service.store().write<ModelFamilyId>(work);
  if (!id) co_return std::unexpected(ProductError::from(std::move(id.error())));
  co_return co_await read_back(service, *id);
}

// An absent name or member list means keep the stored one. `enabled` has no absent state and is
// written each time, so a command left at its default of true also switches a disabled family on.
boost::asio::awaitable<ProductResult<ModelFamily>> update_model_family(const ProductService& service,
                                                                       UpdateModelFamilyCommand command) {
  auto stored = co_await service.store().get_model_family(command.id);
  if (!stored) co_return std::unexpected(ProductError::from(std::move(stored.error())));
  if (!*stored) co_return std::unexpected(family_not_found(command.id));
  // Refers into `stored`, which must stay untouched for as long as `family` is used, across the
  // awaits below as well.
  const ModelFamily& family = **stored;
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  // The rule covers system and custom families alike. If no default is set, the empty optional
  // equals no id and any family may be disabled.
  if (view->defaults.family_id == command.id && !command.enabled) {
    co_return std::unexpected(
        families_refused("default_family_disable_blocked", "Change the default model family before disabling it."));
  }
  if (family.kind == ModelFamilyKind::custom) {
    // Missing parts are filled in from the stored family, so the rules judge the result as a
    // whole: a request with only a new name is validated together with the current members.
    auto name = validate_family(command.name ? *command.name : family.name,
                                command.members ? *command.members : family.members);
    if (!name) co_return std::unexpected(ProductError::catalog(std::move(name.error())));
    // From here on a custom family's change carries a name even if the request sent none.
    command.name = std::move(*name);
    // Uses the view loaded above instead of ensure_unique_family_name, which would load the
    // settings a second time.
    if (auto unique = check_unique_name(*view, *command.name, command.id); !unique) {
      co_return std::unexpected(std::move(unique.error()));
    }
    if (command.members) {
      number_members(*command.members);
      if (auto known = co_await ensure_known_models(service, *command.members); !known) {
        co_return std::unexpected(std::move(known.error()));
      }
      // An unchanged list is dropped, so the change below carries no members and the write is not
      // asked to replace them. The new list was numbered first, so that positions sent by the
      // client play no part in the comparison.
      if (*command.members == family.members) command.members.reset();
    }
  } else if (command.name || command.members) {
    // Presence alone is refused, even if the name or list equals the stored one. Only `enabled`
    // can change on a system family.
    co_return std::unexpected(
        families_refused("system_family_read_only", "System model-family names and membership are read-only."));
  }
  storage::sqlite::catalog::FamilyChange change{.id = command.id, .name = command.name, .enabled = command.enabled};
  // The span borrows the command's vector, which has to stay in place and unchanged until the
  // write has finished.
  if (command.members) change.members = std::span<const ModelFamilyMember>(*command.members);
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::update_model_family_on(session, change);
  };
  auto updated = co_await service.store().write<bool>(work);
  if (!updated) co_return std::unexpected(ProductError::from(std::move(updated.error())));
  // The family existed at the first read, so false means that it disappeared before the write; the
  // caller gets the same answer as if it had never been found.
  if (!*updated) co_return std::unexpected(family_not_found(command.id));
  co_return co_await read_back(service, command.id);
}

boost::asio::awaitable<ProductResult<void>> delete_model_family(const ProductService& service, ModelFamilyId id) {
  auto stored = co_await service.store().get_model_family(id);
  if (!stored) co_return std::unexpected(ProductError::from(std::move(stored.error())));
  if (!*stored) co_return std::unexpected(family_not_found(id));
  if ((*stored)->kind == ModelFamilyKind::system) {
    co_return std::unexpected(families_refused("system_family_read_only", "System model families cannot be deleted."));
  }
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  // Checked after the kind, so a system family that is also the default is refused as read-only.
  if (view->defaults.family_id == id) {
    co_return std::unexpected(
        families_refused("default_family_removal_blocked", "Change the default model family before removing it."));
  }
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::delete_model_family_on(session, id);
  };
  auto removed = co_await service.store().write<bool>(work);
  if (!removed) co_return std::unexpected(ProductError::from(std::move(removed.error())));
  if (!*removed) co_return std::unexpected(family_not_found(id));
  co_return ProductResult<void>{};
}

// The ids go to the store in the given order without a check here; any refusal of the list comes
// from the write.
boost::asio::awaitable<ProductResult<void>> reorder_model_families(const ProductService& service,
                                                                   std::vector<ModelFamilyId> ids) {
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::reorder_model_families_on(session, ids);
  };
  auto done = co_await service.store().write<void>(work);
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  co_return ProductResult<void>{};
}

}  // namespace vostrek::app_server::product
