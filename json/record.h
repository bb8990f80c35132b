// Strict JSON reading, second stage: records. A record comes either as an object (keys in any
// order, unknown keys skipped with their values, a known key at most once, every required key
// present) or as an array holding the field values in declared order. Readers list their fields
// once and the same list serves both forms:
//
//   Status read_entity_ref(const json::Value& value, EntityRef* out) {
//     return json::read_record(value, "EntityRef", {
//         {"slug", json::Presence::kRequired, json::into(&out->slug)},
//         {"label", json::Presence::kRequired, json::into(&out->label)},
//         {"aliases", json::Presence::kDefaulted, json::into(&out->aliases)}});
//   }
//
// Messages name the field and the record ("missing field `slug`", "duplicate field `slug`",
// "invalid type: null, expected a string", "invalid length 4, expected struct EntityRef with at
// most 3 elements"); a failure inside a field is passed on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace pellora::json {

enum class Presence : uint8_t {
  // Present in both forms.
  kRequired,
  // May be absent from the object form (the field's reader is then not called); the array form
  // still needs its element. Pair it with an std::optional target so that null reads as none.
  kOptional,
  // May be absent from the object form and may be left off the end of the array form; the reader
  // is then not called, so the target keeps its default.
  kDefaulted,
};

// Reads one field's value into wherever the reader wants it.
using FieldReader = std::function<Status(const Value&)>;

struct Field {
  std::string_view name;
  Presence presence;
  FieldReader read;
};

// Reads `value` as the record `record_name` with `fields` in declared order: an object or an array
// as described above; any other type fails. Each present field's reader is called once, in the
// order the fields appear in the text; reading stops at the first failure.
Status read_record(const Value& value, std::string_view record_name,
                   std::initializer_list<Field> fields);

// The same two forms over entries the caller has already taken apart, for records whose meaning
// is known only once some entry has been seen (a tag that may come after the other keys). The
// members and elements must come from a parse whose text the caller keeps alive. Only what the
// fields read is checked here; entries that count as kept as a whole when they are buffered
// (unknown ones included) are for the caller to pass through check_kept.
Status read_record_members(std::span<const Member> members, std::string_view record_name,
                           std::initializer_list<Field> fields);
Status read_record_elements(std::span<const Value> elements, std::string_view record_name,
                            std::initializer_list<Field> fields);

// Reads an enum of unit variants written either as a string or as an object with exactly one
// entry whose key is the variant and whose value is null. Names match exactly, case included.
// Returns the index of the matching name in `variants`.
Result<size_t> read_unit_variant(const Value& value, std::string_view enum_name,
                                 std::initializer_list<std::string_view> variants);

// Typed reads for field values. Integers take only numbers written without fraction or exponent
// and within the target's range (unsigned targets refuse any minus sign); strings take only JSON
// strings; null is accepted only by std::optional targets, where it gives none. Containers read
// each element with the matching read(); a record type of its own joins in by declaring
// `Status read(const json::Value&, T*)` in its namespace. Each returns the first failure.
Status read(const Value& value, bool* out);
Status read(const Value& value, uint8_t* out);
Status read(const Value& value, uint16_t* out);
Status read(const Value& value, uint32_t* out);
Status read(const Value& value, uint64_t* out);
Status read(const Value& value, int64_t* out);
Status read(const Value& value, double* out);
Status read(const Value& value, std::string* out);

template <typename T>
Status read(const Value& value, std::optional<T>* out) {
  if (value.is_null()) {
    out->reset();
    return Status();
  }
  T item{};
  PELLORA_RETURN_IF_ERROR(read(value, &item));
  *out = std::move(item);
  return Status();
}

// Replaces *out with the array's elements.
template <typename T>
Status read(const Value& value, std::vector<T>* out) {
  Result<Array> array = value.to_array();
  if (!array.ok()) return std::move(array).take_error();
  out->clear();
  for (const Value& element : *array) {
    T item{};
    PELLORA_RETURN_IF_ERROR(read(element, &item));
    out->push_back(std::move(item));
  }
  return Status();
}

// An array of exactly N elements ("invalid length 15, expected an array of length 16").
Status check_array_length(const Value& value, size_t expected);

template <typename T, size_t N>
Status read(const Value& value, std::array<T, N>* out) {
  PELLORA_RETURN_IF_ERROR(check_array_length(value, N));
  Result<Array> array = value.to_array();
  if (!array.ok()) return std::move(array).take_error();
  size_t index = 0;
  for (const Value& element : *array) {
    PELLORA_RETURN_IF_ERROR(read(element, &(*out)[index]));
    ++index;
  }
  return Status();
}

// A FieldReader that stores the value with read(value, out). `out` must outlive the reading.
template <typename T>
FieldReader into(T* out) {
  return [out](const Value& value) { return read(value, out); };
}

}  // namespace pellora::json
