#include "core/markdown/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <charconv>
#include <unordered_map>

namespace pellora::markdown {
namespace {

// Offsets into the text buffer and node indices are 32 bits wide; scalar texts can grow by half over their
// escaped source, so this bound keeps every offset in range.
constexpr std::size_t MAX_YAML_TEXT = std::size_t{1} << 30;

constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";

std::string position(std::uint32_t line, std::uint32_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string mark_text(const yaml_mark_t& mark) {
  return position(static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1));
}

// The line and column of a byte offset of the text, for errors the parser reports by offset only.
std::string offset_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return " at line " + std::to_string(lines + 1) + " column " + std::to_string(offset - line_start + 1);
}

std::string parser_message(const yaml_parser_t& parser, std::string_view text) {
  std::string problem = parser.problem != nullptr ? parser.problem : "unknown YAML error";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory while reading YAML";
    case YAML_READER_ERROR: {
      std::string message = problem;
      if (parser.problem_value != -1) {
        char value[16];
        std::snprintf(value, sizeof value, " #%X", static_cast<unsigned>(parser.problem_value));
        message += value;
      }
      return message + offset_position(text, parser.problem_offset);
    }
    default: {
      std::string message;
      if (parser.context != nullptr) message = std::string(parser.context) + mark_text(parser.context_mark) + ", ";
      return message + problem + mark_text(parser.problem_mark);
    }
  }
}

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};

struct EventGuard {
  yaml_event_t event;
  bool live = false;
  ~EventGuard() {
    if (live) yaml_event_delete(&event);
  }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

TagKind classify_tag(std::string_view tag) {
  if (tag.empty()) return TagKind::None;
  if (tag == "!") return TagKind::NonSpecific;
  if (tag.front() == '!') return TagKind::Local;
  if (tag.substr(0, CORE_TAG_PREFIX.size()) == CORE_TAG_PREFIX) {
    std::string_view name = tag.substr(CORE_TAG_PREFIX.size());
    if (name == "null") return TagKind::CoreNull;
    if (name == "bool") return TagKind::CoreBool;
    if (name == "int") return TagKind::CoreInt;
    if (name == "float") return TagKind::CoreFloat;
    if (name == "str") return TagKind::CoreStr;
  }
  return TagKind::Other;
}

std::string_view as_view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = false;
    switch (base) {
      case 2:
        ok = c == '0' || c == '1';
        break;
      case 8:
        ok = c >= '0' && c <= '7';
        break;
      case 10:
        ok = c >= '0' && c <= '9';
        break;
      default:
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    if (!ok) return false;
  }
  return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Optional "-", digits with an optional fraction (not both sides of the point empty), optional exponent.
// `needs_point_or_exponent` asks for a fraction or an exponent to be present.
bool is_decimal_number(std::string_view text, bool needs_point_or_exponent) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t int_digits = 0;
  while (i < text.size() && is_decimal_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool point = false;
  if (i < text.size() && text[i] == '.') {
    point = true;
    ++i;
    while (i < text.size() && is_decimal_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_decimal_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != text.size()) return false;
  return !needs_point_or_exponent || point || exponent;
}

bool is_special_float(std::string_view text) {
  std::string_view unsigned_text = text;
  if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) {
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") return true;
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

}  // namespace

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_null_form(const YamlNode& n, std::string_view text) {
  return n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.tag == TagKind::None && is_null_text(text);
}

ScalarKind resolve_plain_scalar(std::string_view text) {
  if (is_null_text(text)) return ScalarKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return ScalarKind::Bool;
  }
  if (text.size() > 2 && text[0] == '0') {
    std::string_view digits = text.substr(2);
    if ((text[1] == 'x' && all_digits(digits, 16)) || (text[1] == 'o' && all_digits(digits, 8)) ||
        (text[1] == 'b' && all_digits(digits, 2))) {
      return ScalarKind::Int;
    }
  }
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (all_digits(digits, 10)) {
    // A leading zero followed by more digits is not a YAML integer.
    return digits.size() > 1 && digits.front() == '0' ? ScalarKind::Text : ScalarKind::Int;
  }
  if (is_special_float(text)) return ScalarKind::Float;
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  // Only a finite value is a number: "1e400" stays text, and so does a doubled sign ("+-1.5").
  if (is_decimal_number(number, true) && parse_ratio_text(text).has_value()) return ScalarKind::Float;
  return ScalarKind::Text;
}

// Builds a document from the parser's events, one at a time, and holds the budgets that bound what a
// text may cost: the nesting budget, the flow work allowance and the room for expanded tag names.
class YamlDocument::Builder {
 public:
  explicit Builder(std::string_view text)
      // libyaml does work in proportion to the open flow collections for every token it reads, so a text
      // that keeps many tokens deep inside flow collections costs far more than its size suggests. Each
      // event spends the flow depth it is read at from an allowance that grows with the text.
      : flow_work_left_(YAML_FLOW_WORK_PER_BYTE * text.size() + YAML_FLOW_WORK_ALLOWANCE),
        // A tag written out in full is no longer than its source, but a %TAG directive's prefix is repeated in
        // every tag that uses its handle: a few hundred kilobytes could otherwise make gigabytes of tag names.
        tag_bytes_left_(text.size()) {
    doc_.texts_.reserve(text.size());
    doc_.nodes_.reserve(text.size() / 16 + 4);
  }

