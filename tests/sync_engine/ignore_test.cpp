#include "sync_engine/ignore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db_pool.h"
#include "support/temp_dir.h"
#include "sync_engine/ignore_glob.h"

namespace quorvane::sync_engine {
namespace {

// Runs `body` on its own thread and fails (instead of hanging the suite) when
// it has not finished within a very generous bound. Not a timing assertion:
// a correct matcher finishes in milliseconds, a backtracking one never.
template <class F>
auto run_with_hang_guard(F body) -> decltype(body()) {
  using R = decltype(body());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(body));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "matching did not finish: the matcher backtracks exponentially";
    return R{};
  }
  return result.get();
}

bool glob_matches(std::string_view glob, std::string_view text) {
  auto g = Glob::compile(glob);
  EXPECT_TRUE(g.has_value()) << "glob did not compile: " << glob;
  return g && g->is_match(text);
}

TEST(GlobDialect, MatchesTheWholeTextWithSeparatorBlindWildcards) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
  } cases[] = {
      // `*`, `?` and classes all cross "/".
      {"*.log", "a/b/c.log", true},
      {"a?b", "a/b", true},
      {"?", "/", true},
      {"[/]", "/", true},
      {"[!a]", "/", true},
      {"[!a]", "a", false},
      {"[^a]", "b", true},
      {"*.py[cod]", "m.pyc", true},
      {"*.py[cod]", "m.pyx", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      // Whole text only, case-sensitive.
      {"foo", "foo/bar", false},
      {"foo", "xfoo", false},
      {"Thumbs.db", "thumbs.db", false},
      {"*", "", true},
      // Braces: alternatives, empty ones dropped, nesting.
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"x{,y}", "xy", true},
      {"x{,y}", "x", false},
      {"{a,{b,c}}d", "cd", true},
      {"{[,]x,y}", ",x", true},
      {"a,b", "a,b", true},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\{a\\}", "{a}", true},
      // Leading "**/": any folder prefix, the empty one included.
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "/foo", true},
      {"**/foo", "afoo", false},
      // Trailing "/**": "/" and everything below, never the folder itself.
      {"foo/**", "foo/x/y", true},
      {"foo/**", "foo/", true},
      {"foo/**", "foo", false},
      {"foo/**", "foox", false},
      // "/**/": one "/" or any run of folders.
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"a/**/**/b", "a/b", true},
      {"**/a/**/b/**", "x/a/y/b/z", true},
      {"**/a/**/b/**", "a/b", false},
      // Anywhere else a double star is a single star.
      {"a**b", "a/x/b", true},
      {"**.txt", "a/b.txt", true},
      {"a/**b", "a/x/yb", true},
      {"**", "any/thing", true},
      {"**", "", true},
      {"**/**", "x/y", true},
      // Characters, not bytes.
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"*\xC3\xA9", "caf\xC3\xA9", true},
      {"?", "\xFF", true},
      {"\xFF", "\xFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.glob, c.text), c.match) << c.glob << " vs " << c.text;
  }
}

TEST(GlobDialect, RejectsMalformedGlobs) {
  std::string many_groups;
  for (int i = 0; i < 11; ++i) many_groups += "{a,b}";  // 2048 expansions
  for (const std::string& glob : {std::string("[abc"), std::string("x[!"), std::string("[]"),
                                  std::string("{a,b"), std::string("a}"), std::string("[z-a]"),
                                  std::string("a\\"), std::string("{a,[b}"), many_groups}) {
    EXPECT_FALSE(Glob::compile(glob).has_value()) << glob;
  }
  EXPECT_TRUE(Glob::compile(many_groups.substr(0, 50)).has_value());  // 1024 is still fine
}

