/*
 * Turns the bytes of a harness configuration file into a checked catalog and answers lookups in
 * it. `read_harness_catalog` parses through the `Shape` tables in the header, then checks entry by
 * entry and moves each one into one of two maps keyed by name, stopping at the first refusal. The
 * lookups build on those checks and hand out pointers into the catalog, values, or flat product
 * records covering both maps. Overloads that take a `RuntimeClient` forward to the catalog it
 * holds. Nothing here changes a catalog after it has been returned.
 */
#include "app_server/runtime/harness/harness_catalog.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/model_pattern.h"
#include "app_server/runtime/graph/personal_presentation_definitions.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runtime {

namespace {

// The bare `std::unexpected` converts to an `std::expected` of whatever value type the caller
// returns, so one helper serves the checks and the lookups alike.
std::unexpected<RuntimeError> refused(std::string message) {
  return std::unexpected(RuntimeError::configuration(std::move(message)));
}

std::unexpected<RuntimeError> refused(const product::CatalogError& error) { return refused(error.display()); }

// Compares ranges by hand so that the answer does not depend on the locale, and so that bytes
// above 127 are plainly refused even where `char` is signed.
bool ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty object is refused too: a configuration has to bind at least one permission profile, and
// each binding must itself be an object, so {"a": {}} passes while {} and {"a": null} do not.
bool bindings_shape_valid(const nlohmann::json& bindings) {
  if (!bindings.is_object() || bindings.empty()) return false;
  return std::ranges::all_of(bindings.items(), [](const auto& item) { return item.value().is_object(); });
}

// Later code leans on this: `settings` being an object is what the settings lookup expects, and
// the digest is judged by its prefix alone. The one shared message in `validate_configuration`
// does not tell which condition failed.
bool entry_shape_valid(const CatalogEntry& entry) {
  const HarnessConfiguration& configuration = entry.configuration;
  return configuration.schema_version == 1 && configuration.implementation_version != 0 &&
         configuration.revision != 0 && !text::is_blank(configuration.name) &&
         !text::is_blank(configuration.implementation) &&
         bindings_shape_valid(configuration.permission_bindings.value()) &&
         configuration.settings.value().is_object() && entry.digest.starts_with("sha256:");
}

// name "@" version, split at the last "@"; the version a decimal u32 above
// 0, with an optional leading "+".
bool contract_valid(std::string_view contract) {
  // Splitting at the last "@" leaves an earlier one in the name, where the character check refuses
  // it: "a@b@1" gives the name "a@b" and fails.
  const auto at = contract.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view name = contract.substr(0, at);
  std::string_view version = contract.substr(at + 1);
  if (name.empty()) return false;
  if (!std::ranges::all_of(name, [](char c) { return ascii_alphanumeric(c) || c == '.' || c == '_' || c == '-'; })) {
    return false;
  }
  // `std::from_chars` does not take a leading "+", so it is removed first. One is removed at most:
  // "++1" leaves "+1", which the digit check refuses.
  if (version.starts_with('+')) version.remove_prefix(1);
  if (version.empty() || !std::ranges::all_of(version, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), number);
  // Overflow shows up as an error code, so 4294967295 passes and 4294967296 does not. Leading
  // zeros are accepted ("007" reads as 7), but "0" fails the last condition.
  return error == std::errc{} && end == version.data() + version.size() && number > 0;
}

// Duplicates are found by text, not by parsed version, so "a@1" and "a@01" count as two contracts.
// The set holds views into `contracts`, which must stay unchanged during the loop. An empty list
// passes here; `validate_configuration` decides whether one is allowed.
bool contracts_valid(const std::vector<std::string>& contracts) {
  std::set<std::string_view> seen;
  for (const std::string& contract : contracts) {
    if (!contract_valid(contract) || !seen.insert(contract).second) return false;
  }
  return true;
}

// Constructs whose meaning differs between the regex engines of the
// programs that read the same rules; found by plain substring search.
constexpr std::string_view outside_cross_runtime_subset[] = {"(?",  "\\1", "\\2", "\\3", "\\4", "\\5", "\\6", "\\7",
                                                             "\\8", "\\9", "\\k", "\\A", "\\z", "\\Z", "\\G"};

// Each provider may appear once, and each model once within its provider. An absent `model_ids`
// skips the subset checks, whereas a present but empty one is an error, so the two must not be
// merged when the records are built.
std::expected<void, RuntimeError> validate_compatibility(const std::vector<product::HarnessModelCompatibility>& list) {
  std::set<std::string_view> providers;
  for (const product::HarnessModelCompatibility& compatibility : list) {
    const std::string& provider = compatibility.provider_id.text();
    if (auto checked = product::validate_stable_id(provider, "providerId"); !checked) return refused(checked.error());
    if (!providers.insert(provider).second) return refused("duplicate harness model compatibility provider");
    if (compatibility.model_ids) {
      const std::vector<std::string>& ids = *compatibility.model_ids;
      if (ids.empty()) return refused("harness model compatibility subset cannot be empty");
      std::set<std::string_view> seen;
      for (const std::string& id : ids) {
        if (auto checked = product::validate_stable_id(id, "modelId"); !checked) return refused(checked.error());
        if (!seen.insert(id).second) return refused("duplicate harness compatible model ID");
      }
      // With the subset "a", "b" a preferred "c" is refused. Without a subset there is nothing to
      // belong to, and "c" needs only to be a well-formed ID.
      if (compatibility.preferred_model_id && !seen.contains(*compatibility.preferred_model_id)) {
        return refused("harness preferred model must be included in its model subset");
      }
    }
    // This matters for entries without a subset; a preferred model found in a subset has already
    // passed the same check as a "modelId".
    if (compatibility.preferred_model_id) {
      if (auto checked = product::validate_stable_id(*compatibility.preferred_model_id, "preferredModelId"); !checked) {
        return refused(checked.error());
      }
    }
  }
  return {};
}

std::string unknown_configuration(std::string_view name) {
  std::string message = "unknown harness configuration ";
  message += name;
  return message;
}

std::string duplicate_configuration(std::string_view name) {
  std::string message = "duplicate harness configuration ";
  message += name;
  return message;
}

// Flattens one checked entry into the record that product code reads. The reason is copied
// whatever the availability says, so the two fields have to be read separately.
product::RuntimeProductHarness available_harness(const std::string& name, const CatalogEntry& entry) {
  const HarnessConfiguration& configuration = entry.configuration;
  product::RuntimeProductHarness harness;
  harness.configuration_name = name;
  harness.runtime_configuration_digest = entry.digest;
  harness.runtime_configuration_revision = configuration.revision;
  harness.model_compatibility = configuration.model_compatibility;
  harness.execution_access_contracts = configuration.execution_access_contracts;
  harness.model_rules = configuration.model_rules;
  if (configuration.model_defaults) {
    const product::FamilyPolicyReference& policy = configuration.model_defaults->family_policy;
    harness.family_policy = product::RuntimeProductHarness::FamilyPolicy{policy.id, policy.version};
  }
  if (entry.unavailable_reason) {
    harness.unavailable_reason =
        product::RuntimeProductHarness::Reason{entry.unavailable_reason->code, entry.unavailable_reason->message};
  }
  // Readiness overrides the entry's own flag: with `runtime_available` false and
  // `runtime_files_valid` true the record says available. The recipe and updated flag are filled
  // in on this branch alone.
  if (entry.app_server_readiness) {
    harness.coordinated = true;
    harness.runtime_recipe = entry.app_server_readiness->runtime_recipe;
    harness.runtime_updated = entry.app_server_readiness->runtime_updated;
    harness.runtime_available = entry.app_server_readiness->runtime_files_valid;
  } else {
    harness.runtime_available = entry.runtime_available;
  }
  return harness;
}

// There is no definition to take values from, so digest and revision are placeholders that keep
// the form demanded of available entries: the "sha256:" prefix and a revision above 0. Diagnostics
// are not passed on.
product::RuntimeProductHarness unavailable_harness(const UnavailableCatalogEntry& entry) {
  product::RuntimeProductHarness harness;
  harness.configuration_name = entry.name;
  harness.runtime_configuration_digest = "sha256:unavailable";
  harness.runtime_configuration_revision = 1;
  harness.unavailable_reason = product::RuntimeProductHarness::Reason{entry.reason.code, entry.reason.message};
  harness.runtime_available = false;
  return harness;
}

}  // namespace

