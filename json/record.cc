/*
 * Reads JSON records and scalar fields on top of Value's conversions. read_record picks the form
 * from the value's type: an object goes to read_members, which matches each key against the field
 * list, and an array goes to read_elements, which hands elements to fields by position. Both call
 * each field's reader and stop at its first failure. required_elements sets the length rule for
 * the array form and shapes its message. The read overloads wrap Value's to_* conversions, and
 * read_unsigned passes each target's maximum so that range is checked during conversion.
 */
#include "json/record.h"

#include <limits>

namespace pellora::json {
namespace {

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

Error missing_field(const Field& field) { return make_error("missing field " + quoted(field.name)); }

// The number of leading fields an array form must hold: everything up to the last field that is
// not defaulted.
size_t required_elements(std::initializer_list<Field> fields) {
  // For Person's fields (required, required, defaulted) this returns 2. For (defaulted, required)
  // it also returns 2, because a defaulted field before a non-defaulted one must still hold its
  // place. kOptional counts as needed.
  size_t required = 0;
  size_t index = 0;
  for (const Field& field : fields) {
    ++index;
    if (field.presence != Presence::kDefaulted) required = index;
  }
  return required;
}

Error wrong_length(size_t length, std::string_view record_name, std::initializer_list<Field> fields) {
  size_t low = required_elements(fields);
  // With 2 needed of 3 fields this gives "2 to 3"; with no defaulted tail it is just the count.
  std::string expected = low == fields.size() ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(fields.size());
  return make_error("invalid length " + std::to_string(length) + ", expected struct " + std::string(record_name) +
                    " with " + expected + " elements");
}

template <typename Members>
Status read_members(const Members& members, std::initializer_list<Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : members) {
    // Every key is decoded, unknown ones included, so a key that fails to decode fails the whole
    // record.
    Result<std::string> key = member.key.to_text();
    if (!key.ok()) return std::move(key).take_error();
    size_t index = 0;
    // A key that matches no field leaves this loop without a call, so the member's value is
    // skipped unread; repeated unknown keys pass because seen tracks only known fields.
    for (const Field& field : fields) {
      if (field.name == *key) {
        // A duplicate is noticed only at its second occurrence, after the first occurrence's
        // reader has already stored its value.
        if (seen[index]) return make_error("duplicate field " + quoted(field.name));
        seen[index] = true;
        PELLORA_RETURN_IF_ERROR(field.read(member.value));
        break;
      }
      ++index;
    }
  }
  // Absence is checked after all members, in declared order, so the message names the first
  // missing required field; optional and defaulted fields may be absent.
  size_t index = 0;
  for (const Field& field : fields) {
    if (!seen[index] && field.presence == Presence::kRequired) return missing_field(field);
    ++index;
  }
  return Status();
}

template <typename Elements>
Status read_elements(const Elements& elements, std::string_view record_name, std::initializer_list<Field> fields) {
  const Field* field = fields.begin();
  size_t count = 0;
  for (const Value& element : elements) {
    // An extra element fails after the earlier elements' readers have run. The elements are
    // counted again only to report the full length, so Person's ["a","A",[],1] gives "invalid
    // length 4".
    if (field == fields.end()) {
      size_t total = 0;
      for (auto it = elements.begin(); it != elements.end(); ++it) ++total;
      return wrong_length(total, record_name, fields);
    }
    PELLORA_RETURN_IF_ERROR(field->read(element));
    ++field;
    ++count;
  }
  // Too few elements: Person with ["a"] has count 1, below the 2 needed.
  if (count < required_elements(fields)) return wrong_length(count, record_name, fields);
  return Status();
}

}  // namespace

Status read_record(const Value& value, std::string_view record_name, std::initializer_list<Field> fields) {
  if (value.type() == Type::kObject) {
    Result<Object> object = value.to_object();
    if (!object.ok()) return std::move(object).take_error();
    return read_members(*object, fields);
  }
  if (value.type() == Type::kArray) {
    Result<Array> array = value.to_array();
    if (!array.ok()) return std::move(array).take_error();
    return read_elements(*array, record_name, fields);
  }
  // Strings, numbers, booleans and null all land here, with describe naming the value, as in
  // "invalid type: integer `7`, expected struct Person".
  return make_error("invalid type: " + value.describe() + ", expected struct " + std::string(record_name));
}

