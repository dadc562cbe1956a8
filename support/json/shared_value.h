#pragma once
// A JSON value that a record carries without reading much of it (stored
// outputs, receipts, settings). Shared and immutable, so copies are cheap and
// headers that hold one need no JSON library; written back as it was read.
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "support/json/codec.h"

namespace vostrek::json {

class SharedValue {
 public:
  SharedValue();  // null
  explicit SharedValue(nlohmann::json value);

  const nlohmann::json& value() const noexcept { return *value_; }

  friend bool operator==(const SharedValue& left, const SharedValue& right);

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// Any JSON value.
template <>
struct Codec<SharedValue> {
  static bool read(Reader& in, SharedValue& out);
  static void write(Writer& out, const SharedValue& value);
};

}  // namespace vostrek::json