// Available entries go in first, so a name listed in both parts of the file is reported while the
// unavailable part is read. A failure returns the error alone, and the partly filled catalog is
// dropped.
std::expected<HarnessCatalog, RuntimeError> read_harness_catalog(std::string_view bytes) {
  auto file = json::read_text<ConfigurationCatalog>(bytes, json::Profile::app);
  if (!file) return std::unexpected(RuntimeError::json(std::move(file.error())));
  if (file->schema_version != 1) {
    return refused("unsupported harness configuration catalog schema " + std::to_string(file->schema_version));
  }
  HarnessCatalog catalog;
  for (CatalogEntry& entry : file->configurations) {
    if (auto checked = validate_configuration(entry); !checked) return std::unexpected(std::move(checked.error()));
    // The key is a copy of its own because the entry, which holds the original name, is moved into
    // the map in the same call.
    std::string name = entry.configuration.name;
    if (catalog.configurations.contains(name)) return refused(duplicate_configuration(name));
    catalog.configurations.emplace(std::move(name), std::move(entry));
  }
  for (UnavailableCatalogEntry& entry : file->unavailable_configurations) {
    // Stricter than for available entries, whose names need only be non-blank: "my harness" is
    // accepted there and refused here.
    if (!machine_identifier(entry.name)) return refused("invalid unavailable harness configuration name");
    // Both maps are searched, which keeps a name from being in the two at once;
    // `product_harnesses` counts on that when it sorts.
    if (catalog.configurations.contains(entry.name) || catalog.unavailable_configurations.contains(entry.name)) {
      return refused(duplicate_configuration(entry.name));
    }
    std::string name = entry.name;
    catalog.unavailable_configurations.emplace(std::move(name), std::move(entry));
  }
  return catalog;
}