TEST(GlobDialect, PathologicalPatternsFinish) {
  const std::string as(200'000, 'a');
  struct Case {
    std::string glob;
    std::string text;
    bool match;
  } cases[] = {
      {"*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*b", as + "b", true},
      {"*a*a*a*a*a*a*a*a*b*", as, false},
      {"*a*a*a*a*a*a*a*a*b*", as + "bc", true},
      {"**/a/**/a/**/a/**/a/**/b/**",
       [] {
         std::string deep;
         for (int i = 0; i < 20'000; ++i) deep += "a/";
         return deep + "c";
       }(),
       false},
  };
  for (const auto& c : cases) {
    const bool got = run_with_hang_guard([&] { return glob_matches(c.glob, c.text); });
    EXPECT_EQ(got, c.match) << c.glob;
  }
  // The same through the matcher, which also tries the last component.
  const auto matcher = IgnoreMatcher::build(true, "*a*a*a*a*a*a*a*a*b*");
  EXPECT_FALSE(run_with_hang_guard([&] { return matcher.is_ignored(as + "/" + as); }));
}

TEST(PatternText, NormalisesPatternsAndPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"build\\out\\", "build/out"},
      {"/tmp/", "tmp"},
      {"/ a /", " a "},
      {"  x  ", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"a b", "a b"},
      {"///", ""},
      {"", ""},
      {"\\\\srv\\share", "srv/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_pattern(c.in), c.out) << c.in;
}

TEST(PatternText, CutsLinesAndCommasAndDropsComments) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V patterns;
  } cases[] = {
      {"#old,new", V{"new"}},
      {"a #b", V{"a #b"}},
      {"a\r\nb\n\n  c , d\n# x\n", V{"a", "b", "c", "d"}},
      {"/ , \\ ,,", V{}},
      {"build\\out\\\n/tmp/", V{"build/out", "tmp"}},
      {" #x", V{}},
      {"\xE2\x80\x83*.log\xE2\x80\x83", V{"*.log"}},  // em spaces
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_lines(c.text), c.patterns) << c.text;
}

TEST(BuiltInRules, ExpandToExactly262Globs) {
  const auto patterns = pattern_lines(default_ignore_patterns());
  ASSERT_EQ(patterns.size(), 96u);
  EXPECT_EQ(patterns.front(), ".DS_Store");
  EXPECT_EQ(patterns.back(), ".history/**");
  EXPECT_EQ(default_ignore_patterns().back(), '*');  // no line break after the last

  std::size_t total = 0, with_four = 0, with_two = 0;
  for (const auto& p : patterns) {
    const auto globs = glob_texts_for_pattern(p);
    total += globs.size();
    (globs.size() == 4 ? with_four : with_two) += 1;
    for (const auto& g : globs) EXPECT_TRUE(Glob::compile(g).has_value()) << g;
  }
  EXPECT_EQ(total, 262u);
  EXPECT_EQ(with_four, 35u);
  EXPECT_EQ(with_two, 61u);

  const auto matcher = IgnoreMatcher::build(true, default_ignore_patterns());
  ASSERT_TRUE(matcher.glob_set());
  EXPECT_EQ(matcher.glob_set()->glob_count(), 262u);
}

// The set tries only the alternatives that can match a text's last or first
// character: it must decide every text as the globs one by one do.
TEST(BuiltInRules, TheSetDecidesAsItsGlobsOneByOne) {
  std::vector<Glob> globs;
  for (const auto& p : pattern_lines(default_ignore_patterns() + "\n[ab]*\n?x\n*\u00e9\n\u00e9*")) {
    for (const auto& text : glob_texts_for_pattern(p)) {
      if (auto g = Glob::compile(text)) globs.push_back(std::move(*g));
    }
  }
  const GlobSet set(globs);
  const std::string texts[] = {"",
                               "/",
                               "x",
                               "ax",
                               "bx",
                               "cx",
                               ".env",
                               "a/.env.local",
                               "node_modules",
                               "node_modules/a.js",
                               "src/node_modules/x/y",
                               ".DS_Store",
                               "a/b/.DS_Store",
                               "notes.txt~",
                               "m.pyc",
                               "m.pyx",
                               "caf\u00e9",
                               "\u00e9t\u00e9",
                               "\xff\xfe",
                               "build/out.o",
                               "Documents/report.docx",
                               "._x",
                               ".git",
                               ".git/config",
                               "a.swp",
                               "dir/a.swo",
                               "Thumbs.db",
                               "thumbs.db"};
  for (const auto& t : texts) {
    const bool one_by_one =
        std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.is_match(t); });
    EXPECT_EQ(set.is_match(t), one_by_one) << t;
  }
}

