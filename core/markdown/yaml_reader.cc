/*
 * Implements the reading side of front matter: a YamlReader walks an already loaded YamlDocument,
 * and free value rules turn its nodes into strings, counts, ratios, lists and records. Every rule
 * starts with visit, which resolves an alias and charges the named subtree against the reader's
 * alias allowance. List and record rules also spend one level of the nesting budget through enter
 * and must balance it with leave. Mismatches are reported through describe, so messages name the
 * YAML value actually met. The yaml_detail helpers hold the non-template steps of read_list and
 * read_record.
 */
#include "core/markdown/yaml_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::markdown {

using yaml_detail::position;

YamlReader::YamlReader(const YamlDocument& doc) : doc_(doc) {}

// Only an alias is charged: its target's subtree_nodes and subtree_bytes come off the remaining
// allowance, so an alias read twice is paid twice while a non-alias node costs nothing. The check
// runs before the subtraction, so the unsigned counters never wrap. For example, a target sequence
// of 10,001 scalars costs 10,002 nodes on every read, and once fewer remain the read fails at the
// alias's own line and column.
Result<NodeId> YamlReader::visit(NodeId id) {
  const YamlNode& n = doc_.node(id);
  if (n.kind != NodeKind::Alias) return id;
  const YamlNode& target = doc_.node(n.first_child);
  if (target.subtree_nodes > alias_nodes_left_ || target.subtree_bytes > alias_bytes_left_) {
    return make_error("aliases expand beyond the repetition limit" + position(n.line, n.column));
  }
  alias_nodes_left_ -= target.subtree_nodes;
  alias_bytes_left_ -= target.subtree_bytes;
  return n.first_child;
}

// On failure depth_ is left unchanged, so a caller that gets an error must not call leave(); each
// success owes exactly one leave(). With the >= test, depths 0 to 127 may enter, so 128 nested
// collections pass and the 129th fails.
Status YamlReader::enter(NodeId id) {
  if (depth_ >= YAML_NESTING_BUDGET) {
    const YamlNode& n = doc_.node(id);
    return make_error("recursion limit exceeded" + position(n.line, n.column));
  }
  ++depth_;
  return Status();
}

// Only plain untagged scalars get a resolved kind. A quoted or tagged scalar is always shown as a
// string, so 'null' reads as string "null" and a !!null with empty text as string "".
std::string YamlReader::describe(NodeId id) const {
  const YamlNode& n = doc_.node(id);
  switch (n.kind) {
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "map";
    case NodeKind::Alias:
      return "alias";
    case NodeKind::Scalar:
      break;
  }
  std::string_view text = doc_.text(n);
  if (n.style == ScalarStyle::Plain && n.tag == TagKind::None) {
    switch (resolve_plain_scalar(text)) {
      case ScalarKind::Null:
        return "null";
      case ScalarKind::Bool:
        return "boolean `" + std::string(text) + "`";
      case ScalarKind::Int:
        return "integer `" + std::string(text) + "`";
      case ScalarKind::Float:
        return "floating point `" + std::string(text) + "`";
      case ScalarKind::Text:
        break;
    }
  }
  return "string \"" + std::string(text) + "\"";
}

// Builds messages such as `invalid type: sequence, expected a string`; invalid_type_text serves
// callers that describe the value met themselves.
Error YamlReader::invalid_type(NodeId id, std::string_view expecting) const {
  return invalid_type_text(describe(id), expecting);
}

Error YamlReader::invalid_type_text(std::string_view met, std::string_view expecting) const {
  std::string message = "invalid type: ";
  message += met;
  message += ", expected ";
  message += expecting;
  return make_error(std::move(message));
}

// Same shape as invalid_type, for a value whose text is refused: `!!null nothing` gives `invalid
// value: string "nothing", expected null`.
Error YamlReader::invalid_value(NodeId id, std::string_view expecting) const {
  std::string message = "invalid value: ";
  message += describe(id);
  message += ", expected ";
  message += expecting;
  return make_error(std::move(message));
}

// Style and tag are not checked, so block, quoted and !custom scalars all yield their text, and
// only sequences and mappings fail.
Status read_text(YamlReader& r, NodeId id, std::string& out) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  if (r.node(*node).kind != NodeKind::Scalar) return r.invalid_type(*node, "a string");
  out.assign(r.text(*node));
  return Status();
}

// id is rewritten to the resolved node first, so the inner rule's own visit sees a non-alias and
// the alias is charged only once. Quoted and block scalars are never null, and tags other than
// !!null leave the value to the inner rule. !!null also refuses the empty text, so a bare `!!null`
// fails while `!!null ~` is null.
Result<bool> read_optional_null(YamlReader& r, NodeId& id) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  id = *node;
  const YamlNode& n = r.node(id);
  if (n.kind != NodeKind::Scalar || n.style != ScalarStyle::Plain) return false;
  std::string_view text = r.text(id);
  if (n.tag == TagKind::None) return is_null_text(text);
  if (n.tag == TagKind::CoreNull) {
    if (!text.empty() && is_null_text(text)) return true;
    return r.invalid_value(id, "null");
  }
  return false;
}

