/*
 * Turns a requirement text into an immutable tree of shared nodes and evaluates that tree against
 * the facts of a signer. Requirement::parse first caps the text length. tokenize then splits the
 * text into words, quoted strings and punctuation, ending with a kEnd token. Parser descends from
 * parse_or through parse_and to parse_factor, using pos_ as its only cursor. A failure at any
 * stage yields nullopt, and holds_for walks the resulting tree with evaluate.
 */
#include "platform/codesign/requirement.h"

#include <cctype>

namespace pellora::platform::codesign {

namespace {

// Every token list ends with a kEnd token, so peek never reads past the vector and parse_all can
// tell whether input is left over.
struct Token {
  enum class Kind { kWord, kString, kPunct, kEnd } kind;
  std::string text;
};

// Splits the text into words ([A-Za-z0-9._-]+), quoted strings and the punctuation "(", ")", "[", "]", "=".
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  // Whitespace only separates tokens. Any character outside the sets below, such as '&' or '#',
  // fails the whole text, so "&&" never reaches the parser.
  std::vector<Token> tokens;
  size_t i = 0;
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Kind::kPunct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      // Strings have no escapes, so the next quote closes them. An unclosed quote or an embedded
      // NUL rejects the text; for "\"a\"" the value is a and i moves past the closing quote.
      size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view value = text.substr(i + 1, end - i - 1);
      if (value.find('\0') != std::string_view::npos) return std::nullopt;
      tokens.push_back({Token::Kind::kString, std::string(value)});
      i = end + 1;
    } else if (word_char(c)) {
      // Because '.' and '-' are word characters, subject.OU and com.example.app are single words,
      // while '[' ends leaf in "leaf[".
      size_t start = i;
      while (i < text.size() && word_char(text[i])) ++i;
      tokens.push_back({Token::Kind::kWord, std::string(text.substr(start, i - start))});
    } else {
      return std::nullopt;
    }
  }
  // The end token is added even for empty text, so an empty or all-space text yields only kEnd,
  // which parse_factor rejects.
  tokens.push_back({Token::Kind::kEnd, {}});
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::shared_ptr<const Requirement::Node> parse_all() {
    auto root = parse_or(0);
    // A complete requirement followed by more tokens fails; "anchor apple generic generic" stops
    // at the second generic.
    if (!root || peek().kind != Token::Kind::kEnd) return nullptr;
    return root;
  }

 private:
  using NodePtr = std::shared_ptr<const Requirement::Node>;
  using Kind = Requirement::Node::Kind;

  // pos_ never passes the kEnd token, because accept only advances on a matching word or
  // punctuation and take_string only on a string.
  const Token& peek() const { return tokens_[pos_]; }
  bool accept(Token::Kind kind, std::string_view text) {
    if (peek().kind != kind || peek().text != text) return false;
    ++pos_;
    return true;
  }
  bool accept_word(std::string_view word) { return accept(Token::Kind::kWord, word); }
  bool accept_punct(std::string_view p) { return accept(Token::Kind::kPunct, p); }
  std::optional<std::string> take_string() {
    if (peek().kind != Token::Kind::kString) return std::nullopt;
    return tokens_[pos_++].text;
  }

  // Parses one item and keeps parsing while the next word is joiner. A lone item is returned as it
  // is, so kAnd and kOr nodes always have two or more children. The or level uses and-terms as its
  // items, which makes "a or b and c" into or(a, and(b, c)). A joiner with no valid item after it
  // fails the whole parse.
  NodePtr parse_list(int depth, Kind kind, std::string_view joiner) {
    NodePtr first = kind == Kind::kOr ? parse_and(depth) : parse_factor(depth);
    if (!first || peek().kind != Token::Kind::kWord || peek().text != joiner) return first;
    auto node = std::make_shared<Requirement::Node>(Requirement::Node{kind, {}, {first}});
    while (accept_word(joiner)) {
      NodePtr next = kind == Kind::kOr ? parse_and(depth) : parse_factor(depth);
      if (!next) return nullptr;
      node->children.push_back(std::move(next));
    }
    return node;
  }
  NodePtr parse_or(int depth) { return parse_list(depth, Kind::kOr, "or"); }
  NodePtr parse_and(int depth) { return parse_list(depth, Kind::kAnd, "and"); }

  // Words must match exactly, so case matters. An unknown word, a string or a closing bracket here
  // returns nullptr.
  NodePtr parse_factor(int depth) {
    if (accept_punct("(")) {
      // depth counts the open parentheses. With MAX_DEPTH 32, the 32nd nested "(" passes because
      // 31 + 1 > 32 is false, and the 33rd fails, which bounds the recursion.
      if (depth + 1 > Requirement::MAX_DEPTH) return nullptr;
      NodePtr inner = parse_or(depth + 1);
      // Parentheses add no node of their own; the inner tree is returned directly.
      if (!inner || !accept_punct(")")) return nullptr;
      return inner;
    }
    if (accept_word("anchor")) {
      if (!accept_word("apple") || !accept_word("generic")) return nullptr;
      return leaf(Kind::kAnchorAppleGeneric, {});
    }
    if (accept_word("identifier")) {
      auto value = take_string();
      if (!value) return nullptr;
      return leaf(Kind::kIdentifier, std::move(*value));
    }
    if (accept_word("certificate")) {
      // The certificate form is fixed, and only subject.OU is accepted between the brackets.
      if (!accept_word("leaf") || !accept_punct("[") || !accept_word("subject.OU") || !accept_punct("]") ||
          !accept_punct("=")) {
        return nullptr;
      }
      auto value = take_string();
      if (!value) return nullptr;
      return leaf(Kind::kLeafOrganizationalUnit, std::move(*value));
    }
    return nullptr;
  }

  static NodePtr leaf(Kind kind, std::string value) {
    return std::make_shared<Requirement::Node>(Requirement::Node{kind, std::move(value), {}});
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// Recursion goes only as deep as the tree, and the tree nests only through parentheses, which
// MAX_DEPTH bounds.
bool evaluate(const Requirement::Node& node, const SignerFacts& facts) {
  using Kind = Requirement::Node::Kind;
  switch (node.kind) {
    // Both lists short-circuit: and stops at the first false child, or stops at the first true
    // one.
    case Kind::kAnd:
      for (const auto& child : node.children) {
        if (!evaluate(*child, facts)) return false;
      }
      return true;
    case Kind::kOr:
      for (const auto& child : node.children) {
        if (evaluate(*child, facts)) return true;
      }
      return false;
    case Kind::kAnchorAppleGeneric:
      return facts.anchor_trusted;
    case Kind::kIdentifier:
      return facts.identifier == node.value;
    case Kind::kLeafOrganizationalUnit:
      // An unsigned team never matches, not even an empty text.
      return !facts.team_identifier.empty() && facts.team_identifier == node.value;
  }
  return false;
}

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text) {
  // The size cap applies before tokenizing, so even a text of harmless spaces fails once it is
  // longer than MAX_TEXT_BYTES.
  if (text.size() > MAX_TEXT_BYTES) return std::nullopt;
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  auto root = Parser(std::move(*tokens)).parse_all();
  if (!root) return std::nullopt;
  return Requirement(std::move(root));
}

// root_ is never null, because the constructor is private and parse calls it only with a parsed
// root.
bool Requirement::holds_for(const SignerFacts& facts) const { return evaluate(*root_, facts); }

}  // namespace pellora::platform::codesign
