/*
 * Tests record reading through two sample records: Person, with two required strings and a
 * defaulted list, and Timing, with an optional number between two required fields. Each test goes
 * through read_text, which parses with a depth limit and then calls the read overload picked by
 * the target type, so the sample readers, container templates and scalar reads run together.
 * Table-driven cases cover both record forms, exact messages, integer ranges, fixed-length arrays,
 * depth limits and unit variants. A last helper buffers the entries of a record whose tag may come
 * late and reads them with read_record_members or read_record_elements.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pellora::json {
namespace {

using namespace std::string_literals;

// Two required texts and a list that may be left out, in either form.
struct Person {
  std::string slug;
  std::string label;
  std::vector<std::string> aliases;
};

// Declared in this namespace so that the vector and optional read templates find it through
// argument-dependent lookup, which ListsOfOwnRecords relies on.
Status read(const Value& value, Person* out) {
  return read_record(value, "Person",
                     {{"slug", Presence::kRequired, into(&out->slug)},
                      {"label", Presence::kRequired, into(&out->label)},
                      {"aliases", Presence::kDefaulted, into(&out->aliases)}});
}

// An optional value in the middle: absent or null in the object form, null (never missing) in the array form.
struct Timing {
  uint32_t version = 0;
  std::optional<uint64_t> first;
  std::string text;
};

// kOptional lets the object form leave first out, but the array form still needs its slot, given
// as null for none.
Status read(const Value& value, Timing* out) {
  return read_record(value, "Timing",
                     {{"version", Presence::kRequired, into(&out->version)},
                      {"first", Presence::kOptional, into(&out->first)},
                      {"text", Presence::kRequired, into(&out->text)}});
}

// Parse failures and read failures come back the same way, so a case only records whether reading
// succeeded. T is value-initialised, so fields left unread keep their defaults.
template <typename T>
Result<T> read_text(std::string_view text, uint32_t max_depth = 127) {
  Result<Value> value = parse(text, max_depth);
  if (!value.ok()) return std::move(value).take_error();
  T out{};
  Status status = read(*value, &out);
  if (!status.ok()) return std::move(status).take_error();
  return out;
}

TEST(JsonRecord, ObjectAndArrayFormsOfOneFieldList) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> aliases;
  };
  // Every succeeding case uses slug "a" and label "A", which the loop checks; only the aliases
  // differ.
  const Case cases[] = {
      {R"({"slug":"a","label":"A"})", true, {}},
      {R"({"label":"A","slug":"a","aliases":["x","y"]})", true, {"x", "y"}},
      // Unknown keys are skipped with any value, even repeated, even holding what a kept string may not.
      {"{\"x\":1,\"slug\":\"a\",\"x\":{\"k\":[\"\xff\",\"\\ud800\",1e999]},\"label\":\"A\"}", true, {}},
      {R"(["a","A"])", true, {}},
      {R"(["a","A",["x"]])", true, {"x"}},
      {R"(["a"])", false, {}},
      {R"([])", false, {}},
      {R"(["a","A",[],1])", false, {}},
      {R"({"slug":"a"})", false, {}},
      {R"({"Slug":"a","label":"A"})", false, {}},
      {R"({"slug":"a","label":"A","slug":"a"})", false, {}},
      {R"({"slug":"a","label":"A","aliases":null})", false, {}},
      {R"({"slug":null,"label":"A"})", false, {}},
      {R"({"slug":1,"label":"A"})", false, {}},
      {R"({"slug":"a","label":"A","aliases":[1]})", false, {}},
      {R"({"slug":"\ud800","label":"A"})", false, {}},
      {"{\"slug\":\"a\",\"label\":\"A\",\"aliases\":[\"\xff\"]}", false, {}},
      {R"({"slug":"a","label":"A","\udc00":0})", false, {}},
      {"{\"slug\":\"a\",\"label\":\"A\",\"\xc3\":0}", false, {}},
      {R"("a")", false, {}},
      {R"(null)", false, {}},
      {R"(1)", false, {}},
      {R"(true)", false, {}},
  };
  for (const Case& c : cases) {
    Result<Person> person = read_text<Person>(c.text);
    // ASSERT stops at the first mismatch and prints the text with its error, so a failing case
    // names itself.
    ASSERT_EQ(person.ok(), c.ok) << c.text << (person.ok() ? "" : ": " + person.error());
    if (!person.ok()) continue;
    EXPECT_EQ(person->slug, "a");
    EXPECT_EQ(person->label, "A");
    EXPECT_EQ(person->aliases, c.aliases) << c.text;
  }
}

TEST(JsonRecord, MessagesNameTheField) {
  EXPECT_EQ(read_text<Person>(R"({"slug":"a"})").error(), "missing field `label`");
  EXPECT_EQ(read_text<Person>(R"({"slug":"a","slug":"b"})").error(), "duplicate field `slug`");
  // The field's own message passes through unchanged; the record adds nothing to it.
  EXPECT_EQ(read_text<Person>(R"({"slug":null})").error(), "invalid type: null, expected a string");
  // Person needs 2 of its 3 fields, so the array message gives the range "2 to 3".
  EXPECT_EQ(read_text<Person>(R"(["a","A",[],1])").error(), "invalid length 4, expected struct Person with 2 to 3 elements");
  // describe echoes a number's text along with its kind.
  EXPECT_EQ(read_text<Person>(R"(7)").error(), "invalid type: integer `7`, expected struct Person");
}

TEST(JsonRecord, OptionalFieldInTheMiddle) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<uint64_t> first;
  };
  // [1,"t"] fails because "t" lands in the optional number by position, and [1,null,"t",null] has
  // one element more than there are fields. 4294967295 and 18446744073709551615 are the largest
  // uint32_t and uint64_t and are read in any key order. -1 fails on its minus and 1.5 as a float.
  const Case cases[] = {
      {R"({"version":1,"text":"t"})", true, std::nullopt},
      {R"({"version":1,"first":null,"text":"t"})", true, std::nullopt},
      {R"({"text":"t","first":18446744073709551615,"version":4294967295})", true, UINT64_MAX},
      {R"([1,null,"t"])", true, std::nullopt},
      {R"([1,7,"t"])", true, 7},
      {R"([1,"t"])", false, std::nullopt},
      {R"([1,null,"t",null])", false, std::nullopt},
      {R"({"version":1,"first":1.5,"text":"t"})", false, std::nullopt},
      {R"({"version":1,"first":-1,"text":"t"})", false, std::nullopt},
      {R"({"version":1,"first":null,"first":null,"text":"t"})", false, std::nullopt},
      {R"({"version":null,"text":"t"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Timing> timing = read_text<Timing>(c.text);
    ASSERT_EQ(timing.ok(), c.ok) << c.text << (timing.ok() ? "" : ": " + timing.error());
    if (timing.ok()) {
      EXPECT_EQ(timing->first, c.first) << c.text;
    }
  }
}

TEST(JsonRecord, IntegerFieldsTakeOnlyPlainDigitsInRange) {
  // 4294967296 is one past the uint32_t range. -0 is refused because any minus marks a number
  // negative. 1.0 and 1e0 count as floats by their text. A quoted "1" and true have the wrong
  // type.
  for (std::string version : {"4294967296"s, "-1"s, "-0"s, "1.0"s, "1e0"s, "\"1\""s, "true"s}) {
    EXPECT_FALSE(read_text<Timing>(R"({"text":"t","version":)" + version + "}").ok()) << version;
  }
  // Zero itself is accepted.
  EXPECT_EQ(read_text<Timing>(R"({"text":"t","version":0})")->version, 0u);
}

TEST(JsonRecord, FixedLengthByteArrays) {
  // Sixteen elements, with 255 as the largest byte value.
  std::string sixteen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  Result<std::array<uint8_t, 16>> nonce = read_text<std::array<uint8_t, 16>>(sixteen);
  ASSERT_TRUE(nonce.ok());
  EXPECT_EQ((*nonce)[1], 1);
  EXPECT_EQ((*nonce)[15], 255);
  // Fifteen and seventeen elements fail on length, 256 and -1 on range, and null on type.
  for (std::string bad : {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]"s, "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]"s,
                          "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]"s, "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,-1]"s,
                          "null"s}) {
    EXPECT_FALSE((read_text<std::array<uint8_t, 16>>(bad).ok())) << bad;
  }
  // check_array_length gives this message before any element is read.
  EXPECT_EQ((read_text<std::array<uint8_t, 2>>("[1]").error()), "invalid length 1, expected an array of length 2");
}

TEST(JsonRecord, ListsOfOwnRecords) {
  // One list may mix the array and object forms, since each element goes through Person's read.
  Result<std::vector<Person>> people = read_text<std::vector<Person>>(R"([["a","A"],{"slug":"b","label":"B"}])");
  ASSERT_TRUE(people.ok());
  ASSERT_EQ(people->size(), 2u);
  EXPECT_EQ((*people)[1].slug, "b");
  // ["b"] is one element short of the two required.
  EXPECT_FALSE(read_text<std::vector<Person>>(R"([["a","A"],["b"]])").ok());
}

TEST(JsonRecord, NestingLimitAppliesToWhatIsReadNotToWhatIsSkipped) {
  // The record is level 1 and its alias list level 2.
  EXPECT_TRUE(read_text<Person>(R"({"slug":"a","label":"A","aliases":["x"]})", 2).ok());
  // At limit 1, to_array refuses the alias list because its depth 2 exceeds the limit.
  EXPECT_FALSE(read_text<Person>(R"({"slug":"a","label":"A","aliases":["x"]})", 1).ok());
  // The deep value belongs to an unknown key that read_record never opens, so the limit never
  // reaches it.
  EXPECT_TRUE(read_text<Person>(R"({"slug":"a","label":"A","deep":[[[[{"x":[]}]]]]})", 1).ok());
  // Syntax is still checked everywhere: the validator refuses the whole text before any depth
  // check.
  EXPECT_FALSE(read_text<Person>(R"({"slug":"a","label":"A","deep":[[[[{"x":]}]]]]})", 1).ok());
}

TEST(JsonUnitVariant, StringOrOneEntryObjectWithNull) {
  struct Case {
    std::string text;
    std::optional<size_t> index;
  };
  // "Speech" fails because names match case-sensitively, and {"speech":{}} because the value must
  // be null. Two entries, no entries, an array and null are refused by their shape, and a lone
  // surrogate fails in to_text.
  const Case cases[] = {
      {R"("speech")", 0},
      {R"("dictation")", 1},
      {R"({"dictation":null})", 1},
      {R"( { "speech" : null } )", 0},
      {R"("Speech")", std::nullopt},
      {R"("")", std::nullopt},
      {R"({"speech":1})", std::nullopt},
      {R"({"speech":{}})", std::nullopt},
      {R"({"speech":null,"dictation":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["speech"])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("\ud800")", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Value> value = parse(c.text, 127);
    ASSERT_TRUE(value.ok()) << c.text;
    Result<size_t> index = read_unit_variant(*value, "Mode", {"speech", "dictation"});
    ASSERT_EQ(index.ok(), c.index.has_value()) << c.text;
    if (index.ok()) {
      EXPECT_EQ(*index, *c.index) << c.text;
    }
  }
  // The message lists every variant in declared order; limit 1 suffices since a string opens no
  // container.
  EXPECT_EQ(read_unit_variant(*parse(R"("x")", 1), "Mode", {"speech", "dictation"}).error(),
            "unknown variant `x`, expected one of `speech`, `dictation`");
}

// A record tagged by a key that may come after the fields it governs: the other entries are kept
// (and checked as kept) until the tag is known, then read with the tag's field list.
Result<uint64_t> read_tagged_limit(std::string_view text) {
  Result<Value> value = parse(text, 127);
  if (!value.ok()) return std::move(value).take_error();
  uint64_t limit = 0;
  // The reader stores through a pointer to limit, so limit must outlive every use of fields.
  std::initializer_list<Field> fields = {{"limit", Presence::kRequired, into(&limit)}};
  std::string tag;
  Status status;
  if (value->type() == Type::kObject) {
    bool tagged = false;
    std::vector<Member> kept;
    Result<Object> object = value->to_object();
    if (!object.ok()) return std::move(object).take_error();
    for (const Member& member : *object) {
      Result<std::string> key = member.key.to_text();
      if (!key.ok()) return std::move(key).take_error();
      // The tag is read outside the field list, so its duplicate check happens here.
      if (*key == "op") {
        if (tagged) return make_error("duplicate field `op`");
        tagged = true;
        PELLORA_RETURN_IF_ERROR(read(member.value, &tag));
      } else {
        // The other entries are kept unread. check_kept applies the string, number and depth
        // checks now because read_record_members skips unknown entries unread; this is how the
        // case with a lone surrogate under "other" fails.
        PELLORA_RETURN_IF_ERROR(check_kept(member.value));
        kept.push_back(member);
      }
    }
    // A missing tag is reported before the kept fields are read, so {"limit":10} fails on `op`.
    if (!tagged) return make_error("missing field `op`");
    // The kept members point into `text`, which the caller keeps alive for the whole call.
    status = read_record_members(kept, "Tagged", fields);
  } else {
    std::vector<Value> elements;
    Result<Array> array = value->to_array();
    if (!array.ok()) return std::move(array).take_error();
    // The elements are copied into a vector so the tag can be taken by index and the rest as a
    // span.
    for (const Value& element : *array) elements.push_back(element);
    if (elements.empty()) return make_error("missing tag");
    PELLORA_RETURN_IF_ERROR(read(elements[0], &tag));
    // The tag takes element 0 and the fields start at element 1. ["x",5,6] leaves two elements for
    // one field and fails on length; ["x"] leaves none for a required field.
    status = read_record_elements(std::span<const Value>(elements).subspan(1), "Tagged", fields);
  }
  if (!status.ok()) return std::move(status).take_error();
  return limit;
}

TEST(JsonRecord, EntriesKeptUntilATagIsKnown) {
  struct Case {
    std::string text;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {R"({"limit":10,"op":"x"})", 10},
      {R"({"op":"x","other":[1,{"a":"b"}],"limit":3})", 3},
      {R"(["x",5])", 5},
      {R"({"limit":10})", std::nullopt},
      {R"({"op":"x","op":"x","limit":1})", std::nullopt},
      {R"({"op":"x","limit":1,"limit":1})", std::nullopt},
      {R"({"op":"x"})", std::nullopt},
      {R"({"op":"x","limit":1,"other":"\ud800"})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {R"(["x",5,6])", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<uint64_t> limit = read_tagged_limit(c.text);
    ASSERT_EQ(limit.ok(), c.limit.has_value()) << c.text << (limit.ok() ? "" : ": " + limit.error());
    if (limit.ok()) {
      EXPECT_EQ(*limit, *c.limit) << c.text;
    }
  }
}

}  // namespace
}  // namespace pellora::json