Status read_optional_text(YamlReader& r, NodeId id, std::optional<std::string>& out) {
  Result<bool> null = read_optional_null(r, id);
  if (!null.ok()) return std::move(null).take_error();
  if (*null) {
    out.reset();
    return Status();
  }
  return read_text(r, id, out.emplace());
}

Status read_text_list(YamlReader& r, NodeId id, std::vector<std::string>& out) {
  return read_list(r, id, out, [&r](NodeId item, std::string& text) { return read_text(r, item, text); });
}

namespace {

// A count accepts untagged or !!int scalars; only the fractional ratio also accepts !!float.
bool number_tag_allowed(TagKind tag, bool fractional) {
  return tag == TagKind::None || tag == TagKind::CoreInt || (fractional && tag == TagKind::CoreFloat);
}

}  // namespace

// A plain scalar that parse_count_text refuses falls through to the same invalid-type error as a
// wrong kind, and a quoted '3' is not plain, so it reports string "3".
Status read_count(YamlReader& r, NodeId id, std::uint64_t& out) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  const YamlNode& n = r.node(*node);
  if (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && number_tag_allowed(n.tag, false)) {
    if (std::optional<std::uint64_t> value = parse_count_text(r.text(*node))) {
      out = *value;
      return Status();
    }
  }
  return r.invalid_type(*node, "u64");
}

Status read_optional_count(YamlReader& r, NodeId id, std::optional<std::uint64_t>& out) {
  Result<bool> null = read_optional_null(r, id);
  if (!null.ok()) return std::move(null).take_error();
  if (*null) {
    out.reset();
    return Status();
  }
  return read_count(r, id, out.emplace());
}

// Parses inline on the id read_optional_null already resolved. out is reset before parsing, so any
// failure leaves it empty.
Status read_optional_ratio(YamlReader& r, NodeId id, std::optional<float>& out) {
  Result<bool> null = read_optional_null(r, id);
  if (!null.ok()) return std::move(null).take_error();
  out.reset();
  if (*null) return Status();
  const YamlNode& n = r.node(id);
  if (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && number_tag_allowed(n.tag, true)) {
    if (std::optional<float> value = parse_ratio_text(r.text(id))) {
      out = *value;
      return Status();
    }
  }
  return r.invalid_type(id, "f32");
}

namespace yaml_detail {

// Only an empty plain scalar (text_length 0, as in `tags:`) stands for an empty list. `~` has text
// and `''` is quoted, so both fail. enter runs only for a real sequence, and read_list owes the
// matching leave.
Result<bool> begin_list(YamlReader& r, NodeId& id) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  id = *node;
  const YamlNode& n = r.node(id);
  if (n.kind == NodeKind::Sequence) {
    PELLORA_RETURN_IF_ERROR(r.enter(id));
    return true;
  }
  if (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.text_length == 0) return false;
  return r.invalid_type(id, "a sequence");
}

// Mirrors begin_list for mappings. An empty plain root therefore reaches check_required and
// reports a missing field instead of a type error.
Result<bool> begin_record(YamlReader& r, NodeId& id, std::string_view expecting) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  id = *node;
  const YamlNode& n = r.node(id);
  if (n.kind == NodeKind::Mapping) {
    PELLORA_RETURN_IF_ERROR(r.enter(id));
    return true;
  }
  if (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.text_length == 0) return false;
  return r.invalid_type(id, expecting);
}

// Keys may be scalars of any style or tag and are compared byte for byte in a linear scan, so
// `Title` and `1` are unknown. The key goes through visit, so an aliased key is charged like a
// value.
Result<std::size_t> match_key(YamlReader& r, NodeId key, const RecordSpec& layout) {
  Result<NodeId> node = r.visit(key);
  if (!node.ok()) return std::move(node).take_error();
  if (r.node(*node).kind != NodeKind::Scalar) return r.invalid_type(*node, "field identifier");
  std::string_view text = r.text(*node);
  for (std::size_t i = 0; i < layout.keys.size(); ++i) {
    if (layout.keys[i] == text) return i;
  }
  return SIZE_MAX;
}

// Scanning bits from index 0 reports the lowest missing index, the first in declaration order. For
// example, required 0b101 with seen 0b100 leaves missing 0b001, which names keys[0].
Status check_required(const RecordSpec& layout, std::uint64_t seen) {
  std::uint64_t missing = layout.required & ~seen;
  if (missing == 0) return Status();
  for (std::size_t i = 0; i < layout.keys.size(); ++i) {
    if (missing & (std::uint64_t{1} << i)) return make_error("missing field `" + std::string(layout.keys[i]) + "`");
  }
  return Status();
}

Error duplicate_field(std::string_view key) { return make_error("duplicate field `" + std::string(key) + "`"); }

}  // namespace yaml_detail

}  // namespace pellora::markdown
