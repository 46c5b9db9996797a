// The provider table, remote-name rules and the pieces of the sign-in that
// read rclone's output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "commands/account_add.h"
#include "commands/account_rclone.h"
#include "commands/authorize.h"
#include "commands/providers.h"
#include "sidecar/rc_error.h"

namespace quorvane::commands {
namespace {

using accounts::authorize_arguments;
using accounts::choose_unique_remote_name;
using accounts::find_authorization_url;
using accounts::is_token_line;
using accounts::strip_remote_suffix;
using accounts::validate_remote_name;

// Each row is one expected table entry, and an empty key means that the provider has no default
// parameter. An id need not equal its backend type: wasabi and cloudflare-r2 both map to s3 and
// differ only in their provider default. A change to the provider table must be mirrored here.
TEST(ProviderTable, MapsEveryProviderToItsBackendAuthorizationAndDefault) {
  struct Row {
    std::string_view id, type;
    bool browser;
    std::string_view key, value;
  };
  const Row rows[] = {
      {"drive", "drive", true, "scope", "drive"},
      {"onedrive", "onedrive", true, "config_type", "onedrive"},
      {"dropbox", "dropbox", true, "", ""},
      {"box", "box", true, "", ""},
      {"yandex", "yandex", true, "", ""},
      {"pcloud", "pcloud", true, "", ""},
      {"protondrive", "protondrive", false, "", ""},
      {"mega", "mega", false, "", ""},
      {"b2", "b2", false, "", ""},
      {"azureblob", "azureblob", false, "", ""},
      {"s3", "s3", false, "provider", "AWS"},
      {"wasabi", "s3", false, "provider", "Wasabi"},
      {"cloudflare-r2", "s3", false, "provider", "Cloudflare"},
      {"sftp", "sftp", false, "", ""},
  };
  // The loop below only looks up ids listed here, so this size check is what catches a provider
  // added to the table without a row.
  EXPECT_EQ(provider_table().size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id));
    const ProviderInfo* p = find_provider(row.id);
    // ASSERT rather than EXPECT, because p is dereferenced in the next checks. The first missing
    // id therefore ends the whole test.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rclone_type, row.type);
    EXPECT_EQ(p->browser_authorization, row.browser);
    // Starting from empty parameters leaves only what the provider itself adds. For wasabi that is
    // exactly {provider: Wasabi}, and the whole-map comparison below also fails on an extra
    // default.
    const ProviderParams defaults = with_provider_defaults(*p, {});
    if (row.key.empty()) {
      EXPECT_TRUE(defaults.empty());
    } else {
      EXPECT_EQ(defaults, (ProviderParams{{std::string(row.key), std::string(row.value)}}));
    }
  }
}

// Lookup folds no case, trims no spaces and treats an underscore as different from a dash, so "s3
// " and "cloudflare_r2" both give a null pointer, as does the empty id.
TEST(ProviderTable, IdsMatchExactly) {
  for (std::string_view id : {"Drive", "DRIVE", "Wasabi", "cloudflare_r2", "s3 ", "", "ftp"}) {
    EXPECT_EQ(find_provider(id), nullptr) << id;
  }
}

TEST(ProviderTable, DefaultsNeverReplaceTheCallersValue) {
  // The caller's scope differs from the default "drive", and team_drive is a key without a
  // default. Comparing the whole map shows that the first is kept, the second passes through and
  // nothing is added.
  const ProviderParams sent = {{"scope", "drive.readonly"}, {"team_drive", "x"}};
  EXPECT_EQ(with_provider_defaults(*find_provider("drive"), sent), sent);
  const ProviderParams s3 = with_provider_defaults(*find_provider("s3"), {{"provider", "Minio"}});
  EXPECT_EQ(s3.at("provider"), "Minio");
  // An empty value is a value.
  EXPECT_EQ(with_provider_defaults(*find_provider("wasabi"), {{"provider", ""}}).at("provider"),
            "");
}