TEST(BuiltInRules, GlobTextsOfOnePattern) {
  using V = std::vector<std::string>;
  EXPECT_EQ(glob_texts_for_pattern(".env"), (V{"**/.env", "**/.env/**", ".env", ".env/**"}));
  EXPECT_EQ(glob_texts_for_pattern("bin/**"), (V{"**/bin/**", "bin/**"}));
  EXPECT_EQ(glob_texts_for_pattern("**/x"), (V{"**/**/x/**", "**/x", "**/x/**"}));
  EXPECT_EQ(glob_texts_for_pattern("**/x/**"), (V{"**/x/**"}));
}

TEST(BuiltInRules, DecideTheUsualPaths) {
  const auto m = IgnoreMatcher::build(true, default_ignore_patterns());
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"node_modules/a.js", true},
      {"src/node_modules/x/y", true},
      {"node_modules", false},
      {"src/node_modules", false},
      {".DS_Store", true},
      {"a/b/.DS_Store", true},
      {"a/.DS_Store/x", true},
      {"a/b/c.log", true},
      {"m.pyc", true},
      {"m.pyx", false},
      {"Thumbs.db", true},
      {"thumbs.db", false},
      {".git/config", true},
      {"a\\.git\\config", true},
      {"/.git/config/", true},
      {".vscode/.history/x", true},
      {"a/.vscode/.history/x", true},
      {".vscode/settings.json", false},
      {".env", true},
      {"a/.env.local", true},
      {"my.env", false},
      {"notes.txt~", true},
      {"buildings/plan.pdf", false},
      {"build/out.o", true},
      {"src/main.cpp", false},
      {"Documents/report.docx", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.is_ignored(c.path), c.ignored) << c.path;
}

TEST(IgnoreMatcherBuild, RulesOffOrOnlyCommentsIgnoreNothing) {
  for (const auto& m :
       {IgnoreMatcher(), IgnoreMatcher::build(false, default_ignore_patterns()),
        IgnoreMatcher::build(true, "# only a comment"), IgnoreMatcher::build(true, " \n , \n")}) {
    EXPECT_FALSE(m.enabled());
    EXPECT_FALSE(m.glob_set());
    for (const char* path : {".git/config", "a.log", "node_modules/x", "x"}) {
      EXPECT_FALSE(m.is_ignored(path)) << path;
    }
  }
}

TEST(IgnoreMatcherBuild, AnInvalidPatternDropsOnlyItsOwnGlobs) {
  const auto m = IgnoreMatcher::build(true, "[abc\n*.bak");
  ASSERT_TRUE(m.glob_set());
  EXPECT_EQ(m.glob_set()->glob_count(), 4u);  // the four globs of "*.bak"
  EXPECT_TRUE(m.is_ignored("x.bak"));
  EXPECT_TRUE(m.is_ignored("d/x.bak"));
  EXPECT_FALSE(m.is_ignored("[abc"));

  const auto none = IgnoreMatcher::build(true, "[abc");
  EXPECT_TRUE(none.enabled());  // a set was built, it just holds no globs
  EXPECT_FALSE(none.is_ignored("[abc"));
  EXPECT_FALSE(none.is_ignored("a"));
}

TEST(IgnoreMatcherBuild, SameNormalisedRulesShareOneCompiledSet) {
  const auto a = IgnoreMatcher::build(true, "*.zq1\nfolder-zq1/**\n");
  const auto b = IgnoreMatcher::build(true, "# comment\n  /*.zq1/ , \r\n\n\\folder-zq1\\**  ");
  const auto c = IgnoreMatcher::build(true, "folder-zq1/**\n*.zq1");  // other order
  ASSERT_TRUE(a.glob_set());
  EXPECT_EQ(a.glob_set().get(), b.glob_set().get());
  EXPECT_NE(a.glob_set().get(), c.glob_set().get());
  EXPECT_TRUE(b.is_ignored("x/y.zq1"));
  EXPECT_TRUE(c.is_ignored("folder-zq1/a"));
}

