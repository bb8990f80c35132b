/*
 * Checks the value rules end to end through parse_frontmatter and parse_with_required, comparing
 * failure_of texts with the exact messages the readers build. It also exercises YamlDocument::load
 * and YamlReader directly for the nesting, alias, tag and flow-work limits. Table-driven cases run
 * under SCOPED_TRACE, so a failing row names its YAML. The direct tests give each read its own
 * YamlReader and walk it with read_nested, which spends one nesting level per sequence it reads.
 */
#include "core/markdown/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/markdown/frontmatter.h"
#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::markdown {
namespace {

using testing::failure_of;
using testing::parse_with_required;

// Supplies the type and date keys, so parse_frontmatter cases add only the keys they test.
constexpr std::string_view TYPE_AND_DATE = "type: meeting\ndate: 2024-05-01T10:00:00Z\n";

// One row of the optional-text table; value is compared only when error is empty.
struct OptionalCase {
  std::string yaml;
  std::optional<std::string> value;  // what attendees_raw holds
  std::string error;                 // or the failure, when not empty
};

// Plain untagged null forms, and a !!null with null text, give nullopt. Case variants like nULL
// stay text, as do quoted, block and !!str scalars. An empty !!null is an invalid value rather
// than a null.
TEST(YamlReadingRules, OptionalTextNullForms) {
  const OptionalCase cases[] = {
      {"attendees_raw: ~", std::nullopt, ""},
      {"attendees_raw: null", std::nullopt, ""},
      {"attendees_raw: Null", std::nullopt, ""},
      {"attendees_raw: NULL", std::nullopt, ""},
      {"attendees_raw:", std::nullopt, ""},
      {"attendees_raw: !!null ~", std::nullopt, ""},
      {"attendees_raw: nULL", "nULL", ""},
      {"attendees_raw: ''", "", ""},
      {"attendees_raw: 'null'", "null", ""},
      {"attendees_raw: \"~\"", "~", ""},
      {"attendees_raw: |\n  ~\n", "~\n", ""},
      {"attendees_raw: !!str ~", "~", ""},
      {"attendees_raw: !!null", std::nullopt, "invalid value: string \"\", expected null"},
      {"attendees_raw: !!null nothing", std::nullopt, "invalid value: string \"nothing\", expected null"},
      {"attendees_raw: [a]", std::nullopt, "invalid type: sequence, expected a string"},
  };
  for (const OptionalCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Frontmatter> result = parse_with_required(c.yaml);
    if (!c.error.empty()) {
      EXPECT_EQ(failure_of(result), c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->attendees_raw, c.value);
  }
}

// read_text keeps the scalar text whatever it would resolve to, so ~, 12 and true stay as written.
// The loader has already applied escapes, quote doubling and folding, and a local tag is ignored.
TEST(YamlReadingRules, TextTakesAnyScalarAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"title: ~", "~"},
      {"title:", ""},
      {"title: null", "null"},
      {"title: 12", "12"},
      {"title: true", "true"},
      {"title: 0x1F", "0x1F"},
      {"title: \"tab\\there\"", "tab\there"},
      {"title: 'it''s'", "it's"},
      {"title: >\n  folded\n  lines\n", "folded lines\n"},
      {"title: !custom tagged", "tagged"},
  };
  for (const auto& [yaml, title] : cases) {
    SCOPED_TRACE(yaml);
    Result<Frontmatter> result = parse_frontmatter(std::string(TYPE_AND_DATE) + yaml);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->title, title);
  }
  EXPECT_EQ(failure_of(parse_frontmatter(std::string(TYPE_AND_DATE) + "title: [a]")),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(failure_of(parse_frontmatter(std::string(TYPE_AND_DATE) + "title: {a: 1}")),
            "invalid type: map, expected a string");
}

