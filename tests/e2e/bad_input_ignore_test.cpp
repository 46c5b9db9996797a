// Ignore rules as a user might type them, mangled by a seeded generator:
// unbalanced brackets and braces, dangling escapes, brace bombs, star runs,
// invalid UTF-8. A rule either compiles or is refused; the matcher built from
// the whole text answers for any path; the built-in rules still hold.

#include <gtest/gtest.h>

#include <random>

#include "sync_engine/ignore.h"
#include "sync_engine/ignore_glob.h"

namespace quorvane::e2e {
namespace {

using sync_engine::Glob;
using sync_engine::IgnoreMatcher;

// Strings together 1 to 12 pieces drawn at random. None contains a newline, so each result stays
// on one line of the ignore text. Drawing from fragments of glob syntax reaches the parser's odd
// cases far more often than random characters would; "[", "z-a" style ranges and "{a,{b,{c," can
// meet in one rule.
std::string random_rule(std::mt19937& gen) {
  static const std::vector<std::string> pieces = {"*",
                                                  "**",
                                                  "?",
                                                  "[",
                                                  "]",
                                                  "[!",
                                                  "[^]",
                                                  "[z-a]",
                                                  "{",
                                                  "}",
                                                  ",",
                                                  "{a,{b,{c,",
                                                  "\\",
                                                  "/",
                                                  "..",
                                                  "../",
                                                  "/**",
                                                  "a",
                                                  "é",
                                                  "\xff",
                                                  "\xc3",
                                                  "\xed\xa0\x80",
                                                  "-",
                                                  "!",
                                                  " ",
                                                  "\t",
                                                  "#",
                                                  ".git",
                                                  "{,}",
                                                  "[]]",
                                                  "[-]",
                                                  "***/",
                                                  "{a,b}{c,d}{e,f}{g,h}"};
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), count(1, 12);
  std::string out;
  for (std::size_t i = count(gen); i > 0; --i) out += pieces[piece(gen)];
  return out;
}

TEST(BadIgnoreRules, MangledRulesCompileOrAreRefusedAndTheMatcherAlwaysAnswers) {
  std::mt19937 gen(20261217);
  // Covers the empty path, a very long name, bytes that are not UTF-8, and names that contain glob
  // characters themselves.
  const std::vector<std::string> paths = {"a",
                                          "a/b/c.txt",
                                          ".git/config",
                                          "../x",
                                          "é/\xff/z",
                                          std::string(5000, 'a') + "/b",
                                          "",
                                          "{a,b}",
                                          "[x]",
                                          "a/.quorvane-part-1"};
  // Each round tests the same four rules twice: first every glob on its own, then all of them
  // together in one matcher.
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int line = 0; line < 4; ++line) text += random_rule(gen) + "\n";
    SCOPED_TRACE(text);
    for (const auto& rule : sync_engine::pattern_lines(text)) {
      // One rule line can yield several glob texts, and each is compiled separately.
      for (const auto& glob_text : sync_engine::glob_texts_for_pattern(rule)) {
        // A refused glob is skipped without failing the test, since mangled input may be refused.
        // A compiled one must get through every path.
        if (auto glob = Glob::compile(glob_text)) {
          // The result is dropped on purpose: no right answer is known for a random rule, only
          // that the call has to return.
          for (const auto& p : paths) (void)glob->is_match(p);
        }
      }
    }
    // Gets the raw text, including the lines whose globs were refused above, so building must cope
    // with bad rules among good ones.
    const auto matcher = IgnoreMatcher::build(true, text);
    for (const auto& p : paths) (void)matcher.is_ignored(p);
    // The program's own temp names stay ignored whatever the user wrote.
    EXPECT_TRUE(matcher.is_ignored("a/.quorvane-part-1"));
  }
}

TEST(BadIgnoreRules, BraceBombsAreRefusedInsteadOfExpanded) {
  std::string bomb;
  // Forty groups of two alternatives would expand to 2^40 patterns, about 1.1 trillion, so the
  // refusal has to come before any full expansion.
  for (int i = 0; i < 40; ++i) bomb += "{a,b}";
  EXPECT_FALSE(Glob::compile(bomb));
  // The bomb comes first, to show that a refused line does not stop the lines after it from taking
  // effect.
  const auto matcher = IgnoreMatcher::build(true, bomb + "\n*.log");
  EXPECT_TRUE(matcher.is_ignored("x.log"));
  // A refused rule must match nothing; if it fell back to matching everything, x.txt would be
  // ignored as well.
  EXPECT_FALSE(matcher.is_ignored("x.txt"));
}

}  // namespace
}  // namespace quorvane::e2e