// The first character has a narrower set than the rest, so "a.b-1" passes while "-a", ".a" and
// "_a" do not.
bool machine_identifier(std::string_view text) {
  if (text.empty() || !ascii_alphanumeric(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_'; });
}

// The shape check runs first because the later steps assume a sensible entry. Model rules and
// compatibility come last, after it is settled that the entry has the contracts they require.
std::expected<void, RuntimeError> validate_configuration(const CatalogEntry& entry) {
  const HarnessConfiguration& configuration = entry.configuration;
  if (!entry_shape_valid(entry)) return refused("invalid harness configuration catalog entry");
  if (!contracts_valid(configuration.execution_access_contracts)) {
    return refused("invalid harness execution access contracts");
  }
  if (configuration.model_defaults) {
    const product::FamilyPolicyReference& policy = configuration.model_defaults->family_policy;
    if (policy.version == 0 || text::is_blank(policy.id))
      return refused("invalid harness model-family policy reference");
  }
  // The presence of `model_rules` counts, not its contents: a rules object with two empty lists
  // still requires at least one contract.
  const bool model_selecting = !configuration.model_compatibility.empty() || configuration.model_rules.has_value();
  if (model_selecting && configuration.execution_access_contracts.empty()) {
    return refused("model-selecting harness configurations require execution access contracts");
  }
  if (configuration.model_rules) {
    for (const auto* list : {&configuration.model_rules->allow, &configuration.model_rules->deny}) {
      for (const product::HarnessModelRule& rule : *list) {
        if (auto checked = validate_model_rule(rule); !checked) return checked;
      }
    }
  }
  return validate_compatibility(configuration.model_compatibility);
}

// Exactly one matcher must be set. Both, neither, an empty regex or one over the byte limit leave
// the two flags false and end in the same message.
std::expected<void, RuntimeError> validate_model_rule(const product::HarnessModelRule& rule) {
  if (auto checked = product::validate_stable_id(rule.adapter_id, "adapterId"); !checked) {
    return refused(checked.error());
  }
  const bool exact_only = rule.model_id_exact && !rule.model_id_regex;
  const bool regex_only = rule.model_id_regex && !rule.model_id_exact && !rule.model_id_regex->empty() &&
                          rule.model_id_regex->size() <= product::max_model_pattern_bytes;
  if (!exact_only && !regex_only) return refused("harness model rule requires exactly one exact or regex matcher");
  if (exact_only) {
    if (auto checked = product::validate_stable_id(*rule.model_id_exact, "modelIdExact"); !checked) {
      return refused(checked.error());
    }
    return {};
  }
  const std::string& pattern = *rule.model_id_regex;
  // The search does not parse the pattern, so it errs towards refusal: an escaped backslash
  // followed by "1" contains "\1" and is turned down although it is no back-reference. "\10" is
  // caught through its first two characters.
  for (const std::string_view construct : outside_cross_runtime_subset) {
    if (pattern.find(construct) != std::string::npos) {
      return refused("harness model regex uses syntax outside the supported cross-runtime subset");
    }
  }
  // Compiled just to learn whether the pattern is valid; the result is thrown away.
  if (auto compiled = product::ModelPattern::compile(pattern); !compiled) {
    return refused("invalid harness model regex: " + compiled.error());
  }
  return {};
}

bool is_test_catalog(const HarnessCatalog& catalog) {
  return std::ranges::all_of(catalog.configurations,
                             [](const auto& item) { return item.second.configuration.implementation == "test"; });
}

// The maps compare with `std::less<>`, so a `string_view` is looked up without building a string.
// Names of unavailable configurations are not found here, nor by `catalog_entry`.
bool has_configuration(const HarnessCatalog& catalog, std::string_view name) {
  return catalog.configurations.find(name) != catalog.configurations.end();
}

// The pointer leads into the catalog's map and is not null on success. It stays good while the
// catalog lives and the entry is not erased; inserting other entries does not move it.
std::expected<const CatalogEntry*, RuntimeError> catalog_entry(const HarnessCatalog& catalog, std::string_view name) {
  const auto found = catalog.configurations.find(name);
  if (found == catalog.configurations.end()) return refused(unknown_configuration(name));
  return &found->second;
}

std::expected<CatalogJsonValue, RuntimeError> permission_bindings(const HarnessCatalog& catalog,
                                                                  std::string_view name) {
  auto entry = catalog_entry(catalog, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return (*entry)->configuration.permission_bindings;
}

std::expected<std::optional<std::string>, RuntimeError> personal_presentation_version_key(const HarnessCatalog& catalog,
                                                                                          std::string_view name) {
  auto entry = catalog_entry(catalog, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const nlohmann::json& settings = (*entry)->configuration.settings.value();
  // A catalog from `read_harness_catalog` always has an object here; the test covers one that was
  // put together in another way.
  if (!settings.is_object()) return std::optional<std::string>{};
  const auto found = settings.find("personalPresentationVersion");
  if (found == settings.end() || found->is_null()) return std::optional<std::string>{};
  // The type is tested first because `get_ref` throws on a value of another type. A number or an
  // unknown key therefore ends in the error below, which names the configuration, and is not
  // treated as absent.
  if (found->is_string() && is_personal_presentation_version_key(found->get_ref<const std::string&>())) {
    return std::optional<std::string>(found->get<std::string>());
  }
  std::string message = "harness configuration ";
  message += name;
  message += " has an invalid personal presentation version";
  return refused(std::move(message));
}

std::vector<product::RuntimeProductHarness> product_harnesses(const HarnessCatalog& catalog) {
  std::vector<product::RuntimeProductHarness> harnesses;
  harnesses.reserve(catalog.configurations.size() + catalog.unavailable_configurations.size());
  for (const auto& [name, entry] : catalog.configurations) harnesses.push_back(available_harness(name, entry));
  for (const auto& [name, entry] : catalog.unavailable_configurations) harnesses.push_back(unavailable_harness(entry));
  // Each map is in order but their concatenation is not: available "a", "c" and unavailable "b"
  // arrive as a, c, b. Names are unique across both maps, so the sort has no ties to settle.
  std::ranges::sort(harnesses, {}, &product::RuntimeProductHarness::configuration_name);
  return harnesses;
}

// This and the overloads below dereference `client.catalog` directly, so the client must already
// hold a catalog.
bool has_configuration(const RuntimeClient& client, std::string_view name) {
  return has_configuration(*client.catalog, name);
}

// The returned pointer is tied to the client's catalog and must not be used after that catalog is
// gone.
std::expected<const CatalogEntry*, RuntimeError> catalog_entry(const RuntimeClient& client, std::string_view name) {
  return catalog_entry(*client.catalog, name);
}

std::expected<CatalogJsonValue, RuntimeError> permission_bindings(const RuntimeClient& client, std::string_view name) {
  return permission_bindings(*client.catalog, name);
}

std::expected<std::optional<std::string>, RuntimeError> personal_presentation_version_key(const RuntimeClient& client,
                                                                                          std::string_view name) {
  return personal_presentation_version_key(*client.catalog, name);
}

std::vector<product::RuntimeProductHarness> product_harnesses(const RuntimeClient& client) {
  return product_harnesses(*client.catalog);
}

// The written members come from the `Shape` table in the header; a field added to the struct alone
// would not reach the harness service.
nlohmann::json harness_configuration_json(const HarnessConfiguration& configuration) {
  return json::to_value(configuration);
}

nlohmann::json graph_capability_profile_json(const GraphCapabilityProfile& profile) { return json::to_value(profile); }

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

namespace harness_catalog_detail {

// Checking the kind before reading makes non-object `permissionBindings` a parse error. `settings`
// has no such reader, so a wrong kind there is caught later, by `entry_shape_valid`, as a
// configuration error.
bool read_json_object(Reader& in, app_server::runtime::CatalogJsonValue& out) {
  if (in.kind() != Kind::object) return in.fail_invalid_type(phrase::a_map);
  return Codec<app_server::runtime::CatalogJsonValue>::read(in, out);
}

void write_json_value(Writer& out, const app_server::runtime::CatalogJsonValue& value) {
  Codec<app_server::runtime::CatalogJsonValue>::write(out, value);
}

}  // namespace harness_catalog_detail

}  // namespace vostrek::json
