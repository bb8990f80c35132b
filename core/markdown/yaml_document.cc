#include "core/markdown/yaml_reader.h"

// Loading a front matter text into a YamlDocument: libyaml's events, one at a time, into the flat node
// array, within the nesting, flow work and tag budgets.

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

namespace pellora::markdown {

std::string yaml_detail::position(std::uint32_t line, std::uint32_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Offsets into the text buffer and node indices are 32 bits wide; scalar texts can grow by half over their
// escaped source, so this bound keeps every offset in range.
constexpr std::size_t MAX_YAML_TEXT = std::size_t{1} << 30;

constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";

using yaml_detail::position;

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

}  // namespace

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
  // libyaml's only failure to start is an allocation. Like its memory errors below, it is no fault of
  // the text: it leaves as std::bad_alloc, as every other allocation failure does, and never reads as a
  // front matter that cannot be parsed (which would skip the note).
  if (!yaml_parser_initialize(parser.get())) {
    delete parser.release();
    throw std::bad_alloc();
  }
  // libyaml asserts on a null input even when its length is zero, and an empty view may carry one.
  static constexpr unsigned char NO_TEXT[1] = {0};
  const unsigned char* input = text.empty() ? NO_TEXT : reinterpret_cast<const unsigned char*>(text.data());
  yaml_parser_set_input_string(parser.get(), input, text.size());

  Builder builder(text);
  EventGuard guard;
  for (;;) {
    guard.reset();
    if (!yaml_parser_parse(parser.get(), &guard.event)) {
      if (parser->error == YAML_MEMORY_ERROR) throw std::bad_alloc();
      return make_error(parser_message(*parser, text));
    }
    guard.live = true;
    Result<bool> ended = builder.add(guard.event);
    if (!ended.ok()) return std::move(ended).take_error();
    if (*ended) return builder.take_document();
  }
}

}  // namespace pellora::markdown
