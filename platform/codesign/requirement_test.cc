/*
 * Exercises Requirement::parse and holds_for through two table-driven tests. The first parses
 * texts that must be accepted and compares holds_for with the expected result for a given set of
 * signer facts. Its cases cover each factor form, and-or precedence and nesting. The second
 * expects parse to refuse each of a list of malformed texts, including the nesting and size limits
 * taken from Requirement's own constants.
 */
#include "platform/codesign/requirement.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::platform::codesign {
namespace {

// Each of the two other fact sets differs from kTrusted in one field: kUntrusted lacks the trusted
// anchor, and kNoTeam has an empty team. This lets each case show which factor decides the result.
const SignerFacts kTrusted{"com.example.app", "K9TQWX2RZL", true};
const SignerFacts kUntrusted{"com.example.app", "K9TQWX2RZL", false};
const SignerFacts kNoTeam{"com.example.app", "", true};

TEST(RequirementTest, EvaluatesEveryFormAndCombination) {
  struct Case {
    const char* text;
    SignerFacts facts;
    bool holds;
  };
  // Identifier factors compare whole strings, so both a longer identifier and a prefix of the
  // signer's identifier fail.
  const Case cases[] = {
      {"anchor apple generic", kTrusted, true},
      {"anchor apple generic", kUntrusted, false},
      {"identifier \"com.example.app\"", kUntrusted, true},
      {"identifier \"com.example.app.dev\"", kTrusted, false},
      {"identifier \"com.example\"", kTrusted, false},
      {"certificate leaf[subject.OU] = \"K9TQWX2RZL\"", kTrusted, true},
      {"certificate leaf[subject.OU] = \"K9TQWX2RZM\"", kTrusted, false},
      {"certificate leaf[subject.OU] = \"\"", kNoTeam, false},
      {"certificate leaf [ subject.OU ]=\"K9TQWX2RZL\"", kTrusted, true},
      {"anchor apple generic and identifier \"com.example.app\"", kTrusted, true},
      {"anchor apple generic and identifier \"com.example.app\"", kUntrusted, false},
      {"identifier \"x\" or identifier \"com.example.app\"", kUntrusted, true},
      {"identifier \"x\" or identifier \"y\"", kTrusted, false},
      // "and" binds tighter than "or": this is app-or-(x-and-anchor), true without a trusted anchor.
      {"identifier \"com.example.app\" or identifier \"x\" and anchor apple generic", kUntrusted, true},
      {"(identifier \"com.example.app\" or identifier \"x\") and anchor apple generic", kUntrusted, false},
      {"((identifier \"com.example.app\"))", kUntrusted, true},
      {"anchor apple generic and certificate leaf[subject.OU] = \"K9TQWX2RZL\"", kTrusted, true},
      {"anchor apple generic and certificate leaf[subject.OU] = \"K9TQWX2RZL\"", kNoTeam, false},
      {"(identifier \"com.example.app\" or identifier \"com.example.app.dev\") and anchor apple generic and "
       "certificate leaf[subject.OU] = \"K9TQWX2RZL\"",
       kTrusted, true},
      {"(identifier \"com.example.app\" or identifier \"com.example.app.dev\") and anchor apple generic and "
       "certificate leaf[subject.OU] = \"K9TQWX2RZL\"",
       kUntrusted, false},
      {"(identifier \"com.example.app\" or identifier \"com.example.app.dev\") and anchor apple generic and "
       "certificate leaf[subject.OU] = \"K9TQWX2RZL\"",
       SignerFacts{"com.example.app.dev", "K9TQWX2RZL", true}, true},
      {"(identifier \"com.example.app\" or identifier \"com.example.app.dev\") and anchor apple generic and "
       "certificate leaf[subject.OU] = \"K9TQWX2RZL\"",
       SignerFacts{"com.example.other", "K9TQWX2RZL", true}, false},
  };
  for (const Case& c : cases) {
    auto requirement = Requirement::parse(c.text);
    // ASSERT stops the test at the first text that fails to parse, because holds_for would
    // otherwise be called on an empty optional.
    ASSERT_TRUE(requirement.has_value()) << c.text;
    EXPECT_EQ(requirement->holds_for(c.facts), c.holds) << c.text << " for " << c.facts.identifier << "/"
                                                        << c.facts.team_identifier << "/" << c.facts.anchor_trusted;
  }
}

TEST(RequirementTest, RefusesMalformedTexts) {
  // These two texts straddle the depth limit: MAX_DEPTH nested parentheses must parse, and one
  // more must not.
  const std::string too_deep = std::string(Requirement::MAX_DEPTH + 1, '(') + "anchor apple generic" +
                               std::string(Requirement::MAX_DEPTH + 1, ')');
  const std::string deepest = std::string(Requirement::MAX_DEPTH, '(') + "anchor apple generic" +
                              std::string(Requirement::MAX_DEPTH, ')');
  EXPECT_TRUE(Requirement::parse(deepest).has_value());
  // The texts fail at different stages. "&&" and the embedded NUL fail in the tokenizer, "xor" and
  // the stray ")" fail because tokens remain, "Anchor" fails because words are case-sensitive, and
  // the last text fails only through the byte cap.
  const std::string bad[] = {
      "",
      "   ",
      "anchor apple",
      "anchor apple generic generic",
      "Anchor apple generic",
      "identifier com.example.app",
      "identifier \"com.example.app",
      "identifier \"a\" and",
      "and identifier \"a\"",
      "identifier \"a\" or or identifier \"b\"",
      "identifier \"a\" xor identifier \"b\"",
      "identifier \"a\" && identifier \"b\"",
      "(identifier \"a\"",
      "identifier \"a\")",
      "()",
      "certificate leaf[subject.CN] = \"x\"",
      "certificate leaf[subject.OU] \"x\"",
      "certificate leaf subject.OU = \"x\"",
      std::string("identifier \"a\0b\"", 16),
      too_deep,
      std::string(Requirement::MAX_TEXT_BYTES + 1, ' ') + "anchor apple generic",
  };
  // Only the refusal is checked, not the stage that refused the text; the text is printed when an
  // entry unexpectedly parses.
  for (const std::string& text : bad) EXPECT_FALSE(Requirement::parse(text).has_value()) << text;
}

}  // namespace
}  // namespace pellora::platform::codesign
