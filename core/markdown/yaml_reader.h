// The YAML reading rules every record of the note model shares. Internal to the markdown module.
//
// A front matter text is first loaded whole into a YamlDocument: a flat array of nodes (scalars with their style
// and tag, sequences, mappings, and aliases pointing at the node their anchor names) over one buffer of scalar
// texts. Loading reads the entire stream, so a syntax error anywhere, a second document or a mapping or sequence
// nested deeper than the nesting budget (under an unknown key too) fails before any record is read. A YamlReader
// then walks the nodes by the value rules below, spending the nesting budget again (an alias may carry a deep node
// deeper still) and the alias expansion allowance as it goes; nodes under unknown keys are never visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pellora::markdown {

// Mappings and sequences that one read may descend through, the root mapping included.
inline constexpr int YAML_NESTING_BUDGET = 128;

// Loading a text charges every YAML event the number of flow collections ("[...]", "{...}") open around
// it, against YAML_FLOW_WORK_PER_BYTE per byte of the text plus YAML_FLOW_WORK_ALLOWANCE. Front matter
// as people write it spends a fraction of that; thousands of tokens kept a hundred levels deep, which
// cost libyaml a hundred times their size, fail instead.
inline constexpr std::uint64_t YAML_FLOW_WORK_PER_BYTE = 2;
inline constexpr std::uint64_t YAML_FLOW_WORK_ALLOWANCE = 32768;

// Aliases may make one node be read many times. Following aliases may bring at most this many nodes and bytes of
// scalar text into one read, so that a few kilobytes of anchors cannot expand into gigabytes of records.
inline constexpr std::uint64_t YAML_ALIAS_EXTRA_NODES = 1u << 20;
inline constexpr std::uint64_t YAML_ALIAS_EXTRA_BYTES = 64u << 20;

using NodeId = std::uint32_t;
inline constexpr NodeId NO_NODE = UINT32_MAX;

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
enum class TagKind : std::uint8_t {
  None,
  Local,        // "!name": names an enumeration variant
  NonSpecific,  // "!" alone: a plain scalar is then a text
  CoreNull,     // !!null
  CoreBool,
  CoreInt,
  CoreFloat,
  CoreStr,
  Other,  // any other global tag
};

struct YamlNode {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  TagKind tag = TagKind::None;
  std::uint32_t text_offset = 0;  // scalar text, or a local tag's name, in YamlDocument's text buffer
  std::uint32_t text_length = 0;
  std::uint32_t tag_offset = 0;
  std::uint32_t tag_length = 0;
  NodeId first_child = NO_NODE;  // for an alias: the node it names
  NodeId next_sibling = NO_NODE;
  std::uint32_t child_count = 0;  // mappings count keys and values
  std::uint32_t subtree_nodes = 1;  // this node and everything under it
  std::uint32_t subtree_bytes = 0;  // scalar text under it
  std::uint32_t line = 0;         // 1-based position where the node starts
  std::uint32_t column = 0;
};

class YamlDocument {
 public:
  // Loads the first and only document of a YAML stream. A stream without documents reads as one empty document
  // (an empty plain scalar). Fails with the YAML reader's message (with line and column) on a syntax error, an
  // alias to an unknown anchor, a second document, at the first mapping or sequence past the nesting budget, or
  // at the first event past the flow work allowance. libyaml running out of memory is no fault of the text: it
  // throws std::bad_alloc, as any other allocation failure does.
  static Result<YamlDocument> load(std::string_view text);

  NodeId root() const { return root_; }
  const YamlNode& node(NodeId id) const { return nodes_[id]; }
  std::string_view text(const YamlNode& n) const { return std::string_view(texts_).substr(n.text_offset, n.text_length); }
  std::string_view tag_name(const YamlNode& n) const {
    return std::string_view(texts_).substr(n.tag_offset, n.tag_length);
  }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t text_bytes() const { return texts_.size(); }

 private:
  class Builder;  // made from the parser's events, in yaml_reader.cc
  std::vector<YamlNode> nodes_;
  std::string texts_;
  NodeId root_ = NO_NODE;
};

// What a plain scalar without a tag resolves to.
enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, Text };
ScalarKind resolve_plain_scalar(std::string_view text);

// "", "~", "null", "Null" or "NULL".
bool is_null_text(std::string_view text);

// Walks a loaded document. Holds the nesting depth and the alias allowance of one read.
class YamlReader {
 public:
  explicit YamlReader(const YamlDocument& doc);

  const YamlDocument& doc() const { return doc_; }

  // Follows an alias to the node it names, charging everything under that node against the alias allowance;
  // any other node is returned as it is. Every value rule starts here.
  Result<NodeId> visit(NodeId id);

  const YamlNode& node(NodeId id) const { return doc_.node(id); }
  std::string_view text(NodeId id) const { return doc_.text(doc_.node(id)); }

  // Spends one level of the nesting budget for the mapping or sequence `id`; leave() gives it back.
  Status enter(NodeId id);
  void leave() { --depth_; }

  // A short description of the value met, for invalid-type messages: `string "x"`, `integer `3``, `sequence`...
  std::string describe(NodeId id) const;

