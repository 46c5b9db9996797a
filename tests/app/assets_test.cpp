/*
 * Checks how a request path becomes an embedded, decompressed asset and which content type and
 * policy go with it. The AssetLookup tests pass small hand-built tables to find_asset, so success,
 * fallback and damage can each be provoked. The EmbeddedTable tests run the same lookup on the
 * table compiled into this build and hold for whatever page it contains. ContentType checks the
 * type detection that the built table's recorded types are later compared with.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/content_type.h"

namespace quorvane::app {
namespace {

// "hello, page" compressed by brotli (quality 11); a tiny known stream, so the
// tests below do not depend on what the web build happens to contain.
constexpr unsigned char kHelloPage[] = {0x0b, 0x05, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f,
                                        0x2c, 0x20, 0x70, 0x61, 0x67, 0x65, 0x03};
// The decoded form of kHelloPage, 11 bytes long; that length is the correct uncompressed size in
// the tables below.
constexpr std::string_view kHelloText = "hello, page";
constexpr unsigned char kGarbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22};

// `size` counts the compressed bytes and `uncompressed` the decoded ones, so a test can falsify
// either one alone.
EmbeddedAsset entry(std::string_view path, std::string_view type, const unsigned char* data,
                    std::size_t size, std::size_t uncompressed) {
  return EmbeddedAsset{path, type, data, size, uncompressed};
}

// Paths stand in ascending order, as the built table's test demands of real tables; keep it when
// adding an entry. The table is static, so the returned reference stays valid for the whole run.
const std::vector<EmbeddedAsset>& small_table() {
  static const std::vector<EmbeddedAsset> table = {
      entry("/app.js", "text/javascript", kHelloPage, sizeof kHelloPage, kHelloText.size()),
      entry("/index.html", "text/html", kHelloPage, sizeof kHelloPage, kHelloText.size()),
      entry("/my file.css", "text/css", kHelloPage, sizeof kHelloPage, kHelloText.size()),
  };
  return table;
}

TEST(AssetLookup, AnswersKnownPathsAndFallsBackToTheEntryPage) {
  struct Case {
    std::string_view request;
    std::string_view served;
    bool fallback;
  };
  // "/" and "" name the entry page itself and are no fallback, whereas an unknown path gets the
  // same page with the flag set. Matching is case-sensitive after the query, fragment and percent
  // escapes are dealt with; a malformed escape such as "%zz" ends in the fallback, not in an
  // error.
  const Case cases[] = {
      {"/app.js", "/app.js", false},
      {"app.js", "/app.js", false},
      {"/app.js?v=3#top", "/app.js", false},
      {"/my%20file.css", "/my file.css", false},
      {"/", "/index.html", false},
      {"", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/settings", "/index.html", true},
      {"/assets/missing.js", "/index.html", true},
      {"/APP.JS", "/index.html", true},
      {"/%zz", "/index.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto asset = find_asset(small_table(), c.request);
    ASSERT_TRUE(asset) << asset.error();
    // The three entries decode to the same text, so only the path tells which one was served.
    EXPECT_EQ(asset->path, c.served);
    EXPECT_EQ(asset->fallback, c.fallback);
    EXPECT_EQ(asset->bytes, kHelloText);
  }
}

TEST(AssetLookup, ReportsDamagedEntriesInsteadOfServingThem) {
  struct Case {
    std::string_view name;
    EmbeddedAsset damaged;
  };
  // The last two streams are intact and decode to 11 bytes, but their entries claim 10 and 12: a
  // recorded size that is off by one in either direction counts as damage.
  const Case cases[] = {
      {"not a brotli stream",
       entry("/index.html", "text/html", kGarbage, sizeof kGarbage, kHelloText.size())},
      {"truncated stream",
       entry("/index.html", "text/html", kHelloPage, sizeof kHelloPage - 3, kHelloText.size())},
      {"recorded size too small",
       entry("/index.html", "text/html", kHelloPage, sizeof kHelloPage, kHelloText.size() - 1)},
      {"recorded size too large",
       entry("/index.html", "text/html", kHelloPage, sizeof kHelloPage, kHelloText.size() + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::vector<EmbeddedAsset> table = {c.damaged};
    auto direct = find_asset(table, "/index.html");
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().find("/index.html"), std::string::npos) << direct.error();
    // An unknown path falls back to the damaged entry page, so this lookup has to fail as well.
    EXPECT_FALSE(find_asset(table, "/elsewhere"));
  }
}

TEST(AssetLookup, FailsWithoutAnEntryPageToFallBackTo) {
  const std::vector<EmbeddedAsset> table = {
      entry("/app.js", "text/javascript", kHelloPage, sizeof kHelloPage, kHelloText.size())};
  // A direct hit needs no entry page; only the fallback does.
  EXPECT_TRUE(find_asset(table, "/app.js"));
  auto missing = find_asset(table, "/settings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "embedded assets hold no index.html");
  EXPECT_FALSE(find_asset(std::span<const EmbeddedAsset>{}, "/"));
}

TEST(AssetLookup, OnlyHtmlCarriesThePolicy) {
  auto page = find_asset(small_table(), "/");
  auto script = find_asset(small_table(), "/app.js");
  // Both results are dereferenced below, so a failed lookup must end the test here.
  ASSERT_TRUE(page && script);
  EXPECT_TRUE(wants_content_security_policy(*page));
  EXPECT_FALSE(wants_content_security_policy(*script));
  // A header value: one line, and no inline script or eval allowance.
  EXPECT_EQ(kContentSecurityPolicy.find_first_of("\r\n"), std::string_view::npos);
  // The closing semicolon is part of the match: it proves 'self' is the only script source, since
  // "script-src 'self' 'unsafe-inline';" would not contain this text.
  EXPECT_NE(kContentSecurityPolicy.find("script-src 'self';"), std::string_view::npos);
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe-eval"), std::string_view::npos);
}

TEST(ContentType, FollowsTheNameThenTheContent) {
  struct Case {
    std::string_view name;
    std::string_view head;
    std::string_view type;
  };
  // An empty head leaves only the name to decide, and "/LOGO.PNG" shows that the extension's case
  // is ignored. Heads that begin with or end in NUL bytes are given with an explicit length,
  // because a view made from a bare literal stops at the first NUL.
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/assets/index-4KSaXz3N.js", "", "text/javascript"},
      {"/assets/chunk.mjs", "", "text/javascript"},
      {"/assets/index-heucVBOs.css", "", "text/css"},
      {"/favicon.svg", "", "image/svg+xml"},
      {"/LOGO.PNG", "", "image/png"},
      {"/assets/Inter-Variable.woff2", "", "font/woff2"},
      {"/assets/icons.woff", "", "font/woff"},
      {"/assets/icons.ttf", "", "font/ttf"},
      {"/assets/icons.eot", "", "application/vnd.ms-fontobject"},
      {"/assets/data.json", "", "application/json"},
      {"/favicon.ico", "", "image/x-icon"},
      // Names that tell nothing: the first bytes decide.
      {"/page", "  <!DOCTYPE html><html>", "text/html"},
      {"/logo", "<?xml version=\"1.0\"?>\n<svg xmlns=", "image/svg+xml"},
      {"/image", std::string_view("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"/font", "wOF2\x00\x01", "font/woff2"},
      {"/blob.bin", std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
      {"/.hidden", "plain words", "application/octet-stream"},
      {"/empty", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(content_type_for(c.name, c.head), c.type);
  }
}

// The table this build actually carries: the web build, or the placeholder
// page of a build without the interface.
TEST(EmbeddedTable, IsSortedDecodableAndServesItsEntryPage) {
  const auto table = embedded_assets();
  // Without this, an empty table would pass the sort check and the loop without testing anything.
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  for (const auto& e : table) {
    SCOPED_TRACE(std::string(e.path));
    EXPECT_TRUE(e.path.starts_with('/'));
    EXPECT_EQ(e.path.find('\\'), std::string_view::npos);
    // The overload without a table argument searches the build's own table.
    auto asset = find_asset(e.path);
    ASSERT_TRUE(asset) << asset.error();
    EXPECT_FALSE(asset->fallback);
    EXPECT_EQ(asset->bytes.size(), e.uncompressed_size);
    // The recorded type must equal what detection yields from the path and the decoded bytes, so
    // the two cannot drift apart.
    EXPECT_EQ(asset->content_type, content_type_for(e.path, asset->bytes));
  }

  auto page = find_asset("/no/such/view");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->fallback);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->bytes.find("<div id=\"app\""), std::string::npos);
  EXPECT_NE(page->bytes.find("<title>Quorvane</title>"), std::string::npos);
}

TEST(EmbeddedTable, HoldsEveryFileTheEntryPageLoads) {
  auto page = find_asset("/index.html");
  ASSERT_TRUE(page) << page.error();
  // Captures only values that start with a slash; relative references and those with a scheme are
  // skipped.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  int checked = 0;
  // The iterator points into page->bytes, so `page` has to stay alive and unchanged during the
  // loop.
  for (auto it = std::sregex_iterator(page->bytes.begin(), page->bytes.end(), reference);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    auto asset = find_asset(path);
    ASSERT_TRUE(asset) << asset.error();
    // A missing file would still be answered, with the entry page; only this flag reveals it.
    EXPECT_FALSE(asset->fallback);
    ++checked;
  }
  // Scripts must come from the table, never inline: the policy would block them.
  EXPECT_EQ(page->bytes.find("<script>"), std::string::npos);
  // The count is recorded and not asserted, since a page without such references passes too.
  RecordProperty("references", checked);
}

}  // namespace
}  // namespace quorvane::app
