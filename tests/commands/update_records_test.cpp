// The update service's records as the program reads them, the texts of the
// check's verdict, the choice of the package and the page's argument
// records; none of it needs the network.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "commands/update_check.h"
#include "commands/update_download.h"
#include "commands/update_records.h"

namespace quorvane::commands {
namespace {

using nlohmann::json;

// Feeds fixed JSON texts and plain values to the update code and compares what comes back: decoded
// envelopes, verdicts, the chosen package, written results, download arguments, file names,
// digests and the check's address. Most envelopes are put together from this asset and the two
// helpers below it, so that a row shows only the member it is about. In the tables with an error
// column an empty text means success. The decoder's errors are matched by a piece of the text, the
// verdict's and the arguments' in full.
constexpr const char* kAsset =
    R"({"platform":"linux","format":"appimage","url":"https://x/a","sha256":"ab"})";

// The fixed part ends in a comma, so members must not be empty or start with one.
// data_with(release()) gives a complete payload without assets.
std::string data_with(const std::string& members) {
  return R"({"ok":true,"data":{"update_available":true,"current_version":"5.7.0",)"
         R"("latest_version":"5.8.0",)" +
         members + "}}";
}
// extra goes in right after the version and has to bring its own leading comma:
// `,"release_notes":5` becomes the third member of the release.
std::string release(const std::string& extra = "") {
  return R"("release":{"id":7,"version":"5.8.0")" + extra + "}";
}

// The reason is searched for and not compared whole, so a row can give just the path of the field,
// such as `data.assets[0]`.
struct DecodeCase {
  const char* name;
  std::string body;
  // Empty when the body must decode; else a piece of the reason.
  std::string error;
};

TEST(UpdateRecordsTest, EnvelopeDecoderTellsAbsentFromNullFromWrongType) {
  // The rows keep three states apart. ok must be there and be a boolean. api_version may be absent
  // but not null, while data and error may be null. In the release, the notes and both publication
  // times accept null but no other type. assets rejects null, and a bad item is named by its
  // index. The id must be a whole number in a signed 64-bit range: 9223372036854775808 is one past
  // the largest.
  const std::vector<DecodeCase> cases = {
      {"ok missing", R"({"api_version":"1"})", "missing field `ok`"},
      {"ok null", R"({"ok":null})", "`ok`: invalid type: null, expected a boolean"},
      {"ok as text", R"({"ok":"true"})", "`ok`: invalid type: string"},
      {"api_version absent", R"({"ok":false})", ""},
      {"api_version null", R"({"ok":false,"api_version":null})", "`api_version`: invalid type"},
      {"data and error null", R"({"ok":true,"data":null,"error":null})", ""},
      {"data wrong type", R"({"ok":true,"data":5})", "`data`: invalid type: integer `5`"},
      {"error wrong type", R"({"ok":false,"error":"down"})", "`error`: invalid type"},
      {"error member null", R"({"ok":false,"error":{"code":null}})", "`error.code`"},
      {"release missing", data_with(R"("assets":[])"), "missing field `data.release`"},
      {"release null", data_with(R"("release":null)"), "`data.release`: invalid type: null"},
      {"release id fraction", data_with(R"("release":{"id":1.5,"version":"x"})"),
       "`data.release.id`: invalid type: floating point"},
      {"release id text", data_with(R"("release":{"id":"7","version":"x"})"), "`data.release.id`"},
      {"release id past i64", data_with(R"("release":{"id":9223372036854775808,"version":"x"})"),
       "`data.release.id`"},
      {"nullable release members null",
       data_with(release(R"(,"release_notes":null,"published_at_unix":null,)"
                         R"("published_at_iso8601":null)")),
       ""},
      {"release notes wrong type", data_with(release(R"(,"release_notes":5)")),
       "`data.release.release_notes`"},
      {"publication time wrong type", data_with(release(R"(,"published_at_unix":"x")")),
       "`data.release.published_at_unix`"},
      {"assets null", data_with(release() + R"(,"assets":null)"),
       "`data.assets`: invalid type: null"},
      {"asset item null", data_with(release() + R"(,"assets":[null])"), "`data.assets[0]`"},
      {"asset without digest",
       data_with(release() + R"(,"assets":[{"platform":"linux","format":"deb","url":"u"}])"),
       "missing field `data.assets[0].sha256`"},
      {"update_available missing",
       R"({"ok":true,"data":{"current_version":"1",)"
       R"("latest_version":"1",)" +
           release() + "}}",
       "missing field `data.update_available`"},
      {"unknown members ignored",
       data_with(release(R"(,"extra":[1])") + R"(,"assets":[)" + kAsset + R"(],"more":{})"), ""},
      {"not an object", "[true]", "invalid type: sequence"},
      {"not JSON", "<html>busy</html>", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = parse_update_check_response(c.body);
    // Needs its own branch: find("") succeeds on any text, so an empty reason would match every
    // error.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
  }
}

TEST(UpdateRecordsTest, EnvelopeDefaultsAndValues) {
  // An absent api_version turns into an empty string, whereas absent data and error stay empty
  // optionals, so a caller can still tell that they were not sent.
  auto plain = parse_update_check_response(R"({"ok":false})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->api_version, "");
  EXPECT_FALSE(plain->data);
  EXPECT_FALSE(plain->error);

  // The publication time is -5 to show that the field is signed and that a time before 1970 is
  // kept as it came.
  auto full = parse_update_check_response(
      data_with(release(R"(,"release_notes":"Fixes","published_at_unix":-5)") + R"(,"assets":[)" +
                kAsset + "]"));
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->data);
  EXPECT_EQ(full->data->release.id, 7);
  EXPECT_EQ(full->data->release.release_notes, "Fixes");
  EXPECT_EQ(full->data->release.published_at_unix, -5);
  ASSERT_EQ(full->data->assets.size(), 1u);
  EXPECT_EQ(full->data->assets[0], (UpdateAsset{"linux", "appimage", "https://x/a", "ab"}));

  // Leaving assets out gives an empty list; writing null for it is an error in the table above.
  auto no_assets = parse_update_check_response(data_with(release()));
  ASSERT_TRUE(no_assets);
  EXPECT_TRUE(no_assets->data->assets.empty());

  // An empty error object still counts as present, with both texts empty. This differs from no
  // error at all, and the verdict texts below depend on it.
  auto empty_error = parse_update_check_response(R"({"ok":false,"error":{}})");
  ASSERT_TRUE(empty_error);
  ASSERT_TRUE(empty_error->error);
  EXPECT_EQ(empty_error->error->code, "");
  EXPECT_EQ(empty_error->error->message, "");
}

TEST(UpdateRecordsTest, VerdictTexts) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string error;  // empty: accepted
  };
  // The verdict follows the envelope, and the status only fills in the text: ok with a payload and
  // an asset passes even under 500. A missing error gets a stock code and message, but an empty
  // one is printed as it is, which leaves ": : " at the end. An empty asset list is a failure only
  // when an update is available.
  const std::vector<Case> cases = {
      {"service error", R"({"ok":false,"error":{"code":"maintenance","message":"Back soon"}})", 503,
       "Update API failure (http 503): maintenance: Back soon"},
      {"no error payload", R"({"ok":false})", 400,
       "Update API failure (http 400): unknown_api_error: Update service returned an "
       "unspecified error."},
      {"empty error payload", R"({"ok":false,"error":{}})", 400,
       "Update API failure (http 400): : "},
      {"no data", R"({"ok":true})", 200, "Update API returned http 200 without a data payload."},
      {"update without assets", data_with(release()), 200,
       "Update API failure (http 200): no downloadable asset returned."},
      {"no update, no assets",
       R"({"ok":true,"data":{"update_available":false,"current_version":"5.7.0",)"
       R"("latest_version":"5.7.0",)" +
           release() + "}}",
       200, ""},
      {"ok under a server error", data_with(release() + R"(,"assets":[)" + kAsset + "]"), 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = parse_update_check_response(c.body);
    // These bodies must all decode, so that a failure further down belongs to check_api_response
    // and not to the parser.
    ASSERT_TRUE(envelope) << envelope.error();
    auto verdict = check_api_response(*envelope, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), c.error);
    }
  }
}

