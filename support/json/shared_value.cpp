/*
 * Wraps a JSON tree in a shared pointer to const, which the codec fills from a reader and writes
 * back out.
 */
#include "support/json/shared_value.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "support/json/reader.h"
#include "support/json/writer.h"

namespace vostrek::json {

// Allocates even for null, because `value()` dereferences the pointer unchecked.
SharedValue::SharedValue() : value_(std::make_shared<const nlohmann::json>()) {}

SharedValue::SharedValue(nlohmann::json value) : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

bool operator==(const SharedValue& left, const SharedValue& right) {
  // Copies share one pointer and skip the deep comparison.
  return left.value_ == right.value_ || *left.value_ == *right.value_;
}

bool Codec<SharedValue>::read(Reader& in, SharedValue& out) {
  nlohmann::json value;
  // A failed read leaves `out` as it was.
  if (!in.read_any(value)) return false;
  out = SharedValue(std::move(value));
  return true;
}

void Codec<SharedValue>::write(Writer& out, const SharedValue& value) { out.write_any(value.value()); }

}  // namespace vostrek::json