// Only an empty plain value means no list; ~ and null are refused because begin_list looks at text
// length, not null forms. Items are read by read_text, so ~ and an empty `-` become the texts "~"
// and "".
TEST(YamlReadingRules, ListRule) {
  const std::pair<std::string, std::vector<std::string>> accepted[] = {
      {"tags:", {}},
      {"tags: []", {}},
      {"tags: [a, '', ~]", {"a", "", "~"}},
      {"tags:\n  - b\n  -\n  - 3\n", {"b", "", "3"}},
  };
  for (const auto& [yaml, tags] : accepted) {
    SCOPED_TRACE(yaml);
    Result<Frontmatter> result = parse_with_required(yaml);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->tags, tags);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"tags: ~", "invalid type: null, expected a sequence"},
      {"tags: null", "invalid type: null, expected a sequence"},
      {"tags: ''", "invalid type: string \"\", expected a sequence"},
      {"tags: a", "invalid type: string \"a\", expected a sequence"},
      {"tags: {a: b}", "invalid type: map, expected a sequence"},
      {"tags: [a, [b]]", "invalid type: sequence, expected a string"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_with_required(yaml)), message);
  }
}

// A known key's bit is set before its value is read. A repeated key therefore fails even when the
// first value was null, and the second value is never examined.
TEST(YamlReadingRules, DuplicateKnownKeysFailUnknownKeysRepeat) {
  const std::pair<std::string, std::string> cases[] = {
      {"title: A\ntitle: A\n", "duplicate field `title`"},
      // The first value counts as given even when it is a null, and the second value is never read.
      {"attendees_raw: ~\nattendees_raw: x\n", "duplicate field `attendees_raw`"},
      {"tags: [a]\ntags: {not: a list}\n", "duplicate field `tags`"},
      {"intents:\n  - {kind: decision, kind: decision, what: w, status: s}\n", "duplicate field `kind`"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_frontmatter(std::string(TYPE_AND_DATE) + yaml)), message);
  }
  // Unknown keys set no bit and their values are never visited, so three values of different kinds
  // under one unknown key pass.
  Result<Frontmatter> unknown = parse_with_required("extra: 1\nextra: [2]\nextra: {three: 3}\n");
  EXPECT_TRUE(unknown.ok()) << unknown.error();
}

// An empty text and a comment-only text read as an empty plain scalar, which begin_record accepts
// as an empty mapping. The first required key in declaration order is then reported, and `Title`
// does not match `title`.
TEST(YamlReadingRules, MissingKeysReportedInDeclarationOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `title`"},
      {"# only a comment\n", "missing field `title`"},
      {"title: A\ndate: 2024-05-01\n", "missing field `type`"},
      {"title: A\n", "missing field `type`"},
      {"date: 2024-05-01\ntype: memo\n", "missing field `title`"},
      {"Title: X\ntype: memo\ndate: 2024-05-01\n", "missing field `title`"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_frontmatter(yaml)), message);
  }
}

// match_key compares only the key text, so quoted and !!str keys match and `1` is an unknown key.
// A sequence or mapping key fails as a field identifier.
TEST(YamlReadingRules, KeysAreScalarTextsOfAnyStyle) {
  Result<Frontmatter> quoted = parse_frontmatter("'title': Q\n!!str type: memo\n\"date\": 2024-05-01\n1: x\n");
  ASSERT_TRUE(quoted.ok()) << quoted.error();
  EXPECT_EQ(quoted->title, "Q");
  EXPECT_EQ(quoted->type, ContentType::Memo);

  EXPECT_EQ(failure_of(parse_with_required("? [a]\n: x\n")), "invalid type: sequence, expected field identifier");
  EXPECT_EQ(failure_of(parse_with_required("? {a: 1}\n: x\n")), "invalid type: map, expected field identifier");
}