TEST(UpdateRecordsTest, AssetSelectionTiersCaseAndPlatform) {
  const UpdateAsset win{"windows", "msi", "https://x/w", "1"};
  const UpdateAsset mac{"macos", "dmg", "https://x/m", "2"};
  // The platform and format names vary in case on purpose. deb and deb2 differ in address and
  // digest as well, so the result shows which of the two was taken.
  const UpdateAsset deb{"Linux", "deb", "https://x/d", "3"};
  const UpdateAsset image{"linux", "AppImage", "https://x/i", "4"};
  const UpdateAsset deb2{"LINUX", "deb", "https://x/d2", "5"};
  struct Case {
    const char* name;
    std::vector<UpdateAsset> assets;
    std::optional<UpdateAsset> chosen;
  };
  // A match on both platform and format beats an earlier match on the platform alone: in the first
  // row deb comes before image, yet image is chosen. When no format fits, the first asset of the
  // platform wins, so deb is taken and not deb2.
  const std::vector<Case> cases = {
      {"platform and format, case ignored", {win, deb, image}, image},
      {"platform alone, first of it", {win, deb, deb2}, deb},
      // Never a package of another platform, not even as the last resort.
      {"no package for this platform", {win, mac}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_asset(c.assets, "linux", "appimage"), c.chosen);
  }
  // Case is ignored in the wanted platform and format too, not just in the list.
  EXPECT_EQ(select_asset({image}, "LINUX", "APPIMAGE"), image);
  // win fits both wanted values exactly and still nothing is chosen, so a request for windows
  // finds no package even when the list has one.
  EXPECT_EQ(select_asset({win, mac}, "windows", "msi"), std::nullopt);
}