  // Takes the next event; true once the stream has ended and the document is whole.
  Result<bool> add(const yaml_event_t& event);
  YamlDocument take_document() { return std::move(doc_); }

 private:
  struct Frame {
    NodeId node = NO_NODE;
    NodeId last_child = NO_NODE;
    std::uint64_t nodes = 1;
    std::uint64_t bytes = 0;
    std::string anchor;
    bool flow = false;
  };

  Status end_stream();
  Status add_scalar(const yaml_event_t& event, std::uint32_t line, std::uint32_t column);
  Status open_collection(const yaml_event_t& event, std::uint32_t line, std::uint32_t column);
  void close_collection();
  Status add_alias(const yaml_event_t& event, std::uint32_t line, std::uint32_t column);

  bool append_text(std::string_view piece, std::uint32_t& offset, std::uint32_t& length);
  Result<NodeId> add_node(const YamlNode& node);
  void attach(NodeId id);
  void add_totals(std::uint64_t nodes, std::uint64_t bytes);
  Status set_tag(YamlNode& node, const yaml_char_t* raw_tag);

  YamlDocument doc_;
  std::vector<Frame> stack_;
  std::size_t flow_depth_ = 0;
  std::uint64_t flow_work_left_;
  std::size_t tag_bytes_left_;
  std::unordered_map<std::string, NodeId> anchors_;
  int documents_ = 0;
};

bool YamlDocument::Builder::append_text(std::string_view piece, std::uint32_t& offset, std::uint32_t& length) {
  if (piece.size() > UINT32_MAX - doc_.texts_.size()) return false;
  offset = static_cast<std::uint32_t>(doc_.texts_.size());
  length = static_cast<std::uint32_t>(piece.size());
  doc_.texts_.append(piece);
  return true;
}

Result<NodeId> YamlDocument::Builder::add_node(const YamlNode& node) {
  if (doc_.nodes_.size() >= NO_NODE) return make_error("front matter holds too many YAML nodes");
  doc_.nodes_.push_back(node);
  return static_cast<NodeId>(doc_.nodes_.size() - 1);
}

// Links a node into its parent, or makes it the root.
void YamlDocument::Builder::attach(NodeId id) {
  if (stack_.empty()) {
    doc_.root_ = id;
    return;
  }
  Frame& parent = stack_.back();
  YamlNode& p = doc_.nodes_[parent.node];
  if (parent.last_child == NO_NODE) {
    p.first_child = id;
  } else {
    doc_.nodes_[parent.last_child].next_sibling = id;
  }
  parent.last_child = id;
  ++p.child_count;
}

// Adds the totals of a finished node to its parent.
void YamlDocument::Builder::add_totals(std::uint64_t nodes, std::uint64_t bytes) {
  if (stack_.empty()) return;
  stack_.back().nodes += nodes;
  stack_.back().bytes += bytes;
}

Status YamlDocument::Builder::set_tag(YamlNode& node, const yaml_char_t* raw_tag) {
  std::string_view tag = as_view(raw_tag);
  node.tag = classify_tag(tag);
  if (node.tag != TagKind::Local) return Status();
  std::string_view name = tag.substr(1);
  if (name.size() > tag_bytes_left_) {
    return make_error("YAML tags expand beyond the size of the text" + position(node.line, node.column));
  }
  tag_bytes_left_ -= name.size();
  if (!append_text(name, node.tag_offset, node.tag_length)) return make_error("front matter text is too large to read");
  return Status();
}

Result<bool> YamlDocument::Builder::add(const yaml_event_t& event) {
  const std::uint32_t line = static_cast<std::uint32_t>(event.start_mark.line + 1);
  const std::uint32_t column = static_cast<std::uint32_t>(event.start_mark.column + 1);
  if (flow_depth_ > flow_work_left_) {
    return make_error("flow collections nest too deeply for the size of the text" + position(line, column));
  }
  flow_work_left_ -= flow_depth_;
  switch (event.type) {
    case YAML_STREAM_END_EVENT:
      PELLORA_RETURN_IF_ERROR(end_stream());
      return true;
    case YAML_DOCUMENT_START_EVENT:
      if (++documents_ > 1) {
        return make_error("deserializing from YAML containing more than one document is not supported" +
                          position(line, column));
      }
      break;
    case YAML_SCALAR_EVENT:
      PELLORA_RETURN_IF_ERROR(add_scalar(event, line, column));
      break;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      PELLORA_RETURN_IF_ERROR(open_collection(event, line, column));
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      close_collection();
      break;
    case YAML_ALIAS_EVENT:
      PELLORA_RETURN_IF_ERROR(add_alias(event, line, column));
      break;
    default:
      break;
  }
  return false;
}

// A stream without documents reads as one empty plain scalar.
Status YamlDocument::Builder::end_stream() {
  if (doc_.root_ != NO_NODE) return Status();
  Result<NodeId> id = add_node(YamlNode{});
  if (!id.ok()) return std::move(id).take_error();
  doc_.nodes_[*id].line = 1;
  doc_.nodes_[*id].column = 1;
  doc_.root_ = *id;
  return Status();
}

Status YamlDocument::Builder::add_scalar(const yaml_event_t& event, std::uint32_t line, std::uint32_t column) {
  YamlNode node;
  node.kind = NodeKind::Scalar;
  node.style = style_of(event.data.scalar.style);
  node.line = line;
  node.column = column;
  std::string_view value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
  if (!append_text(value, node.text_offset, node.text_length)) {
    return make_error("front matter text is too large to read");
  }
  PELLORA_RETURN_IF_ERROR(set_tag(node, event.data.scalar.tag));
  node.subtree_bytes = node.text_length;
  Result<NodeId> id = add_node(node);
  if (!id.ok()) return std::move(id).take_error();
  attach(*id);
  add_totals(1, node.text_length);
  if (event.data.scalar.anchor != nullptr) anchors_[std::string(as_view(event.data.scalar.anchor))] = *id;
  return Status();
}

Status YamlDocument::Builder::open_collection(const yaml_event_t& event, std::uint32_t line, std::uint32_t column) {
  // The budget is spent as the events arrive, skipped values included: libyaml's work per token grows
  // with the flow depth, so a deep text must stop at its first level past the budget, not load whole.
  if (stack_.size() >= static_cast<std::size_t>(YAML_NESTING_BUDGET)) {
    return make_error("recursion limit exceeded" + position(line, column));
  }
  const bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
  YamlNode node;
  node.kind = is_sequence ? NodeKind::Sequence : NodeKind::Mapping;
  node.line = line;
  node.column = column;
  const yaml_char_t* tag = is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
  const yaml_char_t* anchor = is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
  PELLORA_RETURN_IF_ERROR(set_tag(node, tag));
  Result<NodeId> id = add_node(node);
  if (!id.ok()) return std::move(id).take_error();
  attach(*id);
  Frame frame;
  frame.node = *id;
  if (anchor != nullptr) frame.anchor = std::string(as_view(anchor));
  frame.flow = is_sequence ? event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                           : event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
  flow_depth_ += frame.flow ? 1 : 0;
  stack_.push_back(std::move(frame));
  return Status();
}

void YamlDocument::Builder::close_collection() {
  // The parser only reports balanced events, so a frame is always open here.
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  flow_depth_ -= frame.flow ? 1 : 0;
  YamlNode& node = doc_.nodes_[frame.node];
  // Both totals are bounded by the node count and the text buffer, which are 32-bit.
  node.subtree_nodes = static_cast<std::uint32_t>(frame.nodes);
  node.subtree_bytes = static_cast<std::uint32_t>(frame.bytes);
  add_totals(frame.nodes, frame.bytes);
  // An anchor names its node only once the node is complete, so an alias can never point into itself.
  if (!frame.anchor.empty()) anchors_[std::move(frame.anchor)] = frame.node;
}

Status YamlDocument::Builder::add_alias(const yaml_event_t& event, std::uint32_t line, std::uint32_t column) {
  auto found = anchors_.find(std::string(as_view(event.data.alias.anchor)));
  if (found == anchors_.end()) return make_error("unknown anchor" + position(line, column));
  YamlNode node;
  node.kind = NodeKind::Alias;
  node.first_child = found->second;
  node.line = line;
  node.column = column;
  Result<NodeId> id = add_node(node);
  if (!id.ok()) return std::move(id).take_error();
  attach(*id);
  add_totals(1, 0);
  return Status();
}

Result<YamlDocument> YamlDocument::load(std::string_view text) {
  if (text.size() > MAX_YAML_TEXT) return make_error("front matter text is too large to read");

  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    delete parser.release();
    return make_error("out of memory while reading YAML");
  }
  // libyaml asserts on a null input even when its length is zero, and an empty view may carry one.
  static constexpr unsigned char NO_TEXT[1] = {0};
  const unsigned char* input = text.empty() ? NO_TEXT : reinterpret_cast<const unsigned char*>(text.data());
  yaml_parser_set_input_string(parser.get(), input, text.size());

