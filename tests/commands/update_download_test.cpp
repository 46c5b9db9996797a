// update_download_and_open against a TLS stub, with a stand-in xdg-open on
// PATH that records what it was asked to open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "commands/update_check.h"
#include "commands/update_download.h"
#include "support/temp_dir.h"
#include "telemetry/testing.h"
#include "update_https_stub.h"

namespace quorvane::commands {
namespace {

namespace fs = std::filesystem;
using testing::respond;

// Gives the digest as 64 lower-case hex digits, two for each of the 32 bytes with the high half
// first: byte 0xba becomes "ba".
std::string hex_sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A package big enough to arrive in many pieces.
std::string make_package() {
  std::string p;
  p.reserve(300'000);
  // Takes the top byte of a wrapping 32-bit product, so the bytes vary but are the same on every
  // run: i = 0, 1, 2 give 0, 158, 60. Many are zero or above 127, so code that treats the package
  // as text would damage it.
  for (unsigned i = 0; p.size() < 300'000; ++i) p += static_cast<char>((i * 2654435761u) >> 24);
  return p;
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err_fd_ = ::open(dir_.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(err_fd_, 0);
    telemetry::testing::reinit(dir_.path(), "debug", err_fd_);

    const auto bin = dir_.mkdir("bin");
    fs::copy_file(fs::path(QUORVANE_SOURCE_DIR) / "tests/fixtures/update/xdg-open",
                  bin / "xdg-open");
    // The copy takes over the fixture's mode, so the execute bits are set here whatever the source
    // tree has.
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);

    // The path picks the behaviour: /pkg sends the package, /moved redirects to it over HTTPS,
    // /plain redirects to an unencrypted address, /cut breaks off after 1000 body bytes, and
    // anything else is a 404.
    stub_.route([this](const testing::StubRequest& r) {
      if (r.path() == "/pkg") return respond(200, package_);
      if (r.path() == "/moved") return testing::redirect_to(stub_.base_url() + "/pkg");
      if (r.path() == "/plain") return testing::redirect_to("http://127.0.0.1:1/pkg");
      if (r.path() == "/cut") {
        auto cut = respond(200, package_);
        cut.cut_body_at = 1000;
        return cut;
      }
      return respond(404, "no such package");
    });
    options_.ca_file = stub_.ca_file();
    options_.use_proxy_env = false;
    options_.download_timeout = std::chrono::seconds(10);
    // Keeps the downloads inside the test folder and out of the user's real cache.
    options_.cache_home = dir_.file("cache");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Before the close below, so that telemetry no longer holds the descriptor when its number
    // becomes free.
    telemetry::testing::reset();
    ::close(err_fd_);
  }

  UpdateAsset asset(const std::string& path, std::string sha) const {
    return {"linux", "appimage", stub_.base_url() + path, std::move(sha)};
  }
  UpdateAsset good_asset() const { return asset("/pkg", hex_sha256(package_)); }
  // What the last update check offered.
  void offer(std::vector<UpdateAsset> assets) {
    // Writes the memory directly instead of running a check, so the server's request count covers
    // downloads only.
    UpdateCheckResult r;
    r.platform = "linux";
    r.format = "appimage";
    r.latest_version = "5.8.0";
    r.assets = std::move(assets);
    last_update_check(*app_).remember(r);
  }
  // The version goes into the file name: the default gives the name target() expects, and nullopt
  // gives "latest" in its place.
  Status download(const UpdateAsset& a, std::optional<std::string> version = "5.8.0") {
    return update_download_and_open(*app_, a, version, options_);
  }

  [[nodiscard]] fs::path updates() const { return dir_.file("cache/quorvane/updates"); }
  [[nodiscard]] fs::path target() const { return updates() / "quorvane-linux-5.8.0.AppImage"; }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder lists as empty instead of throwing, so "nothing was
    // left" also holds where the folder was never made. Leftover temporary files would be listed
    // too.
    for (const auto& e : fs::directory_iterator(updates(), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The stand-in opener's record, once it has run.
  [[nodiscard]] std::optional<std::string> opened() const {
    const auto record = dir_.file("bin/xdg-open.args");
    // The command can return before the opener has written its note, so this waits up to 1000
    // times 10 ms, ten seconds in all.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(record)) return std::nullopt;
    return dir_.read("bin/xdg-open.args");
  }
  // Looks once and does not wait, as the tests that use it expect no note.
  [[nodiscard]] bool opener_ran() const { return fs::exists(dir_.file("bin/xdg-open.args")); }
  [[nodiscard]] std::string log() const { return dir_.read("log.txt"); }

  test::TempDir dir_{"qv-update-dl"};
  int err_fd_ = -1;
  std::string saved_path_;
  // Declared before stub_, so it is built before the server that sends it and destroyed after it.
  std::string package_ = make_package();
  testing::HttpsStub stub_{dir_.file("ca.pem")};
  std::shared_ptr<app::AppCore> app_ =
      app::make_headless_app({"Quorvane", "5.7.0", "com.quorvane.client"});
  UpdateOptions options_;
};

// Uses lstat, so a symbolic link reports itself and not its target. The S_ISREG checks on the
// stored file depend on that.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST_F(UpdateDownloadTest, VerifiedPackageIsStoredAndOpened) {
  // The published digest in capitals with a line break still matches.
  const auto a = asset("/pkg", upper(hex_sha256(package_)) + "\n");
  offer({a});
  auto done = download(a);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(dir_.read(target()), package_);
  // Exactly one entry: no temporary file stays beside the finished package.
  EXPECT_EQ(entries(), std::vector<std::string>{target().filename().string()});
  // The opener gets the full path as its one argument.
  EXPECT_EQ(opened(), target().string() + "\n");
  EXPECT_TRUE(S_ISREG(mode_of(target())));
  // The package is stored without execute bits for anyone, and both folders that hold it are open
  // to their owner alone.
  EXPECT_EQ(mode_of(target()) & 0111, 0u);
  EXPECT_EQ(mode_of(updates()) & 0777, 0700u);
  EXPECT_EQ(mode_of(updates().parent_path()) & 0777, 0700u);

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The download is a plain GET with just Host and User-Agent, the same header set as the update
  // check.
  EXPECT_EQ(requests[0].request_line, "GET /pkg HTTP/1.1");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", stub_.base_url().substr(8)}, {"User-Agent", "Quorvane/5.7.0"}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_NE(log().find(R"(success action=update_download_and_open context={"httpStatus":200,)"
                       R"("path":")" +
                       target().string() + "\"}"),
            std::string::npos)
      << log();
}

TEST_F(UpdateDownloadTest, MismatchedDigestLeavesNothing) {
  // The second value holds the right digest behind a "sha256:" prefix. Only bare hex is accepted,
  // so it counts as a mismatch like the zeros.
  const std::vector<std::string> wrong = {std::string(64, '0'), "sha256:" + hex_sha256(package_)};
  for (const auto& sha : wrong) {
    SCOPED_TRACE(sha);
    const auto a = asset("/pkg", sha);
    // The wrong digest itself is offered, so the call gets past the offer check and fails on the
    // comparison.
    offer({a});
    auto done = download(a);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Update download checksum mismatch.");
    EXPECT_TRUE(entries().empty());
    // The log keeps the expected digest as it was given, prefix included, next to the one computed
    // from the bytes.
    EXPECT_NE(log().find(R"(error action=update_download_and_open error=Update download checksum )"
                         R"(mismatch. context={"expectedSha256":")" +
                         sha + R"(","actualSha256":")" + hex_sha256(package_) + "\"}"),
              std::string::npos)
        << log();
  }
  EXPECT_FALSE(opener_ran());
}

TEST_F(UpdateDownloadTest, OnlyAssetsOfTheLastCheckAreFetched) {
  const auto a = good_asset();
  // Nothing has been offered yet, so even a correct asset is refused.
  auto never_checked = download(a);
  ASSERT_FALSE(never_checked);
  EXPECT_EQ(never_checked.error(), "Update asset was not offered by the last update check.");

  // Same address, other digest; other address, same digest.
  offer({asset("/pkg", std::string(64, 'f')), asset("/other", a.sha256)});
  // Each address and each digest here appears in the offer, but in the other combination. Address
  // and digest have to match within one asset.
  for (const auto& other : {a, asset("/other", std::string(64, 'f'))}) {
    auto refused = download(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Update asset was not offered by the last update check.");
  }
  // The refusal comes before any request and before the cache folder is made.
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_FALSE(opener_ran());
}

TEST_F(UpdateDownloadTest, AssetChecksComeFirst) {
  const std::string missing = "Update asset is missing a download URL or SHA-256 checksum.";
  const std::string https = "Update download URL must use HTTPS.";
  const std::string sha = hex_sha256(package_);
  const std::string port_path = stub_.base_url().substr(8) + "/pkg";
  struct Case {
    UpdateAsset asset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"linux", "appimage", "  \t", sha}, missing},
      {{"linux", "appimage", "http://x/pkg", " \n"}, missing},
      {{"linux", "appimage", "http://" + port_path, sha}, https},
      {{"linux", "appimage", "HTTPS://" + port_path, sha}, https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset.url);
    // Offering the faulty asset itself rules out the "not offered" error as the cause of the
    // failure.
    offer({c.asset});
    auto done = download(c.asset);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
  }
  EXPECT_TRUE(stub_.requests().empty());