TEST(RemoteNames, FollowRclonesCharacterSetAndRefuseLeadingDashes) {
  // Spaces are accepted inside a name, even two in a row, and a dash is accepted anywhere but at
  // the start. A leading digit is fine too.
  for (std::string_view good : {"B", "my drive", "work.files", "a-b_c", "x-", "9lives", "a  b"}) {
    EXPECT_TRUE(validate_remote_name(good)) << good;
  }
  // A leading dash could be read as a flag on a command line, and a colon ends the remote name in
  // an rclone path. Spaces at either end, control characters and the non-ASCII letter are refused
  // as well.
  for (std::string_view bad : {"", "-rf", "--config", " lead", "trail ", "a:b", "a/b", "é", "a@b",
                               "tab\tname", "semi;colon", "new\nline"}) {
    auto r = validate_remote_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("Invalid remote name"), std::string::npos);
  }
}

TEST(RemoteNames, UniqueNameCountsOnFromTheWishedBase) {
  // Builds the "is this name taken" predicate. The inner lambda copies the set, because the
  // parameter is gone by the time the predicate is called.
  auto in = [](std::set<std::string> taken) {
    return [taken](const std::string& n) { return taken.count(n) != 0; };
  };
  EXPECT_EQ(choose_unique_remote_name("B", in({})), "B");
  EXPECT_EQ(choose_unique_remote_name("B", in({"B"})), "B_1");
  EXPECT_EQ(choose_unique_remote_name("B", in({"B", "B_1"})), "B_2");
  // The suffix goes onto the base, never onto a name that already has one.
  EXPECT_EQ(choose_unique_remote_name("B_1", in({"B_1"})), "B_1_1");
  // The first free number wins, not the highest plus one: 1 to 3 are taken and 5 is too, so the
  // gap at 4 is used.
  EXPECT_EQ(choose_unique_remote_name("B", in({"B", "B_1", "B_2", "B_3", "B_5"})), "B_4");
  // Exact, case-sensitive comparison.
  EXPECT_EQ(choose_unique_remote_name("b", in({"B"})), "b");
}

TEST(RemoteNames, ListingsAreTrimmedAndLoseTheirColon) {
  // Outer spaces go first, then every trailing colon, so "  C:  " gives C and "E::" gives E.
  // Entries with nothing left, such as ":" or "   ", are dropped, while inner spaces and the order
  // stay.
  EXPECT_EQ(strip_remote_suffix({"B:", "  C:  ", "", "   ", "D", "E::", ":", "with space:"}),
            (std::vector<std::string>{"B", "C", "D", "E", "with space"}));
}

TEST(MissingBackend, SaysPlainlyWhichBackendTheInstalledRcloneLacks) {
  // The backend name sits in a JSON body inside the error text, so its quotes arrive with
  // backslashes. Detection has to work on that raw form.
  const sidecar::RcError e = sidecar::RcError::api(
      "HTTP 500 Internal Server Error: {\"error\":\"couldn't find backend for type "
      "\\\"mega\\\"\"}");
  ASSERT_TRUE(accounts::is_missing_backend_error(e.to_string()));
  const std::string text = accounts::creation_failure_text("Failed to configure remote", "mega", e);
  EXPECT_TRUE(text.starts_with("Failed to configure remote: the installed rclone"));
  EXPECT_NE(text.find("has no \"mega\" backend"), std::string::npos);
  EXPECT_NE(text.find("Mega accounts cannot be added"), std::string::npos);
  EXPECT_NE(text.find("QUORVANE_RCLONE_PATH"), std::string::npos);

  // A failure that is not about a missing backend keeps its full error text, with only the
  // caller's action put in front.
  const sidecar::RcError other = sidecar::RcError::api("HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(accounts::creation_failure_text("Failed to configure remote", "sftp", other),
            "Failed to configure remote: API error: HTTP 500 Internal Server Error: boom");
}

// One secret is a prefix of the other. Replacing hunter2 first would turn hunter2hunter2 into two
// markers, so the single marker shows that the longer value is matched whole. The values "22" and
// "h" stay, since replacing such short texts would garble unrelated words.
TEST(ScrubValues, HidesEveryLongValueAndLeavesShortOnes) {
  const ProviderParams params = {
      {"pass", "hunter2hunter2"}, {"port", "22"}, {"key", "hunter2"}, {"host", "h"}};
  EXPECT_EQ(accounts::scrub_values("bad pass hunter2hunter2 for key hunter2 on port 22", params),
            "bad pass <redacted> for key <redacted> on port 22");
}