// A value under an unknown key is skipped up to the nesting budget (the root mapping takes one level); past it
// the text stops loading at the first level too deep, so that no depth costs more than the budget's.
TEST(YamlReadingRules, UnknownKeysAreSkippedUpToTheNestingBudget) {
  auto under_unknown = [](int depth) {
    return "unknown: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  // 127 brackets plus the root mapping use exactly the 128 levels of the budget.
  Result<Frontmatter> within = parse_with_required(under_unknown(YAML_NESTING_BUDGET - 1));
  EXPECT_TRUE(within.ok()) << within.error();
  for (int depth : {YAML_NESTING_BUDGET, 2000, 200000}) {
    Result<Frontmatter> beyond = parse_with_required(under_unknown(depth));
    ASSERT_FALSE(beyond.ok()) << depth;
    // `unknown: ` fills columns 1 to 9, so bracket k sits at column 9 + k. With the root mapping
    // taking one level, bracket 128 at column 137 is the first over budget. Deeper texts stop at
    // that same bracket.
    EXPECT_EQ(beyond.error(), "recursion limit exceeded at line 4 column 137") << depth;
  }
}

// The root goes through the record rule, so a non-mapping root fails with struct Frontmatter as
// the expected type. `''` is quoted, not the empty plain value that would read as an empty
// mapping.
TEST(YamlReadingRules, RootMustBeAMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"- a\n- b\n", "invalid type: sequence, expected struct Frontmatter"},
      {"just text\n", "invalid type: string \"just text\", expected struct Frontmatter"},
      {"~\n", "invalid type: null, expected struct Frontmatter"},
      {"''\n", "invalid type: string \"\", expected struct Frontmatter"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_frontmatter(yaml)), message);
  }
}

// A leading `---` and a closing `...` are accepted; a second document after the end marker fails
// at load.
TEST(YamlReadingRules, OneDocumentOnly) {
  std::string valid = std::string(testing::REQUIRED_KEYS);
  EXPECT_TRUE(parse_frontmatter("---\n" + valid).ok());
  EXPECT_TRUE(parse_frontmatter(valid + "...\n").ok());
  std::string two = failure_of(parse_frontmatter(valid + "...\n---\ntitle: second\n"));
  EXPECT_NE(two.find("more than one document"), std::string::npos) << two;
}

TEST(YamlReadingRules, SyntaxErrorsAnywhereCarryLineAndColumn) {
  std::string broken = std::string(testing::REQUIRED_KEYS) + "tags: [a, b\n";
  std::string message = failure_of(parse_frontmatter(broken));
  EXPECT_NE(message.find("line 4"), std::string::npos) << message;
  EXPECT_NE(message.find("column"), std::string::npos) << message;

  // Bytes the YAML reader refuses outright are placed by line and column as well.
  EXPECT_EQ(failure_of(parse_frontmatter("title: T\ntype: \x01\n")),
            "control characters are not allowed #1 at line 2 column 7");

  // A tab used as indentation is refused by the loader.
  std::string tab_indent = std::string(testing::REQUIRED_KEYS) + "x:\n\t- y\n";
  EXPECT_FALSE(parse_frontmatter(tab_indent).ok());
}

// Anchors on a scalar, a sequence and a mapping are all followed, including one defined under the
// unknown key label. The second entity is the alias *ana and reads as the same mapping.
TEST(YamlReadingRules, AliasesReadAsTheNodesTheyName) {
  Result<Frontmatter> result = parse_frontmatter(
      "label: &t Weekly sync\ntitle: *t\ntype: meeting\ndate: 2024-05-01\n"
      "tags: &l [a, b]\npeople: *l\n"
      "entities: {people: [&ana {slug: ana, label: Ana}, *ana]}\n");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->title, "Weekly sync");
  EXPECT_EQ(result->people, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(result->entities.people.size(), 2u);
  EXPECT_EQ(result->entities.people[1].slug, "ana");

  // An alias to an anchor that was never defined fails at load, before any record is read.
  std::string unknown = failure_of(parse_with_required("people: [*nowhere]\n"));
  EXPECT_NE(unknown.find("unknown anchor"), std::string::npos) << unknown;
  // An anchor names its node only once the node is complete, so a node cannot contain itself.
  EXPECT_FALSE(parse_with_required("people: &self [*self]\n").ok());
}

