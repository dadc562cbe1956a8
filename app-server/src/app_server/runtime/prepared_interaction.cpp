/*
 * Supplies the pieces a prepared interaction carries to its run: the receipt of the permissions in
 * effect, a fresh graph token, and the activation request that joins node, token and capability
 * profile.
 */
#include "app_server/runtime/prepared_interaction.h"

#include <array>
#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

namespace {

// Both members written, whatever the catalog's own form leaves out.
nlohmann::json activation_profile(const GraphCapabilityProfile& profile) {
  return {{"search", json::to_value(profile.search)}, {"preview", json::to_value(profile.preview)}};
}

}  // namespace

// Copies the profile's fields and derives host access from the authority alone. Only
// "unrestricted" sets the flag and the disclosure, so the two go together.
EffectivePermissionReceipt EffectivePermissionReceipt::of(const permissions::PermissionProfile& profile) {
  EffectivePermissionReceipt receipt;
  receipt.authority = profile.authority;
  receipt.label = profile.label;
  receipt.permission_profile_id = profile.id;
  receipt.reviewer = profile.reviewer;
  receipt.unconfined_host_access = profile.authority == "unrestricted";
  if (receipt.unconfined_host_access) receipt.disclosure = std::string(unconfined_host_access_disclosure);
  return receipt;
}

bool PreparedInteraction::matches_model_selection(
    const std::optional<product::ExecutionModelSelection>& selection) const {
  // Compares the optionals as a whole: two absent selections match, an absent and a present one do
  // not.
  return model_selection == selection;
}

// The acquire load makes visible whatever was written before a release store of the value read.
// authority_epoch must be set, as it is dereferenced unchecked.
std::uint64_t PreparedInteraction::activated_authority_epoch() const {
  return authority_epoch->load(std::memory_order_acquire);
}

std::string new_graph_token() {
  std::array<unsigned char, 16> bytes{};
  // Without a working system random source there is no safe token to make.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xAB becomes 0x4B, a byte 8
  // of 0xFF becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, which makes the 36
    // characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string effective_permission_receipt_text(const EffectivePermissionReceipt& receipt) {
  return json::write_text(receipt);
}

nlohmann::json activation_request(const PreparedInteraction& prepared) {
  return {{"node", prepared.graph_node_id.value()},
          {"graphToken", prepared.graph_token},
          {"graphCapabilityProfile", activation_profile(prepared.harness_configuration.graph_capability_profile)}};
}

}  // namespace vostrek::app_server::runtime