  // Blanks around the address are not part of it.
  const UpdateAsset padded{"linux", "appimage", "  " + stub_.base_url() + "/pkg \n", sha};
  // The asset is offered and requested with the same blanks. They are trimmed for the request, so
  // the server still sees /pkg.
  offer({padded});
  auto done = download(padded);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(dir_.read(target()), package_);
}

TEST_F(UpdateDownloadTest, StatusesAndRetries) {
  const auto a = good_asset();
  offer({a});
  struct Case {
    const char* name;
    std::vector<testing::StubResponse> answers;
    std::size_t requests;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404 is final",
       {respond(404, "x"), respond(200, package_)},
       1,
       "Update download failed with http 404."},
      {"503 twice",
       {respond(503, "x"), respond(503, "y")},
       2,
       "Update download failed with http 503."},
      {"503 then the package", {respond(503, "x"), respond(200, package_)}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the package an earlier row may have stored, so the checks below speak of this row
    // alone.
    fs::remove_all(updates());
    // One server serves all rows and its count keeps growing, so each row compares the difference.
    const auto before = stub_.requests().size();
    // Scripted answers must win over the /pkg route, and a new script must drop what the 404 row
    // left unused; otherwise the next row would begin with that 200.
    stub_.script(c.answers);
    auto done = download(a);
    EXPECT_EQ(stub_.requests().size() - before, c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(dir_.read(target()), package_);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_TRUE(entries().empty());
      EXPECT_NE(log().find("error=" + c.error + R"( context={"httpStatus":)"), std::string::npos);
    }
  }
}

