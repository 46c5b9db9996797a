/*
 * Compares two ways of reading a listing answer: the direct reader, which may decline, and the
 * strict JSON parser with its decoder. Small builders put together answers as text, so that
 * details such as number forms, escapes and repeated keys reach the reader exactly as written.
 * Each answer goes through one check with the expected verdict, and where the reader accepts, its
 * items must equal the strict ones. Fixed tables cover accepted and declined forms, and generated
 * names widen the accepted side.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "sidecar/json_strict.h"
#include "sidecar/list_reader.h"
#include "sidecar/rc_records.h"

namespace quorvane::sidecar {
namespace {

using nlohmann::json;

// What the strict parser and decoder make of an answer.
Result<std::vector<ListItem>, std::string> strict(std::string_view body) {
  auto j = json_strict::parse(body);
  if (!j) return err(std::move(j).error());
  return resp::list(*j);
}

// The direct reader may pass an answer on, but what it takes must be exactly
// what the strict path gives.
void expect_agrees(std::string_view body, bool taken) {
  std::vector<ListItem> fast;
  // The verdict itself is checked, so a reader that declined everything would fail the first table
  // although it never gave a wrong item.
  const bool read = list_reader::read_listing(body, fast);
  EXPECT_EQ(read, taken) << body;
  if (!read) {
    // A declined answer must leave no partly read items, or a caller falling back to the strict
    // path could mix them in. The strict path is not consulted here, so a case in the declining
    // table may or may not be valid JSON.
    EXPECT_TRUE(fast.empty());
    return;
  }
  auto slow = strict(body);
  ASSERT_TRUE(slow) << slow.error() << "\n" << body;
  EXPECT_EQ(fast, *slow) << body;
}

// The fields of an entry without the braces, so more fields or a repeated key can be added at the
// end.
constexpr const char* kEntry =
    R"("Path":"a/b.txt","Name":"b.txt","Size":6,"ModTime":"2026-01-02T03:04:05.123456789Z","IsDir":false)";

std::string listing(const std::vector<std::string>& entries) {
  std::string out = R"({"list":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  return out + "]}";
}

// The extra text must bring its own leading comma, for example `,"ID":"x1"`.
std::string entry(std::string_view extra) {
  return "{" + std::string(kEntry) + std::string(extra) + "}";
}

// An entry whose "Size" is written as `size`.
std::string sized(std::string_view size) {
  std::string e = entry("");
  // The first "6" in the entry is the Size value, since the digits of ModTime come later. Another
  // "6" in Path or Name would make this replace the wrong character.
  return e.replace(e.find("6"), 1, size);
}

TEST(ListReader, TakesWhatRcloneWritesAndReadsItAsTheStrictDecoder) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The last case marks the upper edge for sizes: eighteen nines are still taken, while the
  // nineteen digits of the other table are not.
  const std::vector<Case> cases = {
      {"empty", R"({"list":[]})"},
      {"rclone's indented form",
       "{\n\t\"list\": [\n\t\t{\n\t\t\t\"Path\": \"d\",\n\t\t\t\"Name\": "
       "\"d\",\n\t\t\t\"Size\": -1,\n\t\t\t\"ModTime\": "
       "\"2026-12-18T10:25:59.2Z\",\n\t\t\t\"IsDir\": true\n\t\t}\n\t]\n}\n"},
      {"hashes and ids",
       listing({entry(R"(,"ID":"x1","Hashes":{"md5":"abc","sha1":"def"})"),
                entry(R"(,"Id":"x2","Hashes":{})"), entry(R"(,"ID":null,"Id":"x3")"),
                entry(R"(,"ID":"x4","Id":7)"), entry(R"(,"MimeType":"text/plain")")})},
      {"unknown scalars",
       listing({entry(R"(,"OrigID":"o","Tier":"hot","IsBucket":false,"N":-1.5e+3,"Z":null)")})},
      {"escapes",
       listing(
           {R"({"Path":"q\"b\\s\/\b\f\n\r\t","Name":"\u00e9\u4e2d\ud83d\ude00\u0000","Size":0,"ModTime":"t","IsDir":false})"})},
      {"raw UTF-8",
       listing({R"({"Path":"é/中/😀","Name":"😀","Size":12345678901,"ModTime":"t","IsDir":false})"})},
      {"sizes", listing({sized("0"), sized("-0"), sized("999999999999999999")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_agrees(c.body, true);
  }
}

TEST(ListReader, PassesOnWhatItCannotTakeForCertain) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Being declined is no verdict on the answer. 1000000000000000000 would fit a signed 64-bit
  // integer, yet nineteen digits are passed on rather than checked for overflow.
  const std::vector<Case> cases = {
      {"not JSON", "nope"},
      {"empty answer", ""},
      {"other top key", R"({"list":[],"more":1})"},
      {"trailing text", R"({"list":[]} x)"},
      {"missing ModTime", listing({R"({"Path":"a","Name":"a","Size":1,"IsDir":false})"})},
      {"empty entry", listing({"{}"})},
      {"null Path", listing({R"({"Path":null,"Name":"a","Size":1,"ModTime":"t","IsDir":false})"})},
      {"fraction size", listing({sized("6.0")})},
      {"exponent size", listing({sized("6e0")})},
      {"leading zero", listing({sized("06")})},
      {"nineteen digits", listing({sized("1000000000000000000")})},
      {"repeated key", listing({entry(R"(,"Size":7)")})},
      {"repeated unknown key", listing({entry(R"(,"X":1,"X":2)")})},
      {"repeated hash", listing({entry(R"(,"Hashes":{"md5":"a","md5":"b"})")})},
      {"escaped key", listing({entry(R"(,"\u0049D":"x")")})},
      {"nested unknown value", listing({entry(R"(,"Metadata":{"a":"b"})")})},
      {"ID not a string", listing({entry(R"(,"ID":5)")})},
      {"Id not a string", listing({entry(R"(,"Id":true)")})},
      {"hash not a string", listing({entry(R"(,"Hashes":{"md5":null})")})},
      {"IsDir not a boolean",
       listing({R"({"Path":"a","Name":"a","Size":1,"ModTime":"t","IsDir":0})"})},
      {"lone low surrogate", listing({entry(R"(,"Tier":"\udc00")")})},
      {"high surrogate alone", listing({entry(R"(,"Tier":"\ud800x")")})},
      {"bad escape", listing({entry(R"(,"Tier":"\x")")})},
      {"raw control character", listing({entry(",\"Tier\":\"a\tb\"")})},
      {"invalid UTF-8", listing({entry(",\"Tier\":\"\xC3\x28\"")})},
      {"unterminated", R"({"list":[{"Path":"a)"},
      {"missing comma", listing({entry("") + entry("")})},
      {"trailing comma", R"({"list":[)" + entry("") + ",]}"},
      {"element not an object", R"({"list":[null]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_agrees(c.body, false);
  }
}

// Names of every kind, written out by a JSON writer as rclone's would be,
// with non-ASCII text both raw and escaped, read back the same both ways.
TEST(ListReader, AgreesWithTheStrictDecoderOnGeneratedNames) {
  // The seed is fixed and the engine's sequence is laid down by the C++ standard, so a failing
  // name comes up again on the next run.
  std::mt19937 rng(20261218);
  // Chosen for the places where writers and readers differ: characters that must be escaped,
  // characters that may be, and text of two, three and four UTF-8 bytes.
  const std::vector<std::string> pieces = {"a",  "Z",    "0",  " ",      "\"", "\\",          "/",
                                           "\n", "\x01", "\t", "\x7f",   "é",  "中",          "😀",
                                           ".",  "~",    "%",  "\u2028", "'",  "\xef\xbf\xbd"};
  json list = json::array();
  for (int i = 0; i < 500; ++i) {
    std::string name;
    const int parts = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; ++k) name += pieces[rng() % pieces.size()];
    json item = {{"Path", "dir/" + name},
                 {"Name", name},
                 {"Size", static_cast<std::int64_t>(rng() % 100000) - 1},
                 {"ModTime", "2026-12-18T10:25:59.225323510Z"},
                 {"IsDir", rng() % 7 == 0}};
    if (rng() % 3 == 0) item["Hashes"] = {{"md5", name}};
    if (rng() % 5 == 0) item["ID"] = name;
    list.push_back(item);
  }
  const json answer = {{"list", list}};
  expect_agrees(answer.dump(), true);
  expect_agrees(answer.dump(1, '\t'), true);
  expect_agrees(answer.dump(-1, ' ', /*ensure_ascii=*/true), true);
}

}  // namespace
}  // namespace quorvane::sidecar