// The type is a positional argument, so it follows "--", after which nothing is parsed as a flag.
// The scope is joined to its flag with "=" in one argument, which keeps a value with leading
// dashes from becoming an option of its own.
TEST(AuthorizeArguments, FlagsBeforeTheSeparatorAndTheTypeAfter) {
  EXPECT_EQ(authorize_arguments("drive", {{"scope", "drive"}}),
            (std::vector<std::string>{"authorize", "--auth-no-open-browser", "--drive-scope=drive",
                                      "--", "drive"}));
  // A scope that looks like a flag stays the flag's value.
  EXPECT_EQ(authorize_arguments("drive", {{"scope", "--config=/tmp/x"}})[2],
            "--drive-scope=--config=/tmp/x");
  EXPECT_EQ(authorize_arguments("drive", {}),
            (std::vector<std::string>{"authorize", "--auth-no-open-browser", "--", "drive"}));
  // Only drive turns a scope into a flag here. For these types the same parameter is left out and
  // the arguments match those of a call without parameters.
  for (std::string_view type : {"onedrive", "dropbox", "box", "yandex", "pcloud"}) {
    EXPECT_EQ(
        authorize_arguments(type, {{"scope", "drive"}}),
        (std::vector<std::string>{"authorize", "--auth-no-open-browser", "--", std::string(type)}))
        << type;
  }
}

// The address is cut out of the surrounding text and ends before the next space. Host, port and
// the /auth path must all fit: port 53683 fails, and so does another host that merely carries the
// local address in its query.
TEST(AuthorizationUrl, OnlyRclonesSignInPageIsOpened) {
  struct Case {
    std::string_view line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"2026/12/17 NOTICE: Please go to the following link: "
       "http://127.0.0.1:53682/auth?state=abc_DEF-1 now",
       "http://127.0.0.1:53682/auth?state=abc_DEF-1"},
      {"http://localhost:53682/auth?state=x", "http://localhost:53682/auth?state=x"},
      // The redirect hint rclone prints, other pages and other ports are not opened.
      {"NOTICE: Make sure your Redirect URL is set to \"http://127.0.0.1:53682/\" in your config.",
       std::nullopt},
      {"see https://rclone.org/drive/ for help", std::nullopt},
      {"http://127.0.0.1:53683/auth?state=x", std::nullopt},
      {"http://evil.example/auth?next=http://127.0.0.1:53682/", std::nullopt},
      // A line carrying both a page and the token still yields the page.
      {"http://127.0.0.1:53682/auth?state=s {\"access_token\":\"t\"}",
       "http://127.0.0.1:53682/auth?state=s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_authorization_url(c.line), c.url) << c.line;
  }
}

// Both conditions are needed: JSON without access_token is refused, and so is a line with text
// before the brace, even when a full token follows.
TEST(TokenLine, BeginsWithABraceAndNamesTheAccessToken) {
  EXPECT_TRUE(is_token_line(R"({"access_token":"a","token_type":"Bearer"})"));
  EXPECT_FALSE(is_token_line(R"({"token_type":"Bearer"})"));
  EXPECT_FALSE(is_token_line(R"(token: {"access_token":"a"})"));
  EXPECT_FALSE(is_token_line(""));
}

// The result has two layers: the outer one tells whether decoding worked, the inner one whether
// parameters were given. A null pointer and a JSON null both succeed with an empty inner value,
// which keeps "none given" apart from an error.
TEST(ProviderParamsDecoding, AcceptsAbsentNullOrAMapOfTexts) {
  auto absent = decode_provider_params(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  const nlohmann::json null_value = nullptr;
  ASSERT_TRUE(decode_provider_params(&null_value));
  EXPECT_FALSE(decode_provider_params(&null_value)->has_value());

  const nlohmann::json map = {{"host", "h"}, {"user", "u"}};
  auto decoded = decode_provider_params(&map);
  ASSERT_TRUE(decoded);
  // The first star opens the result and the second the optional, giving the map itself.
  EXPECT_EQ(**decoded, (ProviderParams{{"host", "h"}, {"user", "u"}}));

  // An array and a bare text are refused for their shape, the last value for its content: the
  // number 22 is not converted to "22".
  for (const nlohmann::json& bad :
       {nlohmann::json::array({"a"}), nlohmann::json("text"), nlohmann::json{{"port", 22}}}) {
    EXPECT_FALSE(decode_provider_params(&bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace quorvane::commands