TEST_F(UpdateDownloadTest, BrokenOrOversizedBodiesLeaveNothing) {
  const auto cut = asset("/cut", hex_sha256(package_));
  // Both assets are offered at once, because the second half of the test uses the good one.
  offer({cut, good_asset()});
  auto broken = download(cut);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Failed to read downloaded update asset: ", 0), 0u)
      << broken.error();
  EXPECT_TRUE(entries().empty());
  // A body that breaks off is not retried, unlike a 503: one request was made.
  EXPECT_EQ(stub_.requests().size(), 1u);

  // The package has 300,000 bytes, well over this limit, so an intact download with the right
  // digest is still refused on size.
  options_.max_download_bytes = 1000;
  auto big = download(good_asset());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Update download exceeds the size limit of 1000 bytes.");
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(opener_ran());
}

TEST_F(UpdateDownloadTest, PlantedLinkAtTheNameIsReplacedNotFollowed) {
  // Makes the folder the way a download would, so a link can be put in place of the package before
  // the download runs.
  ASSERT_TRUE(prepare_download_dir(*options_.cache_home));
  const auto victim = dir_.write("victim.txt", "precious");
  fs::create_symlink(victim, target());
  const auto a = good_asset();
  offer({a});
  auto done = download(a);
  ASSERT_TRUE(done) << done.error();
  // The link's target keeps its text and the name now holds a regular file: the download replaced
  // the link instead of writing through it.
  EXPECT_EQ(dir_.read(victim), "precious");
  EXPECT_TRUE(S_ISREG(mode_of(target())));
  EXPECT_EQ(dir_.read(target()), package_);
}