TEST(UpdateRecordsTest, ResultWriterKeysAndOrder) {
  UpdateCheckResult r;
  r.api_version = "";
  r.platform = "linux";
  r.current_version = "5.7.1";
  r.format = "appimage";
  r.update_available = true;
  r.latest_version = "5.8.0";
  r.assets = {{"linux", "appimage", "https://x/i", "ab"}};
  // Comparing the dumped text fixes the order of the keys, which a comparison of JSON objects
  // would not. It also shows that unset optionals are written as null and an empty apiVersion as
  // "", so no key is left out.
  EXPECT_EQ(to_json(r).dump(),
            R"({"apiVersion":"","platform":"linux","currentVersion":"5.7.1","format":"appimage",)"
            R"("updateAvailable":true,"latestVersion":"5.8.0","releaseNotes":null,)"
            R"("assets":[{"platform":"linux","format":"appimage","url":"https://x/i",)"
            R"("sha256":"ab"}],"selectedAsset":null})");
  r.release_notes = "Notes";
  r.selected_asset = r.assets[0];
  const auto j = to_json(r);
  EXPECT_EQ(j["releaseNotes"], "Notes");
  // Dumped again so that order counts: the selected asset must be written just like its entry in
  // the list.
  EXPECT_EQ(j["selectedAsset"].dump(), j["assets"][0].dump());
}

TEST(UpdateRecordsTest, DownloadArgumentsDecodeWithTheDispatcherTexts) {
  // Shared by the rows that fail on the asset. The latestVersion row spells out its own text,
  // because the argument's name is part of it.
  const std::string prefix = "invalid args `asset` for command `update_download_and_open`: ";
  struct Case {
    const char* name;
    json payload;
    std::string error;  // empty: decodes
  };
  // A payload that is no object gets the same text as one without the key, while a null asset is
  // reported as a wrong type. Errors inside the asset name the bare member, `url` and not
  // `asset.url`. The nested braces become JSON objects because every inner pair starts with a
  // string.
  const std::vector<Case> cases = {
      {"asset missing", json::object(),
       prefix + "command update_download_and_open missing required key asset"},
      {"payload not an object", json::array(),
       prefix + "command update_download_and_open missing required key asset"},
      {"asset null", {{"asset", nullptr}}, prefix + "invalid type: null, expected an asset object"},
      {"asset member missing",
       {{"asset", {{"platform", "linux"}, {"format", "appimage"}, {"sha256", "ab"}}}},
       prefix + "missing field `url`"},
      {"asset member wrong type",
       {{"asset", {{"platform", "linux"}, {"format", 1}, {"url", "u"}, {"sha256", "ab"}}}},
       prefix + "`format`: invalid type: integer `1`, expected a string"},
      {"version wrong type",
       {{"asset", json::parse(kAsset)}, {"latestVersion", 5}},
       "invalid args `latestVersion` for command `update_download_and_open`: invalid type: "
       "integer `5`, expected a string"},
      {"extra members ignored", {{"asset", json::parse(kAsset)}, {"other", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = decode_download_args(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(args) << args.error();
    } else {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), c.error);
    }
  }
  // A null latestVersion counts as not given and leaves the optional empty, unlike the number 5
  // above, which is an error.
  auto with_null =
      decode_download_args({{"asset", json::parse(kAsset)}, {"latestVersion", nullptr}});
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->latest_version);
  auto with_text = decode_download_args({{"asset", json::parse(kAsset)}, {"latestVersion", "5.8"}});
  ASSERT_TRUE(with_text);
  EXPECT_EQ(with_text->latest_version, "5.8");
  EXPECT_EQ(with_text->asset, (UpdateAsset{"linux", "appimage", "https://x/a", "ab"}));
}

