/*
 * Checks the pure text and JSON layer beneath the client, without any server: strict parsing,
 * decoding of worker answers into records, writing list items, hiding secrets in log text, and
 * HTTP text handling. Most decoding tests send literal text through the strict parser first and
 * then through a decoder, so a bad answer may be refused at either stage, and the tests pin down
 * which error text comes out. The streaming tests use the plain nlohmann parser as the reference
 * for what the strict one must build. Much of the rest fixes the line between absent, null and
 * wrongly typed fields, which differs from field to field.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sidecar/http_text.h"
#include "sidecar/json_strict.h"
#include "sidecar/rc_client.h"
#include "sidecar/rc_records.h"

namespace quorvane::sidecar {
namespace {

using nlohmann::json;

// Goes through the strict parser so that decoders see what it builds. If the text itself is bad,
// the failure is recorded and a null value returned, so the calling test carries on without
// dereferencing an error.
json parsed(std::string_view text) {
  auto j = json_strict::parse(text);
  EXPECT_TRUE(j) << j.error();
  return j ? *j : json();
}

// Left without its closing brace on purpose: each test appends further fields and the brace, or
// just the brace.
constexpr const char* kItem =
    R"({"Path":"a/b.txt","Name":"b.txt","Size":6,"MimeType":"text/plain","ModTime":"2026-01-02T03:04:05.123456789Z","IsDir":false)";

TEST(ListItemDecoding, AcceptsRcloneShapes) {
  // The tail adds a key the decoder does not know, Extra, which must be ignored so that new fields
  // in an answer do not break listings.
  auto full = decode_list_item(
      parsed(std::string(kItem) + R"(,"ID":"x1","Hashes":{"md5":"abc"},"Extra":[1]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->path, "a/b.txt");
  EXPECT_EQ(full->id, "x1");
  EXPECT_EQ(full->size, 6);
  // The time stays text, which keeps all nine fractional digits.
  EXPECT_EQ(full->mod_time, "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(full->hashes.at("md5"), "abc");

  // Both spellings, ID and Id, fill the same member.
  auto lower_id = decode_list_item(parsed(std::string(kItem) + R"(,"Id":"x2"})"));
  ASSERT_TRUE(lower_id);
  EXPECT_EQ(lower_id->id, "x2");

  // ID and Hashes may be missing, giving an empty optional and an empty map. A Hashes that is
  // present but null is refused, as the next test shows.
  auto bare = decode_list_item(parsed(std::string(kItem) + "}"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->id.has_value());
  EXPECT_TRUE(bare->hashes.empty());

  // Folders and unknown sizes are -1.
  auto folder = decode_list_item(parsed(
      R"({"Path":"d","Name":"d","Size":-1,"MimeType":"inode/directory","ModTime":"t","IsDir":true})"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->size, -1);
}

TEST(ListItemDecoding, RefusesMalformedEntries) {
  struct Case {
    const char* tail;
    const char* expected;  // part of the error text
  } cases[] = {
      {R"(,"Hashes":null})", "Hashes"},
      {R"(,"Hashes":{"md5":5}})", "Hashes.md5"},
      {R"(,"ID":7})", "ID"},
      {R"(,"Size":1})", "duplicate field `Size`"},
  };
  for (const auto& c : cases) {
    auto j = json_strict::parse(std::string(kItem) + c.tail);
    // The duplicate Size never reaches the decoder: kItem already holds "Size":6, so the parser
    // refuses the second one and the case ends here. The other tails are valid JSON and must fail
    // in decode_list_item, whose message also names the record type.
    if (!j) {
      EXPECT_NE(j.error().find(c.expected), std::string::npos) << j.error();
      continue;
    }
    auto r = decode_list_item(*j);
    ASSERT_FALSE(r) << c.tail;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("ListItem"), std::string::npos) << r.error();
  }
  // A size with a fraction is refused, not rounded.
  auto fraction = decode_list_item(
      parsed(R"({"Path":"p","Name":"n","Size":1.5,"MimeType":"m","ModTime":"t","IsDir":false})"));
  ASSERT_FALSE(fraction);
  EXPECT_NE(fraction.error().find("Size"), std::string::npos);
  // Listings leave MIME types out; when one is there it must still be text.
  auto no_mime =
      decode_list_item(parsed(R"({"Path":"p","Name":"n","Size":1,"ModTime":"t","IsDir":false})"));
  ASSERT_TRUE(no_mime) << no_mime.error();
  EXPECT_EQ(no_mime->mime_type, "");
  auto bad_mime = decode_list_item(
      parsed(R"({"Path":"p","Name":"n","Size":1,"MimeType":5,"ModTime":"t","IsDir":false})"));
  ASSERT_FALSE(bad_mime);
  EXPECT_NE(bad_mime.error().find("MimeType"), std::string::npos);
}

TEST(ListItemWriting, FixedKeyOrderIdAlwaysPresent) {
  // Positional initialisation: path, name, id, size, MIME type, time, folder flag, hashes. A field
  // inserted in the middle of the struct shifts these values.
  ListItem item{"p/q", "q", std::nullopt, -1, "inode/directory", "t", true, {}};
  // The ordered type keeps keys in the order they are written; the plain json type would sort them
  // and hide a change of order.
  nlohmann::ordered_json j = item;
  EXPECT_EQ(
      j.dump(),
      R"({"Path":"p/q","Name":"q","ID":null,"Size":-1,"MimeType":"inode/directory","ModTime":"t","IsDir":true,"Hashes":{}})");
  item.id = "abc";
  item.hashes["sha1"] = "ff";
  // j is a separate document, so the item has to be converted again after it changes.
  j = item;
  EXPECT_EQ(j["ID"], "abc");
  EXPECT_EQ(j["Hashes"]["sha1"], "ff");
}

TEST(RespDecoding, OneKeyAnswers) {
  // For item, null and a missing key both mean that nothing was found. The table below shows the
  // opposite rule for list, where both are errors.
  auto no_item = resp::item(parsed(R"({"item":null})"));
  ASSERT_TRUE(no_item);
  EXPECT_FALSE(no_item->has_value());
  auto absent = resp::item(parsed(R"({})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto item_with_bad_mime = resp::item(parsed(
      R"({"item":{"Path":"p","Name":"n","Size":1,"MimeType":[],"ModTime":"t","IsDir":false}})"));
  ASSERT_FALSE(item_with_bad_mime);
  // The error path starts at the answer, not at the record: item.MimeType.
  EXPECT_NE(item_with_bad_mime.error().find("item.MimeType"), std::string::npos);

  // The resp functions return different types, so each row wraps its own in a predicate that is
  // true when the body is refused.
  struct Bad {
    const char* body;
    std::function<bool(const json&)> fails;
  } bad[] = {
      {R"({"list":null})", [](const json& j) { return !resp::list(j); }},
      {R"({})", [](const json& j) { return !resp::list(j); }},
      {R"({"remotes":null})", [](const json& j) { return !resp::remotes(j); }},
      {R"({"remotes":["a",1]})", [](const json& j) { return !resp::remotes(j); }},
      {R"({"hash":null})", [](const json& j) { return !resp::hash(j); }},
      {R"({"jobid":-3})", [](const json& j) { return !resp::jobid(j); }},
      {R"({"jobid":2.5})", [](const json& j) { return !resp::jobid(j); }},
      {R"({"jobid":"7"})", [](const json& j) { return !resp::jobid(j); }},
      {R"({"Hashes":null})", [](const json& j) { return !resp::fsinfo_hashes(j); }},
      {R"([1])", [](const json& j) { return !resp::jobid(j); }},
  };
  for (const auto& b : bad) EXPECT_TRUE(b.fails(parsed(b.body))) << b.body;

  // A missing Hashes key means a remote without hashes and gives an empty list, while the table
  // above has null refused.
  auto hashes = resp::fsinfo_hashes(parsed(R"({"Features":{},"Name":"x"})"));
  ASSERT_TRUE(hashes);
  EXPECT_TRUE(hashes->empty());
  // The largest unsigned 64-bit value must come through exactly; passing through a signed integer
  // or a double would change it.
  auto jobid = resp::jobid(parsed(R"({"jobid":18446744073709551615})"));
  ASSERT_TRUE(jobid);
  EXPECT_EQ(*jobid, 18446744073709551615ULL);
}

TEST(StatsDecoding, TransfersAndUnknownSizes) {
  // A missing transferring key and a null one both leave the optional empty, so an idle worker is
  // not mistaken for a malformed answer.
  auto idle = decode_rc_stats(parsed(R"({"speed":0,"bytes":0,"errors":0,"transfers":0})"));
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(idle->transferring.has_value());
  auto null_list = decode_rc_stats(
      parsed(R"({"speed":1.5,"bytes":1,"errors":0,"transfers":2,"transferring":null})"));
  ASSERT_TRUE(null_list);
  EXPECT_FALSE(null_list->transferring.has_value());

  // rclone reports -1 for a stream of unknown size; that must not lose the record.
  auto busy = decode_rc_stats(parsed(
      R"({"speed":10.5,"bytes":100,"errors":1,"transfers":3,"eta":null,"transferring":[{"name":"f","size":-1,"bytes":50,"speed":2,"percentage":0,"group":"g"}]})"));
  ASSERT_TRUE(busy) << busy.error();
  ASSERT_EQ(busy->transferring->size(), 1u);
  EXPECT_EQ(busy->transferring->at(0).size, -1);
  EXPECT_EQ(busy->speed, 10.5);

  // Percentage must be a whole number that fits in 8 bits, so 2.5 and 256 both fail. Unlike size,
  // bytes has no -1 form, and speed may not be missing.
  struct Case {
    const char* transfer;
    const char* expected;
  } cases[] = {
      {R"({"name":"f","size":1,"bytes":1,"speed":1,"percentage":2.5})", "percentage"},
      {R"({"name":"f","size":1,"bytes":1,"speed":1,"percentage":256})", "expected u8"},
      {R"({"name":"f","size":1,"bytes":-1,"speed":1,"percentage":1})", "bytes"},
      {R"({"name":"f","size":1,"bytes":1,"percentage":1})", "missing field `speed`"},
  };
  // Each bad transfer is put alone into an otherwise valid record. One bad entry fails the whole
  // record, and the message gives its position, transferring[0].
  for (const auto& c : cases) {
    auto r = decode_rc_stats(
        parsed(std::string(R"({"speed":0,"bytes":0,"errors":0,"transfers":0,"transferring":[)") +
               c.transfer + "]}"));
    ASSERT_FALSE(r) << c.transfer;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("transferring[0]"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(decode_rc_stats(parsed(R"({"speed":0,"bytes":-1,"errors":0,"transfers":0})")));
}

TEST(JobInfoDecoding, ErrorTextOptionalButNotNull) {
  // A missing error text becomes an empty string, and output is ignored. The two refusals below
  // are an error that is null and a missing duration.
  auto ok = decode_job_info(
      parsed(R"({"id":4,"finished":true,"success":true,"duration":0.5,"output":{}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->error, "");
  EXPECT_EQ(ok->id, 4u);
  EXPECT_FALSE(decode_job_info(
      parsed(R"({"id":4,"finished":true,"success":true,"duration":1,"error":null})")));
  EXPECT_FALSE(decode_job_info(parsed(R"({"id":4,"finished":true,"success":true})")));
}

TEST(StrictParse, TrailingTextAndDuplicatesRefused) {
  EXPECT_TRUE(json_strict::parse(" {\"a\":1} \n"));
  EXPECT_FALSE(json_strict::parse("{\"a\":1} x"));
  EXPECT_FALSE(json_strict::parse(""));
  // The plain nlohmann parser would keep the last b without a word. The strict one refuses
  // repeated keys at any depth, here one level down.
  auto dup = json_strict::parse(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `b`"), std::string::npos);
  // The same key in sibling objects is fine.
  EXPECT_TRUE(json_strict::parse(R"([{"b":1},{"b":2}])"));
}

TEST(StrictParse, BuildsTheSameDocumentAsThePlainParser) {
  // Containers nested in arrays that keep growing after them, every kind of
  // value, an escaped key and an empty object and array.
  const std::string text =
      R"({"list":[{"Path":"a/b","Size":-1,"IsDir":true,"Hashes":{"md5":"x"}},)"
      R"({"Path":"c","Size":18446744073709551615,"T":1.5,"N":null,"IsDir":false},)"
      R"([[],{},[1,[2,[3]]]],"t\u00e9xt"],"k\"ey":{"z":{"y":{}}},"e":[]})";
  auto strict = json_strict::parse(text);
  ASSERT_TRUE(strict) << strict.error();
  // Equality alone is not enough: nlohmann treats 1 and 1.0 as equal. Comparing the dumped text as
  // well catches a number stored as the wrong kind.
  EXPECT_EQ(*strict, json::parse(text));
  EXPECT_EQ(strict->dump(), json::parse(text).dump());
  EXPECT_EQ(*json_strict::parse("42"), json(42));
  // Input that ends inside open containers is an error, not a partial document.
  EXPECT_FALSE(json_strict::parse(R"({"a":[1,2)"));
}

TEST(StrictParse, StreamedArrayElementsArriveOneByOneAndAreNotKept) {
  struct Case {
    const char* name;
    std::string text;
    // Keys from the root down to the one array to be streamed: {"output", "list"} means
    // output.list and no other list.
    std::vector<std::string_view> path;
    std::vector<json> streamed;  // what the sink receives, in order
    json left;                   // the document returned
  };
  const Case cases[] = {
      {"job answer",
       R"({"id":3,"output":{"list":[{"Path":"a","H":{"x":[1,{"y":2}]}},{"Path":"b"}]},"z":[4]})",
       {"output", "list"},
       {json::parse(R"({"Path":"a","H":{"x":[1,{"y":2}]}})"), json::parse(R"({"Path":"b"})")},
       json::parse(R"({"id":3,"output":{"list":[]},"z":[4]})")},
      {"scalars and nested arrays",
       R"({"list":[1,"two",null,[3,[4]],{}]})",
       {"list"},
       {json(1), json("two"), json(nullptr), json::parse("[3,[4]]"), json::object()},
       json::parse(R"({"list":[]})")},
      // Arrays of the same name elsewhere are kept whole.
      {"other places untouched",
       R"({"a":{"list":[1]},"list2":[2],"output":[{"list":[3]}]})",
       {"output", "list"},
       {},
       json::parse(R"({"a":{"list":[1]},"list2":[2],"output":[{"list":[3]}]})")},
      {"not an array", R"({"list":{"0":1}})", {"list"}, {}, json::parse(R"({"list":{"0":1}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> got;
    std::vector<std::size_t> indexes;
    // The sink gets each element by mutable reference, so it can move it out instead of copying;
    // the parser leaves the array itself empty in the returned document.
    auto left = json_strict::parse_streamed(c.text, c.path, [&](json& element, std::size_t i) {
      got.push_back(std::move(element));
      indexes.push_back(i);
    });
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, c.left);
    EXPECT_EQ(got, c.streamed);
    // Indexes count from zero in arrival order, which lets a sink name the position of a bad
    // entry.
    for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], i);
    // Together they are the document the plain parse builds.
    json whole = *left;
    // The walk below is only valid when something was streamed. In the "other places untouched"
    // case output is an array, and indexing an array with a string key would throw.
    if (!c.streamed.empty()) {
      json* array = &whole;
      // For the job answer this steps from the root to output and then to its empty list, where
      // the two received elements are put back before the comparison.
      for (auto key : c.path) array = &(*array)[std::string(key)];
      for (const auto& e : got) array->push_back(e);
    }
    EXPECT_EQ(whole, json::parse(c.text));
  }

  // The strict checks hold inside streamed elements and after them.
  const std::vector<std::string_view> list{"list"};
  const auto ignore = [](json&, std::size_t) {};
  auto dup = json_strict::parse_streamed(R"({"list":[{"a":1},{"b":1,"b":2}]})", list, ignore);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `b`"), std::string::npos);
  // The first list was already handed to the sink, yet its key still counts as seen, so the second
  // one is a duplicate. Elements may thus have been delivered before a parse fails; a caller must
  // discard them on error.
  EXPECT_FALSE(json_strict::parse_streamed(R"({"list":[1],"list":[2]})", list, ignore));
  EXPECT_FALSE(json_strict::parse_streamed(R"({"list":[1,2})", list, ignore));
  EXPECT_FALSE(json_strict::parse_streamed(R"({"list":[]} x)", list, ignore));
}

// Key matching ignores case and finds the word inside a longer key, as in my_secret_x, and the
// value's type does not matter: numbers, null, false and arrays are replaced too. Endpoints under
// config/ lose their parameters as a whole, even an empty object, because there a secret may sit
// under a harmless key. A value that is not an object is printed as it is.
TEST(Redaction, ParametersShownInLogLines) {
  struct Case {
    const char* endpoint;
    json params;
    const char* logged;
  } cases[] = {
      {"operations/list", json{{"fs", "a:"}, {"Password", "p"}},
       R"({"Password":"<redacted>","fs":"a:"})"},
      {"operations/list", json{{"opt", {{"password", "p"}}}}, R"({"opt":{"password":"p"}})"},
      {"core/stats", json{{"apiKey", 5}}, R"({"apiKey":"<redacted>"})"},
      {"operations/copyfile", json{{"srcFs", "a"}, {"dstFs", "b"}, {"_async", true}},
       R"({"_async":true,"dstFs":"b","srcFs":"a"})"},
      {"config/create", json{{"name", "x"}}, "<redacted: config parameters>"},
      {"config/listremotes", json::object(), "<redacted: config parameters>"},
      {"core/bwlimit", json("plain"), R"("plain")"},
      {"x",
       json{{"Auth_Header", json::array()},
            {"TOKEN", nullptr},
            {"my_secret_x", 1},
            {"credentials", false},
            {"keep", 1}},
       R"({"Auth_Header":"<redacted>","TOKEN":"<redacted>","credentials":"<redacted>","keep":1,"my_secret_x":"<redacted>"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rc_client::redact_params(c.endpoint, c.params), c.logged) << c.endpoint;
  }
}

TEST(Redaction, EchoedInputRemovedFromErrorBodies) {
  const std::string body =
      "{\n\t\"error\": \"couldn't find backend\",\n\t\"input\": {\"parameters\": {\"pass\": "
      "\"hunter2\"}},\n\t\"path\": \"config/create\",\n\t\"status\": 500\n}\n";
  // The body is parsed, the input member dropped and the rest written out again, which is why tabs
  // and line breaks vanish. Text that is not JSON passes through unchanged.
  EXPECT_EQ(rc_client::strip_echoed_input(body),
            R"({"error":"couldn't find backend","path":"config/create","status":500})");
  EXPECT_EQ(rc_client::strip_echoed_input("not json input"), "not json input");
  EXPECT_EQ(rc_client::strip_echoed_input(R"({"error":"x"})"), R"({"error":"x"})");
}

TEST(HttpText, StatusLinesAndUtf8Handling) {
  EXPECT_EQ(http_text::status_text(200), "200 OK");
  EXPECT_EQ(http_text::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_text::status_text(404), "404 Not Found");
  EXPECT_EQ(http_text::status_text(599), "599 <unknown status code>");

  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, \xffb would be read as one escape.
  EXPECT_EQ(http_text::utf8_lossy("a\xff"
                                  "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(http_text::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  // The three bytes of the encoded surrogate become a single replacement character, not three.
  EXPECT_EQ(http_text::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD");  // a surrogate
  // The byte E9 is é in ISO-8859-1 but an unfinished sequence in UTF-8. The declared charset
  // decides; without one the body is read as UTF-8.
  EXPECT_EQ(http_text::decode_body("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(http_text::decode_body("caf\xE9", "application/json"), "caf\xEF\xBF\xBD");
  // Valid stretches around broken bytes come through whole, whatever their length.
  const std::string valid = "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 " + std::string(5000, 'x');
  EXPECT_EQ(http_text::decode_body(valid, "application/json"), valid);
  // The bytes ff and fe can never occur in UTF-8 and are replaced one by one, while the cut-off
  // pair E2 82 at the end counts as one broken character.
  EXPECT_EQ(http_text::decode_body(valid + "\xff\xfe" + valid + "\xE2\x82", "application/json"),
            valid + "\xEF\xBF\xBD\xEF\xBF\xBD" + valid + "\xEF\xBF\xBD");

  // A cut never splits a character: "é" is two bytes.
  const std::string text = std::string(999, 'x') + "\xC3\xA9";
  // The text is 999 + 2 = 1001 bytes long. A limit of 1000 falls between the two bytes of the last
  // character, so the cut moves back to 999; at 1001 the whole text fits.
  EXPECT_EQ(http_text::utf8_prefix(text, 1000).size(), 999u);
  EXPECT_EQ(http_text::utf8_prefix(text, 1001).size(), 1001u);
}

}  // namespace
}  // namespace quorvane::sidecar