// Each alias of the entity below brings its 10,000 aliases along; a few hundred of them would materialise
// millions of texts from a few kilobytes.
TEST(YamlReadingRules, AliasExpansionIsBounded) {
  // big is a flow sequence of 10,001 scalars, 10,002 nodes counting itself. Each *e read reaches
  // aliases: *big and charges at least those 10,002 nodes. 21 reads stay well inside
  // YAML_ALIAS_EXTRA_NODES (1,048,576), while 501 would need over 5 million, so that read fails
  // partway.
  std::string big = "big: &big [";
  for (int i = 0; i < 10000; ++i) big += "x,";
  big += "x]\n";
  auto document = [&big](int repeats) {
    std::string text = big + "entity: &e {slug: s, label: l, aliases: *big}\nentities:\n  people: [";
    for (int i = 0; i < repeats; ++i) text += "*e,";
    text += "*e]\n";
    return text;
  };
  Result<Frontmatter> few = parse_with_required(document(20));
  ASSERT_TRUE(few.ok()) << few.error();
  EXPECT_EQ(few->entities.people.size(), 21u);
  // 10,000 `x,` items plus the closing x.
  EXPECT_EQ(few->entities.people[20].aliases.size(), 10001u);

  std::string message = failure_of(parse_with_required(document(500)));
  EXPECT_NE(message.find("repetition limit"), std::string::npos) << message;
}

// A %TAG prefix is repeated in every tag that uses its handle; 100 kilobytes of prefix used 3,000 times would
// otherwise be 300 megabytes of tag names.
TEST(YamlReadingRules, TagExpansionIsBounded) {
  // 3,000 uses of a 100,000-byte prefix would expand to about 300 megabytes of tag names, far past
  // the text's own size, so loading fails.
  std::string text = "%TAG !e! !" + std::string(100000, 'p') + "\n---\n" + std::string(testing::REQUIRED_KEYS) + "x: [";
  for (int i = 0; i < 3000; ++i) text += "!e!a 1,";
  text += "1]\n";
  std::string message = failure_of(parse_frontmatter(text));
  EXPECT_NE(message.find("YAML tags expand beyond the size of the text"), std::string::npos) << message;

  // A short prefix expands normally: !e!ting becomes the local tag !meeting, which selects
  // ContentType::Meeting.
  Result<Frontmatter> short_prefix = parse_frontmatter("%TAG !e! !mee\n---\ntitle: T\ntype: !e!ting\ndate: 2024-05-01\n");
  ASSERT_TRUE(short_prefix.ok()) << short_prefix.error();
  EXPECT_EQ(short_prefix->type, ContentType::Meeting);
}

// Nested lists read (not skipped) spend the nesting budget: 128 levels are read, the 129th fails.
Status read_nested(YamlReader& r, NodeId id) {
  // The int vector only gives read_list a place to store items. Each item is visited, which
  // follows aliases, and a sequence item recurses, spending one more level through begin_list's
  // enter.
  std::vector<int> items;
  return read_list(r, id, items, [&r](NodeId item, int&) -> Status {
    Result<NodeId> node = r.visit(item);
    if (!node.ok()) return std::move(node).take_error();
    if (r.node(*node).kind == NodeKind::Sequence) return read_nested(r, *node);
    return Status();
  });
}

// Without a root mapping, 128 bracketed sequences use the whole budget and read fully. One more
// bracket already fails at load, at column 129 where the 129th `[` stands.
TEST(YamlReadingRules, NestingBudgetOf128Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + "x" + std::string(depth, ']'); };
  Result<YamlDocument> within = YamlDocument::load(nested(YAML_NESTING_BUDGET));
  ASSERT_TRUE(within.ok()) << within.error();
  YamlReader reader(*within);
  EXPECT_TRUE(read_nested(reader, within->root()).ok());

  Result<YamlDocument> beyond = YamlDocument::load(nested(YAML_NESTING_BUDGET + 1));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), "recursion limit exceeded at line 1 column 129");
}

