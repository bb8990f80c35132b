// Strict JSON reading, first stage: `parse` checks a whole text and hands back a view of its one
// value. Views are lazy: nothing is decoded or copied until a reader asks for it, so a value the
// reader skips is checked for JSON syntax only, while every string a reader keeps is decoded and
// checked for UTF-8 and surrogate pairing, and every array or object it descends into is checked
// against the caller's nesting limit.
//
// Every view (Value, Array, Object, Member and their iterators) points into the parsed text: the
// caller keeps that text alive and unchanged while any view of it is used. Views are cheap to copy.
// Keep the Result of to_array/to_object in a variable before iterating: in
// `for (Value v : *value.to_array())` the Result is a temporary that is gone before the loop runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"

namespace pellora::json {

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// How a number is written. The class comes from the text alone: "2.0" and "1e2" are kFloat, and
// "-0" is kNegative (it carries a minus sign, so no unsigned field takes it).
enum class NumberClass : uint8_t {
  kUnsigned,  // digits only
  kNegative,  // "-" and digits
  kFloat,     // has a fraction or an exponent
};

class Array;
class Object;

// One syntactically valid JSON value inside a parsed text.
class Value {
 public:
  // A null that belongs to no text.
  Value() = default;

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  // The value exactly as written, without the whitespace around it.
  std::string_view raw() const { return raw_; }
  // Nesting level: the text's outermost value is 1, an element or member value one more than its
  // container.
  uint32_t depth() const { return depth_; }
  // The nesting limit given to parse.
  uint32_t max_depth() const { return max_depth_; }
  // Only for numbers.
  NumberClass number_class() const { return number_class_; }

  // Each conversion fails with a message ("invalid type: string, expected u64", ...) when the value
  // has another type or does not fit.
  Result<bool> to_bool() const;
  // A kUnsigned number within 0..max.
  Result<uint64_t> to_u64(uint64_t max = UINT64_MAX) const;
  // A kUnsigned or kNegative number within the range of int64_t.
  Result<int64_t> to_i64() const;
  // Any number. A magnitude too large for a double fails ("number out of range"); one too small
  // becomes a zero of the number's sign.
  Result<double> to_double() const;
  // A string with its escapes decoded. Fails on bytes that are not UTF-8 and on a \u escape of a
  // surrogate that is not part of a high-low pair.
  Result<std::string> to_text() const;
  // An array or object. Fails when this value lies deeper than the parse's nesting limit.
  Result<Array> to_array() const;
  Result<Object> to_object() const;

  // A short description for messages: "null", "boolean `true`", "integer `-3`",
  // "floating point `2.0`", "string", "sequence" or "map".
  std::string describe() const;

 private:
  friend class Array;
  friend class Object;
  friend class Scanner;
  std::string_view raw_ = "null";
  uint32_t depth_ = 1;
  uint32_t max_depth_ = 0;
  Type type_ = Type::kNull;
  NumberClass number_class_ = NumberClass::kUnsigned;
};

// Where an iteration over an array's or object's text stands: shared by both iterators.
struct ElementCursor {
  // Positions at the first entry of the container; false when it has none.
  bool start(const Value& container);
  // Moves past the entry whose text ends at entry_end; false at the container's end.
  bool advance(const char* entry_end);

  const char* at = nullptr;     // start of the current entry, or nullptr at the end
  const char* limit = nullptr;  // the closing bracket or brace
  uint32_t depth = 0;
  uint32_t max_depth = 0;
};

// The elements of an array, in order. Iterating walks the array's text once; size() walks it too.
class Array {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value*;
    using reference = const Value&;

    Iterator() = default;
    const Value& operator*() const { return current_; }
    const Value* operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) { Iterator before = *this; ++*this; return before; }
    bool operator==(const Iterator& other) const { return cursor_.at == other.cursor_.at; }

   private:
    friend class Array;
    void load();
    ElementCursor cursor_;
    Value current_;
  };

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  size_t size() const;
  bool empty() const { return begin() == end(); }

 private:
  friend class Value;
  Value value_;
};

// One entry of an object: its key (a string Value, to be decoded with to_text) and its value.
struct Member {
  Value key;
  Value value;
};

// The members of an object, in the order written; repeated keys are all there.
class Object {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = const Member*;
    using reference = const Member&;

    Iterator() = default;
    const Member& operator*() const { return current_; }
    const Member* operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) { Iterator before = *this; ++*this; return before; }
    bool operator==(const Iterator& other) const { return cursor_.at == other.cursor_.at; }

   private:
    friend class Object;
    void load();
    ElementCursor cursor_;
    Member current_;
  };

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  size_t size() const;
  bool empty() const { return begin() == end(); }

 private:
  friend class Value;
  Value value_;
};

// Checks that `text` is exactly one JSON value (RFC 8259 syntax) with nothing but space, tab, line
// feed and carriage return before and after it. An empty text, a byte order mark, a raw control
// character or malformed escape in any string, a malformed number ("01", "1.", "-", "+1") and any
// byte after the value fail with a message naming the byte offset. The syntax check itself has no
// depth limit and no recursion; `max_depth` bounds the arrays and objects that readers descend into
// (to_array and to_object fail for a container at a depth above it). The returned Value points
// into `text`.
Result<Value> parse(std::string_view text, uint32_t max_depth);

// Checks `value` as if a reader kept all of it: every key and string decodes (to_text), every
// number converts (to_double) and no array or object lies beyond the nesting limit. For values
// that are buffered before the reader knows what they mean.
Status check_kept(const Value& value);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
using pellora::is_valid_utf8;

}  // namespace pellora::json