Status read_record_members(std::span<const Member> members, std::string_view record_name,
                           std::initializer_list<Field> fields) {
  return read_members(members, fields);
}

Status read_record_elements(std::span<const Value> elements, std::string_view record_name,
                            std::initializer_list<Field> fields) {
  return read_elements(elements, record_name, fields);
}

Result<size_t> read_unit_variant(const Value& value, std::string_view enum_name,
                                 std::initializer_list<std::string_view> variants) {
  // Starts as the whole value so that a string names the variant directly; in the object form the
  // single entry's key replaces it.
  Value name = value;
  if (value.type() == Type::kObject) {
    Result<Object> object = value.to_object();
    if (!object.ok()) return std::move(object).take_error();
    Object::Iterator it = object->begin();
    if (it == object->end()) return make_error("invalid length 0, expected enum " + std::string(enum_name) + " as one entry");
    name = it->key;
    // The value check comes before the single-entry check, so {"a":1,"b":null} reports the type of
    // 1.
    if (!it->value.is_null()) return make_error("invalid type: " + it->value.describe() + ", expected unit variant");
    if (++it != object->end()) return make_error("expected enum " + std::string(enum_name) + " as one entry");
  } else if (value.type() != Type::kString) {
    return make_error("invalid type: " + value.describe() + ", expected enum " + std::string(enum_name));
  }
  Result<std::string> text = name.to_text();
  if (!text.ok()) return std::move(text).take_error();
  size_t index = 0;
  std::string expected;
  // The expected list grows as variants are passed, so it is complete only when no name matched,
  // which is the only case that uses it.
  for (std::string_view variant : variants) {
    if (variant == *text) return index;
    expected += (index == 0 ? "" : ", ") + quoted(variant);
    ++index;
  }
  return make_error("unknown variant " + quoted(*text) + ", expected one of " + expected);
}

Status read(const Value& value, bool* out) {
  Result<bool> result = value.to_bool();
  if (!result.ok()) return std::move(result).take_error();
  *out = *result;
  return Status();
}

namespace {

template <typename T>
Status read_unsigned(const Value& value, T* out) {
  // The target's maximum makes to_u64 refuse out-of-range numbers, so the cast below never
  // narrows: 256 fails for uint8_t instead of wrapping.
  Result<uint64_t> result = value.to_u64(std::numeric_limits<T>::max());
  if (!result.ok()) return std::move(result).take_error();
  *out = static_cast<T>(*result);
  return Status();
}

}  // namespace

Status read(const Value& value, uint8_t* out) { return read_unsigned(value, out); }
Status read(const Value& value, uint16_t* out) { return read_unsigned(value, out); }
Status read(const Value& value, uint32_t* out) { return read_unsigned(value, out); }
Status read(const Value& value, uint64_t* out) { return read_unsigned(value, out); }

Status read(const Value& value, int64_t* out) {
  Result<int64_t> result = value.to_i64();
  if (!result.ok()) return std::move(result).take_error();
  *out = *result;
  return Status();
}

Status read(const Value& value, double* out) {
  Result<double> result = value.to_double();
  if (!result.ok()) return std::move(result).take_error();
  *out = *result;
  return Status();
}

Status read(const Value& value, std::string* out) {
  Result<std::string> result = value.to_text();
  if (!result.ok()) return std::move(result).take_error();
  *out = std::move(*result);
  return Status();
}

Status check_array_length(const Value& value, size_t expected) {
  Result<Array> array = value.to_array();
  if (!array.ok()) return std::move(array).take_error();
  // size walks every element once; the std::array reader then converts the array again to read
  // them.
  size_t length = array->size();
  if (length != expected) {
    return make_error("invalid length " + std::to_string(length) + ", expected an array of length " +
                      std::to_string(expected));
  }
  return Status();
}

}  // namespace pellora::json