// Tokens kept deep inside flow collections fail once they would cost more than the text's allowance; ordinary
// flow lists, even long ones, stay far below it.
TEST(YamlReadingRules, FlowWorkGrowsWithTheText) {
  auto flow = [](int depth, int items) {
    std::string text = "x: " + std::string(depth, '[');
    for (int i = 0; i < items; ++i) text += "a, ";
    return text + "a" + std::string(depth, ']') + "\n";
  };
  // The allowance is 2 work units per byte plus 32,768. flow(20, 20000) is about 60,000 bytes,
  // allowing about 153,000, yet 20,001 scalars each inside 20 collections cost about 400,000.
  // flow(4, 20000) costs about 80,000 and loads. flow(120, 400) spends about 48,000 on its scalars
  // against an allowance near 35,700.
  const std::pair<std::string, bool> cases[] = {
      {flow(1, 100000), true},
      {flow(4, 20000), true},
      {flow(120, 10), true},
      {flow(120, 100), true},
      {flow(120, 400), false},
      {flow(20, 20000), false},
  };
  for (const auto& [text, loads] : cases) {
    Result<YamlDocument> doc = YamlDocument::load(text);
    EXPECT_EQ(doc.ok(), loads) << text.size();
    if (!doc.ok()) {
      EXPECT_TRUE(doc.error().starts_with("flow collections nest too deeply")) << doc.error();
    }
  }
}

// An alias may place a node of the budget's depth deeper than the budget; reading it is what fails then.
TEST(YamlReadingRules, AliasPastTheNestingBudgetFailsWhenRead) {
  // The anchored node is 126 levels deep, 127 with the root sequence, so it loads. Read through
  // [[*d]], it sits under the root and two more sequences, 3 + 126 = 129 levels, so the 129th
  // enter fails.
  const std::string deep = std::string(YAML_NESTING_BUDGET - 2, '[') + "x" + std::string(YAML_NESTING_BUDGET - 2, ']');
  Result<YamlDocument> doc = YamlDocument::load("- &d " + deep + "\n- [[*d]]\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  YamlReader reader(*doc);
  Status status = read_nested(reader, doc->root());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("recursion limit exceeded")) << status.error();
}

// Leading zeros (007, -012), underscores, dates, bare inf, signed .nan and overflowing exponents
// stay text. An underflowing 1e-400 still resolves as a float.
TEST(YamlReadingRules, ResolvedScalarKinds) {
  const std::pair<std::string_view, ScalarKind> cases[] = {
      {"", ScalarKind::Null},         {"~", ScalarKind::Null},          {"Null", ScalarKind::Null},
      {"nULL", ScalarKind::Text},     {"True", ScalarKind::Bool},       {"FALSE", ScalarKind::Bool},
      {"yes", ScalarKind::Text},      {"2024", ScalarKind::Int},        {"+7", ScalarKind::Int},
      {"-7", ScalarKind::Int},        {"0", ScalarKind::Int},           {"007", ScalarKind::Text},
      {"-012", ScalarKind::Text},     {"0x1F", ScalarKind::Int},        {"0o17", ScalarKind::Int},
      {"0b101", ScalarKind::Int},     {"0b102", ScalarKind::Text},      {"0x", ScalarKind::Text},
      {"1.5", ScalarKind::Float},     {"1e3", ScalarKind::Float},       {".5", ScalarKind::Float},
      {"-.inf", ScalarKind::Float},   {".NaN", ScalarKind::Float},      {"-.nan", ScalarKind::Text},
      {"2024-05-01", ScalarKind::Text}, {"1_000", ScalarKind::Text},    {"inf", ScalarKind::Text},
      {"1e400", ScalarKind::Text},    {"-1e400", ScalarKind::Text},     {"+-1.5", ScalarKind::Text},
      {"1e-400", ScalarKind::Float},  {"+1.5", ScalarKind::Float},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(resolve_plain_scalar(text), kind) << text;
  }
}

}  // namespace
}  // namespace pellora::markdown