TEST_F(UpdateDownloadTest, LinkedOrForeignFoldersAreRefused) {
  const auto elsewhere = dir_.mkdir("elsewhere");
  const auto a = good_asset();
  offer({a});
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The three rows put a link at the last folder, a link one level higher, and a file where a
  // folder belongs. Checking only the last component would miss the second row.
  const std::vector<Case> cases = {
      {"updates folder is a link",
       [&] {
         dir_.mkdir("cache/quorvane");
         fs::create_directory_symlink(elsewhere, updates());
       }},
      {"application folder is a link",
       [&] {
         dir_.mkdir("cache");
         fs::create_directory_symlink(elsewhere, dir_.file("cache/quorvane"));
       }},
      {"updates is a file", [&] { dir_.write("cache/quorvane/updates", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so "elsewhere" survives for the next row and
    // for the is_empty check.
    fs::remove_all(dir_.file("cache"));
    c.plant();
    auto done = download(a);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("Could not prepare update download directory: ", 0), 0u)
        << done.error();
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // The folder is prepared before the first request, so a refused folder costs no network traffic.
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(UpdateDownloadTest, WideFolderIsNarrowed) {
  fs::create_directories(updates());
  // Set explicitly, since the mode create_directories gives depends on the umask. An existing
  // folder has to be brought to 0700, not just a new one.
  fs::permissions(updates(), fs::perms(0755));
  fs::permissions(updates().parent_path(), fs::perms(0777));
  const auto a = good_asset();
  offer({a});
  ASSERT_TRUE(download(a));
  EXPECT_EQ(mode_of(updates()) & 0777, 0700u);
  EXPECT_EQ(mode_of(updates().parent_path()) & 0777, 0700u);
}

TEST_F(UpdateDownloadTest, MissingOpenerKeepsTheVerifiedFile) {
  // A name that PATH cannot resolve, so starting the opener fails after the package has been
  // checked and stored.
  options_.opener = "quorvane-test-no-such-opener";
  const auto a = good_asset();
  offer({a});
  auto done = download(a);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No such file or directory (os error 2)");
  // The call reports an error, yet the package stays and the log names its path, so the user can
  // still open it by hand.
  EXPECT_EQ(dir_.read(target()), package_);
  EXPECT_NE(log().find(R"(context={"path":")" + target().string() + "\"}"), std::string::npos);
}

TEST_F(UpdateDownloadTest, RedirectsOnlyOverHttps) {
  const auto moved = asset("/moved", hex_sha256(package_));
  const auto plain = asset("/plain", hex_sha256(package_));
  offer({moved, plain});
  auto refused = download(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to download update asset: ", 0), 0u) << refused.error();
  // The one request is the HTTPS one that answered with the redirect; the plain address was not
  // followed.
  EXPECT_EQ(stub_.requests().size(), 1u);
  EXPECT_TRUE(entries().empty());

  auto done = download(moved);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(dir_.read(target()), package_);
}

TEST_F(UpdateDownloadTest, TwoDownloadsOfOnePackageDoNotMix) {
  const auto a = good_asset();
  offer({a});
  Status first, second;
  // Both calls aim at the same final name. Whichever ends last, that name must hold a whole
  // package, and neither may leave a partial file behind. The results are read only after join, so
  // there is no race on them.
  std::thread t([&] { first = download(a); });
  second = download(a);
  t.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(dir_.read(target()), package_);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(UpdateDownloadTest, CheckThenDownloadTheSelectedPackage) {
  const std::string sha = hex_sha256(package_);
  // Replaces the fixture's routes: /pkg still sends the package, and every other path, including
  // the check's, gets an answer whose single asset points back at this server.
  stub_.route([&](const testing::StubRequest& r) {
    if (r.path() == "/pkg") return respond(200, package_);
    return respond(200, R"({"ok":true,"data":{"update_available":true,"current_version":"5.7.0",)"
                        R"("latest_version":"5.8.0","release":{"id":1,"version":"5.8.0"},)"
                        R"("assets":[{"platform":"linux","format":"appimage","url":")" +
                            stub_.base_url() + R"(/pkg","sha256":")" + sha + R"("}]}})");
  });
  // The fixture leaves this at the build's origin, so it has to be set before a check is run.
  options_.base_url = stub_.base_url();
  auto checked = update_check(*app_, options_);
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->selected_asset);
  // There is no offer() here: the check itself must have remembered the asset. Without a version
  // the file name says "latest".
  auto done = download(*checked->selected_asset, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(opened(), (updates() / "quorvane-linux-latest.AppImage").string() + "\n");
}

TEST(UpdateDownloadFilesTest, DigestOfAFileNeverThroughALink) {
  test::TempDir dir("qv-update-sha");
  const auto file = dir.write("abc", "abc");
  // The published SHA-256 of "abc", so this does not lean on the hex_sha256 helper above.
  EXPECT_EQ(sha256_file(file).value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::create_symlink(file, dir.file("link"));
  // The link leads to the very file that was just read, so the failure comes from the link itself
  // and not from its target.
  auto linked = sha256_file(dir.file("link"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().rfind("Could not open downloaded update: ", 0), 0u);
}

TEST(UpdateDownloadFilesTest, CacheFolderFromTheEnvironment) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // Copies the text before setenv can invalidate the pointer, and keeps "unset" apart from "set
  // but empty", so the end of the test can restore either.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", "/somewhere/cache", 1);
  EXPECT_EQ(user_cache_dir(), fs::path("/somewhere/cache"));
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  // A relative value is ignored, as the XDG rules ask, and the folder falls back to one named
  // .cache.
  auto fallback = user_cache_dir();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->filename(), ".cache");
  if (restore) {
    ::setenv("XDG_CACHE_HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace quorvane::commands
