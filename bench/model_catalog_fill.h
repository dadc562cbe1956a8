/*
 * Fills a product database with a catalog computed wholly from loop indexes, so the same shape
 * gives the same rows on every run. The small helpers turn a provider and model number into ids,
 * labels and flags, and callers can use them to rebuild a stored row's values without reading it.
 * The fill writes providers with their models first, then harnesses, then families, and last the
 * preferences, so that rows come before those that name them.
 */
#pragma once
// The model catalog the model settings benchmarks read and publish into:
// providers of many models (every tenth hidden, every fifteenth
// unavailable); harnesses, the even ones ruled by allow and deny rules, the
// odd ones by provider compatibility, every fourth unavailable but loaded so
// that it gets repair providers, every third naming the provider-default
// family policy; families of one to five members led by an orchestrator.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "product_store_bench.h"
#include "support/sqlite/session.h"

namespace model_catalog_bench {

// providers and models_per_provider must be above zero when there are families, because member
// selection takes remainders by both. The closing preferences also name family 1 and provider 0.
struct CatalogShape {
  int harnesses = 20;
  int providers = 10;
  int models_per_provider = 200;
  int families = 50;
};

inline constexpr std::string_view adapters[] = {"openai-api", "anthropic-api", "openrouter", "vercel-ai-router",
                                                "codex-subscription"};

inline std::string provider_id(int p) { return fmt::format("provider-{:02}", p); }
inline std::string provider_label(int p) { return fmt::format("Provider {:02}", p); }
// Providers five apart share an adapter and therefore model ids: model 3 of providers 0 and 5 is
// openai-api-model-003 in both. Only the pair of provider and model id tells them apart.
inline std::string model_id(int p, int m) { return fmt::format("{}-model-{:03}", adapters[p % 5], m); }
inline std::string model_label(int p, int m) { return fmt::format("Model {} of {}", m, p); }
inline bool model_visible(int m) { return m % 10 != 9; }
// Unavailable models are 7, 22, 37 and so on. Their last digit is 7 or 2, so none of them is also
// hidden.
inline bool model_available(int m) { return m % 15 != 7; }

inline void fill_catalog(vostrek::sqlite::Session& tx, const CatalogShape& shape) {
  using product_bench::run;
  for (int p = 0; p < shape.providers; ++p) {
    run(tx,
        "INSERT INTO model_providers(id,label,connected,refreshed_at,adapter_id,access_contract) "
        "VALUES(?1,?2,1,'0',?3,'secret@1')",
        provider_id(p), provider_label(p), std::string(adapters[p % 5]));
    for (int m = 0; m < shape.models_per_provider; ++m) {
      const bool available = model_available(m);
      // Every twentieth model names its predecessor as replacement: 19, itself hidden, points to
      // 18, which is visible and available.
      run(tx,
          "INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,"
          "unavailable_reason_code,unavailable_reason_message,provider_default,replacement_model_id,metadata_json) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'{\"context\":128000}')",
          provider_id(p), model_id(p, m), model_label(p, m), m, model_visible(m), available,
          available ? std::optional<std::string>() : std::optional<std::string>("model_unavailable"),
          available ? std::optional<std::string>() : std::optional<std::string>("Retired."), m == 0,
          m % 20 == 19 ? std::optional<std::string>(model_id(p, m - 1)) : std::nullopt);
    }
  }
  for (int h = 0; h < shape.harnesses; ++h) {
    const std::string name = fmt::format("harness-{:02}", h);
    const bool available = h % 4 != 3;
    // Unavailable harnesses (3, 7, 11) all have odd numbers, so they take the compatibility branch
    // below. The policy id and version are set or left null together.
    run(tx,
        "INSERT INTO product_harnesses(configuration_name,label,product_visible,available,unavailable_reason_code,"
        "unavailable_reason_message,configuration_revision,model_rules_present,execution_access_contracts_json,"
        "family_policy_id,family_policy_version,runtime_configuration_digest) "
        "VALUES(?1,?2,1,?3,?4,?5,1,?6,'[\"secret@1\",\"managed-runtime@1\"]',?7,?8,'sha256:loaded')",
        name, fmt::format("Harness {:02}", h), available,
        available ? std::optional<std::string>() : std::optional<std::string>("harness_readiness_pending"),
        available ? std::optional<std::string>() : std::optional<std::string>("Pending."), h % 2 == 0,
        h % 3 == 0 ? std::optional<std::string>("provider-default-family") : std::nullopt,
        h % 3 == 0 ? std::optional<std::int64_t>(1) : std::nullopt);
    if (h % 2 == 0) {
      // Allow two adapters by pattern and one model exactly; deny a band.
      run(tx, "INSERT INTO harness_model_rules VALUES(?1,'allow',0,?2,'regex','-model-0[0-9]{2}$')", name,
          std::string(adapters[h % 5]));
      // The zero-padded number matters here: searched for anywhere in the id, this pattern finds
      // models 100 to 199 but not 001 or 010.
      run(tx, "INSERT INTO harness_model_rules VALUES(?1,'allow',1,?2,'regex','model-1')", name,
          std::string(adapters[(h + 1) % 5]));
      run(tx, "INSERT INTO harness_model_rules VALUES(?1,'allow',2,?2,'exact',?3)", name,
          std::string(adapters[(h + 2) % 5]), model_id((h + 2) % 5, 3));
      // The denied band, models 040 to 059, lies inside the 000 to 099 that the first allow rule
      // covers for the same adapter.
      run(tx, "INSERT INTO harness_model_rules VALUES(?1,'deny',0,?2,'regex','-model-0[4-5]')", name,
          std::string(adapters[h % 5]));
    } else {
      for (int p = 0; p < shape.providers; ++p) {
        // The remainder splits providers three ways: 0 gives no row, 1 admits all models, 2 lists
        // every fourth model. For harness 1, provider 0 is admitted whole, provider 1 is sampled
        // and provider 2 is skipped.
        if ((p + h) % 3 == 0) continue;
        const bool all_models = (p + h) % 3 == 1;
        run(tx, "INSERT INTO harness_provider_compatibility VALUES(?1,?2,?3,?4)", name, provider_id(p), all_models,
            model_id(p, 0));
        if (all_models) continue;
        for (int m = 0; m < shape.models_per_provider; m += 4) {
          run(tx, "INSERT INTO harness_model_compatibility VALUES(?1,?2,?3)", name, provider_id(p), model_id(p, m));
        }
      }
    }
  }
  for (int f = 1; f <= shape.families; ++f) {
    run(tx, "INSERT INTO model_families(id,name,kind,enabled,position,revision) VALUES(?1,?2,'custom',?3,?4,1)", f,
        fmt::format("Family {:02}", f), f % 10 != 0, f - 1);
    const int members = 1 + f % 5;
    for (int k = 0; k < members; ++k) {
      const int p = (f + k) % shape.providers;
      // Family 4 has five members, from providers 4 to 8 with models 28, 41, 54, 67 and 80 in the
      // default shape. Availability is not consulted: family 1 is led by model 7, an unavailable
      // one.
      run(tx, "INSERT INTO model_family_members VALUES(?1,?2,?3,?4,?5)", f, k, provider_id(p),
          model_id(p, (f * 7 + k * 13) % shape.models_per_provider),
          std::string(k == 0 ? R"([{"name":"orchestrator"}])" : R"([{"name":"reviewer","description":"Reviews"}])"));
    }
  }
  // An UPDATE without a WHERE clause adds no row, so the preferences row must already exist for
  // the defaults to take hold.
  run(tx, "UPDATE product_model_preferences SET default_family_id=1,default_provider_id=?1", provider_id(0));
}

}  // namespace model_catalog_bench