TEST(IgnoreMatcherBuild, ConcurrentBuildersAgree) {
  constexpr int kThreads = 8;
  std::vector<std::future<std::vector<bool>>> answers;
  for (int i = 0; i < kThreads; ++i) {
    answers.push_back(std::async(std::launch::async, [] {
      const auto m = IgnoreMatcher::build(true, "*.zq2\ncache-zq2/**");
      return std::vector<bool>{m.is_ignored("a/b.zq2"), m.is_ignored("cache-zq2/x"),
                               m.is_ignored("cache-zq2"), m.is_ignored("b.zq3")};
    }));
  }
  for (auto& f : answers) EXPECT_EQ(f.get(), (std::vector<bool>{true, true, false, false}));
}

TEST(AlwaysIgnored, ArchiveVersionsAndDownloadTempsWhateverTheRules) {
  const IgnoreMatcher matchers[] = {
      IgnoreMatcher(),
      IgnoreMatcher::build(false, default_ignore_patterns()),
      IgnoreMatcher::build(true, "# nothing"),
      IgnoreMatcher::build(true, "*.log"),
      IgnoreMatcher::build(true, default_ignore_patterns()),
  };
  struct Case {
    std::string path;
    bool ignored;
  } cases[] = {
      {".quorvane-trash", true},
      {".quorvane-trash/2024-05-01/report.docx", true},
      {".quorvane-trash\\2024-05-01\\report.docx", true},
      {"home/me/.quorvane-trash/x", true},
      {".quorvane-versions/pair/a.txt.20240501120000", true},
      {std::string(kDownloadTempPrefix) + "a1b2-report.docx", true},
      {"docs/" + std::string(kDownloadTempPrefix) + "x", true},
      {".quorvane-trashcan/x", false},
      {"quorvane-part-x", false},
      {"docs/report.docx", false},
      {"", false},
  };
  for (const auto& m : matchers) {
    for (const auto& c : cases) EXPECT_EQ(m.is_ignored(c.path), c.ignored) << c.path;
  }
  EXPECT_TRUE(is_always_ignored(".quorvane-versions"));
  EXPECT_FALSE(is_always_ignored(".git"));
}

TEST(LoadIgnoreSettings, ReadsFlagAndPatternsFromTheStateStore) {
  test::TempDir dir("qv-ignore-db");
  auto created = db::DbPool::create(dir.path());
  ASSERT_TRUE(created) << created.error().to_string();
  const auto& store = *created.value();

  using Stored = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Stored stored;
    bool git_ignored;  // ".git/config": built-in rules
    bool zz_ignored;   // "a.zz": the custom rule "*.zz"
  } cases[] = {
      {"nothing stored", {}, true, false},
      {"flag empty text", {{"syncIgnoreEnabled", ""}}, false, false},
      {"flag TRUE with blanks", {{"syncIgnoreEnabled", "  TRUE \n"}}, true, false},
      {"flag True", {{"syncIgnoreEnabled", "True"}}, true, false},
      {"flag 1", {{"syncIgnoreEnabled", "1"}}, false, false},
      {"flag yes", {{"syncIgnoreEnabled", "yes"}}, false, false},
      {"patterns empty", {{"syncIgnorePatterns", ""}}, true, false},
      {"patterns blank lines", {{"syncIgnorePatterns", " \n\t\r\n "}}, true, false},
      {"patterns comment only", {{"syncIgnorePatterns", "# old"}}, false, false},
      {"custom patterns", {{"syncIgnorePatterns", "*.zz"}}, false, true},
      {"custom patterns off",
       {{"syncIgnorePatterns", "*.zz"}, {"syncIgnoreEnabled", "false"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.reset_settings());
    for (const auto& [key, value] : c.stored) ASSERT_TRUE(store.set_setting(key, value));
    const auto m = load_ignore_settings(store);
    EXPECT_EQ(m.is_ignored(".git/config"), c.git_ignored) << c.name;
    EXPECT_EQ(m.is_ignored("a.zz"), c.zz_ignored) << c.name;
  }
}

TEST(LoadIgnoreSettings, UnreadableKeysCountAsMissing) {
  const SettingReader failing = [](std::string_view) { return std::nullopt; };
  const auto m = load_ignore_settings(failing);
  EXPECT_TRUE(m.enabled());
  EXPECT_TRUE(m.is_ignored("node_modules/x"));
}

}  // namespace
}  // namespace quorvane::sync_engine