  Builder builder(text);
  EventGuard guard;
  for (;;) {
    guard.reset();
    if (!yaml_parser_parse(parser.get(), &guard.event)) return make_error(parser_message(*parser, text));
    guard.live = true;
    Result<bool> ended = builder.add(guard.event);
    if (!ended.ok()) return std::move(ended).take_error();
    if (*ended) return builder.take_document();
  }
}

YamlReader::YamlReader(const YamlDocument& doc) : doc_(doc) {}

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

Status YamlReader::enter(NodeId id) {
  if (depth_ >= YAML_NESTING_BUDGET) {
    const YamlNode& n = doc_.node(id);
    return make_error("recursion limit exceeded" + position(n.line, n.column));
  }
  ++depth_;
  return Status();
}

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

Error YamlReader::invalid_value(NodeId id, std::string_view expecting) const {
  std::string message = "invalid value: ";
  message += describe(id);
  message += ", expected ";
  message += expecting;
  return make_error(std::move(message));
}

Status read_text(YamlReader& r, NodeId id, std::string& out) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  if (r.node(*node).kind != NodeKind::Scalar) return r.invalid_type(*node, "a string");
  out.assign(r.text(*node));
  return Status();
}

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

std::optional<std::uint64_t> parse_count_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
    if (!all_digits(text, base)) return std::nullopt;
  } else {
    if (!all_digits(text, 10)) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_ratio_text(std::string_view whole) {
  std::string_view text = whole;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") return std::numeric_limits<float>::infinity();
  if (whole == "-.inf" || whole == "-.Inf" || whole == "-.INF") return -std::numeric_limits<float>::infinity();
  if (whole == ".nan" || whole == ".NaN" || whole == ".NAN") return std::numeric_limits<float>::quiet_NaN();
  if (!is_decimal_number(text, false)) return std::nullopt;

  const bool negative = text.front() == '-';
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Either too large (refused) or too small for a double, and then far too small for a float: zero. The
    // decimal exponent of the first significant digit tells which.
    std::string_view mantissa = text.substr(negative ? 1 : 0);
    std::string_view exponent_text;
    if (std::size_t e = mantissa.find_first_of("eE"); e != std::string_view::npos) {
      exponent_text = mantissa.substr(e + 1);
      mantissa = mantissa.substr(0, e);
    }
    std::size_t point = mantissa.find('.');
    std::string_view whole_part = mantissa.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    long long magnitude = 0;
    if (std::size_t first = whole_part.find_first_not_of('0'); first != std::string_view::npos) {
      magnitude = static_cast<long long>(whole_part.size() - first);
    } else {
      std::size_t first_fraction = fraction.find_first_not_of('0');
      magnitude = -static_cast<long long>(first_fraction == std::string_view::npos ? 0 : first_fraction);
    }
    long long exponent = 0;
    bool exponent_negative = !exponent_text.empty() && exponent_text.front() == '-';
    if (!exponent_text.empty() && (exponent_text.front() == '-' || exponent_text.front() == '+')) {
      exponent_text.remove_prefix(1);
    }
    // Saturate: only the sign of the total matters once it is this large.
    for (char c : exponent_text) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    if (exponent_negative) exponent = -exponent;
    if (magnitude + exponent > 0) return std::nullopt;
    return negative ? -0.0f : 0.0f;
  }
  if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
  // Rounding to nearest: values at or beyond the midpoint between FLT_MAX and the next power of two become
  // infinities; the cast below would be undefined for them.
  constexpr double FLOAT_OVERFLOW = 0x1.ffffffp+127;
  if (value >= FLOAT_OVERFLOW) return std::numeric_limits<float>::infinity();
  if (value <= -FLOAT_OVERFLOW) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

namespace {

bool number_tag_allowed(TagKind tag, bool fractional) {
  return tag == TagKind::None || tag == TagKind::CoreInt || (fractional && tag == TagKind::CoreFloat);
}

}  // namespace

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
