// Code requirements: the small requirement language the programs write, parsed into a tree and evaluated
// against what a verified signature says about its signer.
//
//   requirement := term ("or" term)*
//   term        := factor ("and" factor)*
//   factor      := "(" requirement ")"
//                | "anchor" "apple" "generic"
//                | "identifier" STRING
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//
// STRING is a double-quoted text without escapes. Words are case-sensitive; "and" binds tighter than "or".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform::codesign {

// What a valid signature establishes about the code.
struct SignerFacts {
  std::string identifier;
  std::string team_identifier;
  bool anchor_trusted = false;  // the signer's key is one of the build's trusted anchors
};

class Requirement {
 public:
  // nullopt when the text is not a requirement of the forms above (or is longer than MAX_TEXT_BYTES).
  static std::optional<Requirement> parse(std::string_view text);
  bool holds_for(const SignerFacts& facts) const;

  static constexpr size_t MAX_TEXT_BYTES = 4096;
  // Bounds the nesting of parentheses, so a hostile text cannot exhaust the stack.
  static constexpr int MAX_DEPTH = 32;

  struct Node {
    enum class Kind { kAnd, kOr, kAnchorAppleGeneric, kIdentifier, kLeafOrganizationalUnit } kind;
    std::string value;                         // for kIdentifier and kLeafOrganizationalUnit
    std::vector<std::shared_ptr<const Node>> children;  // for kAnd and kOr
  };

 private:
  explicit Requirement(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace pellora::platform::codesign