TEST(UpdateRecordsTest, DownloadFileNames) {
  // Only the format varies here; the address and the digest are fillers.
  const auto asset = [](const char* format) { return UpdateAsset{"linux", format, "u", "s"}; };
  struct Case {
    std::optional<std::string> version;
    const char* format;
    const char* name;
  };
  // No version gives "latest", but an empty one stays empty and leaves "quorvane-linux-.deb". A
  // slash turns into an underscore, so "../../x" ends up as ".._.._x" and the result stays a
  // single file name; dots are kept. The format is matched with case: "appimage" gives .AppImage,
  // while "AppImage" falls to .bin just like the unknown "zip". nsis is the one whose ending,
  // .exe, differs from its name.
  const std::vector<Case> cases = {
      {"5.8.0", "appimage", "quorvane-linux-5.8.0.AppImage"},
      {std::nullopt, "appimage", "quorvane-linux-latest.AppImage"},
      {"", "deb", "quorvane-linux-.deb"},
      {"1.2/3", "appimage", "quorvane-linux-1.2_3.AppImage"},
      {"../../x", "rpm", "quorvane-linux-.._.._x.rpm"},
      {"1", "AppImage", "quorvane-linux-1.bin"},
      {"1", "nsis", "quorvane-linux-1.exe"},
      {"1", "dmg", "quorvane-linux-1.dmg"},
      {"1", "app", "quorvane-linux-1.app"},
      {"1", "msi", "quorvane-linux-1.msi"},
      {"1", "zip", "quorvane-linux-1.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.version, asset(c.format)), c.name);
  }
  // The length of 3 keeps the zero byte in the string; without it the text would end after "a".
  // The byte is replaced by an underscore like the slash.
  EXPECT_EQ(download_file_name(std::string("a\0b", 3), asset("deb")), "quorvane-linux-a_b.deb");
}

TEST(UpdateRecordsTest, PublishedDigestNormalisation) {
  // Spaces and line ends around the digest go and letters become lower case. A prefix such as
  // "sha256:" is kept, so the result is not always bare hex.
  EXPECT_EQ(normalized_sha256("  ABCdef09\n"), "abcdef09");
  EXPECT_EQ(normalized_sha256("sha256:AB"), "sha256:ab");
}

TEST(UpdateRecordsTest, CheckAddress) {
  // The expected text fixes the order of the parameters as well as their names: platform,
  // current_version, format.
  EXPECT_EQ(update_check_url("https://u.example", "linux", "5.7.0", "appimage"),
            "https://u.example/api/public/update-check?platform=linux&current_version=5.7.0&"
            "format=appimage");
  // Form encoding writes a space as '+', so a real plus has to become %2B to stay distinct. The é
  // is two bytes in UTF-8 and gives two escapes, %C3%A9; digits, letters and the dot pass
  // unchanged.
  EXPECT_EQ(form_encode("1.0 beta+1/é"), "1.0+beta%2B1%2F%C3%A9");
}

}  // namespace
}  // namespace quorvane::commands
