// Asserts: whatever parses is written back to text that parses and writes back to the same bytes.
//
// In full: whatever parses and reads as kept is written back, and the written text parses again and writes back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "fuzz/common/fuzz_check.h"

namespace {

using namespace pellora::json;

constexpr uint32_t kMaxDepth = 64;


void write_back(const Value& value, Writer& writer) {
  switch (value.type()) {
    case Type::kNull: writer.null(); return;
    case Type::kBool: writer.boolean(*value.to_bool()); return;
    case Type::kNumber:
      if (value.number_class() == NumberClass::kUnsigned && value.to_u64().ok()) {
        writer.u64(*value.to_u64());
      } else if (value.number_class() == NumberClass::kNegative && value.to_i64().ok()) {
        writer.i64(*value.to_i64());
      } else {
        writer.f64(*value.to_double());
      }
      return;
    case Type::kString: writer.string(*value.to_text()); return;
    case Type::kArray: {
      pellora::Result<Array> array = value.to_array();
      writer.begin_array();
      for (const Value& element : *array) write_back(element, writer);
      writer.end_array();
      return;
    }
    case Type::kObject: {
      pellora::Result<Object> object = value.to_object();
      writer.begin_object();
      for (const Member& member : *object) {
        writer.key(*member.key.to_text());
        write_back(member.value, writer);
      }
      writer.end_object();
      return;
    }
  }
}

std::string written(const Value& value) {
  std::string out;
  Writer writer(&out);
  write_back(value, writer);
  return out;
}

// A record read exercises skipping, duplicates and both forms on whatever the input holds.
void read_as_record(const Value& value) {
  std::string name;
  std::optional<uint64_t> count;
  std::vector<std::string> tags;
  pellora::Status status = read_record(value, "Probe",
                                       {{"name", Presence::kRequired, into(&name)},
                                        {"count", Presence::kOptional, into(&count)},
                                        {"tags", Presence::kDefaulted, into(&tags)}});
  (void)status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pellora::Result<Value> value = parse(text, kMaxDepth);
  if (!value.ok()) return 0;
  read_as_record(*value);
  if (!check_kept(*value).ok()) return 0;

  std::string first = written(*value);
  pellora::Result<Value> again = parse(first, kMaxDepth);
  check(again.ok());
  check(check_kept(*again).ok());
  check(written(*again) == first);
  return 0;
}