  Error invalid_type(NodeId id, std::string_view expecting) const;
  Error invalid_type_text(std::string_view met, std::string_view expecting) const;
  Error invalid_value(NodeId id, std::string_view expecting) const;

 private:
  const YamlDocument& doc_;
  int depth_ = 0;
  std::uint64_t alias_nodes_left_ = YAML_ALIAS_EXTRA_NODES;
  std::uint64_t alias_bytes_left_ = YAML_ALIAS_EXTRA_BYTES;
};

// A plain scalar without a tag whose text is a null form.
bool is_null_form(const YamlNode& n, std::string_view text);

// The value rules. Each reads the value node `id` into `out` or returns the failure that ends the read.

// Any scalar, whatever its style or tag, as its text; a sequence or mapping fails expecting "a string".
Status read_text(YamlReader& r, NodeId id, std::string& out);

// The optional rule: true when the value is a null form (or a !!null scalar with a null text), so the member
// holds nothing; fails for a !!null scalar with any other text. Leaves `id` at the node an alias names, ready
// for the inner rule.
Result<bool> read_optional_null(YamlReader& r, NodeId& id);

Status read_optional_text(YamlReader& r, NodeId id, std::optional<std::string>& out);

// An empty plain value is the empty list; any other scalar and any mapping fail expecting "a sequence".
// `element` is called once per item in order, with the item's node.
template <typename T, typename ElementReader>
Status read_list(YamlReader& r, NodeId id, std::vector<T>& out, ElementReader&& element);

Status read_text_list(YamlReader& r, NodeId id, std::vector<std::string>& out);

// An unsigned 64-bit count from a plain scalar; anything else fails expecting "u64".
Status read_count(YamlReader& r, NodeId id, std::uint64_t& out);
Status read_optional_count(YamlReader& r, NodeId id, std::optional<std::uint64_t>& out);
// A 32-bit ratio from a plain scalar; anything else fails expecting "f32".
Status read_optional_ratio(YamlReader& r, NodeId id, std::optional<float>& out);

// The texts a count and a ratio accept, apart from YAML.
std::optional<std::uint64_t> parse_count_text(std::string_view text);
std::optional<float> parse_ratio_text(std::string_view text);

// A record's key table and its required keys (bit i for key i), checked in declaration order at the end.
struct RecordSpec {
  std::string_view expecting;  // "struct Intent"
  std::span<const std::string_view> keys;
  std::uint64_t required = 0;
};

// The record rules: a mapping (or an empty plain value, read as an empty mapping), keys matched byte for byte,
// unknown keys skipped, a known key met twice a duplicate, required keys checked in declaration order.
// `field(index, value)` reads one known key's value.
template <typename FieldReader>
Status read_record(YamlReader& r, NodeId id, const RecordSpec& layout, FieldReader&& field);

// Implementation details of the templates.
namespace yaml_detail {
// " at line L column C", for errors; lines and columns count from 1.
std::string position(std::uint32_t line, std::uint32_t column);
Result<bool> begin_list(YamlReader& r, NodeId& id);  // false: an empty list, nothing to read
Result<bool> begin_record(YamlReader& r, NodeId& id, std::string_view expecting);
// The index of the key node `key` in `layout.keys`, SIZE_MAX for an unknown key.
Result<std::size_t> match_key(YamlReader& r, NodeId key, const RecordSpec& layout);
Status check_required(const RecordSpec& layout, std::uint64_t seen);
Error duplicate_field(std::string_view key);
}  // namespace yaml_detail

template <typename T, typename ElementReader>
Status read_list(YamlReader& r, NodeId id, std::vector<T>& out, ElementReader&& element) {
  Result<bool> started = yaml_detail::begin_list(r, id);
  if (!started.ok()) return std::move(started).take_error();
  out.clear();
  if (!*started) return Status();
  const YamlNode& seq = r.node(id);
  out.reserve(seq.child_count);
  for (NodeId item = seq.first_child; item != NO_NODE; item = r.node(item).next_sibling) {
    out.emplace_back();
    Status status = element(item, out.back());
    if (!status.ok()) {
      r.leave();
      return status;
    }
  }
  r.leave();
  return Status();
}

template <typename FieldReader>
Status read_record(YamlReader& r, NodeId id, const RecordSpec& layout, FieldReader&& field) {
  Result<bool> started = yaml_detail::begin_record(r, id, layout.expecting);
  if (!started.ok()) return std::move(started).take_error();
  std::uint64_t seen = 0;
  if (*started) {
    const YamlNode& map = r.node(id);
    for (NodeId key = map.first_child; key != NO_NODE;) {
      NodeId value = r.node(key).next_sibling;
      Result<std::size_t> index = yaml_detail::match_key(r, key, layout);
      if (!index.ok()) {
        r.leave();
        return std::move(index).take_error();
      }
      if (*index != SIZE_MAX) {
        std::uint64_t bit = std::uint64_t{1} << *index;
        if (seen & bit) {
          r.leave();
          return yaml_detail::duplicate_field(layout.keys[*index]);
        }
        seen |= bit;
        Status status = field(*index, value);
        if (!status.ok()) {
          r.leave();
          return status;
        }
      }
      key = r.node(value).next_sibling;
    }
    r.leave();
  }
  return yaml_detail::check_required(layout, seen);
}

}  // namespace pellora::markdown
