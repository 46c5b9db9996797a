// The program installed as a desktop application: `cmake --install` into a
// temporary DESTDIR gives a desktop entry and AppStream metadata that the
// desktop's own validators accept, every file they name is in the tree, and
// the Debian package built from the same tree carries those files and the
// dependencies the program needs to run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/version.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Checks the install and the package by running the real tools as child processes and reading what
// they leave behind. The InstalledTree tests share one install made before the first of them, and
// look up paths in it through the fixture's helpers. The package test stands apart: it runs CPack
// on the build folder and inspects the resulting .deb with dpkg-deb. Text from either side is
// picked apart with small regex helpers, and a failed command shows its own output in the test's
// message.
constexpr std::string_view kAppId = QUORVANE_APP_ID;
constexpr std::string_view kPrefix = "usr";

struct Ran {
  bool ok = false;
  std::string out;
  std::string report;  // what to show when it failed
};

// A program that cannot be started and one that exits with an error both give ok == false; the
// report tells them apart. It is filled on success too, so later checks can print the output of a
// command that worked.
Ran run(const std::vector<std::string>& argv,
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::Command cmd(argv);
  for (const auto& [k, v] : env) cmd.env(k, v);
  Ran r;
  auto output = process::run(cmd);
  if (!output) {
    r.report = argv.front() + ": " + output.error().message;
    return r;
  }
  r.ok = output->status.success();
  r.out = output->stdout_text;
  r.report = argv.front() + " " + output->status.to_string() + "\n" + output->stdout_text +
             output->stderr_text;
  return r;
}

// A file that cannot be opened reads as an empty string, so the checks on its content fail rather
// than this function.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key=` in a desktop entry, when present.
std::optional<std::string> entry_value(const std::string& entry, const std::string& key) {
  std::smatch m;
  // The key must stand at the start of a line, so looking up "Exec" does not stop at "TryExec=".
  // Group 1 is that line start and group 2 the value. The key goes into the pattern unescaped and
  // must hold no regex characters.
  if (std::regex_search(entry, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2].str();
  return std::nullopt;
}

// A field of `dpkg-deb -I` output (control fields indented by one space).
std::optional<std::string> control_field(const std::string& info, const std::string& key) {
  std::smatch m;
  if (std::regex_search(info, m, std::regex("(^|\n) " + key + ": ([^\n]*)"))) return m[2].str();
  return std::nullopt;
}

// Collects the first capture group of each match, so the pattern needs at least one group.
std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  // The iterator keeps a pointer to the regex, so it has to be a named object that outlives the
  // loop.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// One install shared by the tests of the tree: installing is the slow part.
class InstalledTree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is made when the suite starts and removed when it ends,
    // not at static initialization and program exit.
    destdir_ = new test::TempDir("qv-destdir");
    const Ran installed = run(
        {QUORVANE_CMAKE, "--install", QUORVANE_BUILD_DIR, "--prefix", "/" + std::string(kPrefix)},
        {{"DESTDIR", destdir_->path().string()}});
    // An empty report stands for success. The result is kept rather than asserted here, so that
    // SetUp() can fail each test with the reason.
    install_report_ = new std::string(installed.ok ? "" : installed.report);
  }
  static void TearDownTestSuite() {
    delete destdir_;
    delete install_report_;
  }
  void SetUp() override { ASSERT_EQ(*install_report_, "") << "cmake --install failed"; }

  // These paths are functions because destdir_ is null until the suite's setup has run.
  static fs::path prefix() { return destdir_->path() / kPrefix; }
  static fs::path data() { return prefix() / QUORVANE_INSTALL_DATADIR; }
  static fs::path desktop_entry() {
    return data() / "applications" / (std::string(kAppId) + ".desktop");
  }
  static fs::path metainfo() {
    return data() / "metainfo" / (std::string(kAppId) + ".metainfo.xml");
  }

  static test::TempDir* destdir_;
  static std::string* install_report_;
};
test::TempDir* InstalledTree::destdir_ = nullptr;
std::string* InstalledTree::install_report_ = nullptr;

TEST_F(InstalledTree, DesktopEntryAndMetadataPassTheDesktopValidators) {
  struct Case {
    std::vector<std::string> validator;
    fs::path file;
  };
  for (const Case& c : {Case{{"desktop-file-validate"}, desktop_entry()},
                        Case{{"appstreamcli", "validate", "--no-net", "--pedantic"}, metainfo()}}) {
    SCOPED_TRACE(c.file.filename().string());
    ASSERT_TRUE(fs::exists(c.file));
    std::vector<std::string> argv = c.validator;
    argv.push_back(c.file.string());
    const Ran checked = run(argv);
    EXPECT_TRUE(checked.ok) << checked.report;
  }
}

TEST_F(InstalledTree, EveryFileTheEntryAndTheMetadataNameIsInstalled) {
  const std::string entry = read_file(desktop_entry());
  const fs::path bin = prefix() / QUORVANE_INSTALL_BINDIR;
  for (const char* key : {"Exec", "TryExec"}) {
    const auto value = entry_value(entry, key);
    ASSERT_TRUE(value) << key;
    // Exec may carry arguments: "prog %U" gives "prog". Without a space, find() returns npos and
    // substr() keeps the whole value.
    const std::string program = value->substr(0, value->find(' '));
    EXPECT_TRUE(fs::exists(bin / program)) << key << "=" << *value;
  }

  // The icon: scalable, and one bitmap in every size folder of the theme
  // that the install fills, so no desktop has to scale a 16-pixel image up.
  const auto icon = entry_value(entry, "Icon");
  ASSERT_TRUE(icon);
  const fs::path hicolor = data() / "icons" / "hicolor";
  EXPECT_TRUE(fs::exists(hicolor / "scalable" / "apps" / (*icon + ".svg")));
  std::vector<std::string> sizes;
  for (const auto& dir : fs::directory_iterator(hicolor)) {
    if (dir.path().filename() == "scalable") continue;
    // A size folder may hold other kinds of icons, such as status, without any application icon.
    if (!fs::exists(dir.path() / "apps")) continue;
    sizes.push_back(dir.path().filename().string());
    EXPECT_TRUE(fs::exists(dir.path() / "apps" / (*icon + ".png"))) << dir.path();
  }
  // The loop above accepts whatever sizes it finds, even none, so the required ones are checked by
  // name.
  for (const char* expected : {"16x16", "32x32", "48x48", "128x128", "256x256"}) {
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), expected), sizes.end()) << expected;
  }
  for (const char* tray : {"quorvane-tray-idle", "quorvane-tray-syncing", "quorvane-tray-attention",
                           "quorvane-tray-error"}) {
    EXPECT_TRUE(fs::exists(hicolor / "scalable" / "status" / (std::string(tray) + ".svg")));
    EXPECT_TRUE(fs::exists(hicolor / "32x32" / "status" / (std::string(tray) + ".png")));
  }

  const std::string meta = read_file(metainfo());
  const auto launchables = all_matches(meta, R"(<launchable type="desktop-id">([^<]+)<)");
  ASSERT_EQ(launchables.size(), 1u);
  EXPECT_TRUE(fs::exists(data() / "applications" / launchables[0])) << launchables[0];
  for (const auto& binary : all_matches(meta, R"(<binary>([^<]+)<)")) {
    EXPECT_TRUE(fs::exists(bin / binary)) << binary;
  }
  const std::vector<std::string> release{QUORVANE_VERSION};
  // Comparing whole vectors demands exactly one release entry, the version being built. The raw
  // string needs its own delimiter because the pattern contains a quote right after a parenthesis,
  // which would end a plain one.
  EXPECT_EQ(all_matches(meta, R"re(<release version="([^"]+)")re"), release);

  EXPECT_TRUE(fs::exists(prefix() / QUORVANE_INSTALL_MANDIR / "man1" / "quorvane.1.gz"));
}

TEST_F(InstalledTree, ManPageIsTheTerminalClientsOwnHelp) {
  // This runs the program from the installed tree, so the page is compared with the help of the
  // binary shipped beside it.
  const Ran help = run({(prefix() / QUORVANE_INSTALL_BINDIR / "quorvane").string(), "--help"});
  ASSERT_TRUE(help.ok) << help.report;
  const Ran man = run({"zcat", (prefix() / QUORVANE_INSTALL_MANDIR / "man1" / "quorvane.1.gz")});
  ASSERT_TRUE(man.ok) << man.report;
  // roff escapes every hyphen.
  const std::string page = std::regex_replace(man.out, std::regex(R"(\\-)"), "-");
  EXPECT_NE(page.find(std::string(".TH QUORVANE \"1\"")), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(page.find(std::string("\"quorvane ") + QUORVANE_VERSION + "\""), std::string::npos)
      << page.substr(0, 400);
  // Every subcommand of the help text, with its description.
  const auto items = all_matches(help.out, R"(\n  ([a-z][a-z-]+ +[^\n]+))");
  // With no items the loop below would pass without checking anything, for example after a change
  // in the help's layout.
  ASSERT_FALSE(items.empty()) << help.out;
  for (const auto& item : items) {
    // The first space ends the command's name, and the padding after it is skipped. An item "name
    // Some text" becomes ".TP", "name" and "Some text" on three lines, which must appear together
    // in the page.
    const auto gap = item.find(' ');
    const std::string entry =
        ".TP\n" + item.substr(0, gap) + "\n" + item.substr(item.find_first_not_of(' ', gap)) + "\n";
    EXPECT_NE(page.find(entry), std::string::npos) << entry;
  }
}

TEST(DebianPackage, CarriesTheInstalledFilesAndTheirDependencies) {
  const test::TempDir out("qv-package");
  const Ran built =
      run({QUORVANE_CPACK, "-G", "DEB", "--config",
           std::string(QUORVANE_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path().string()});
  ASSERT_TRUE(built.ok) << built.report;
  std::vector<fs::path> debs;
  for (const auto& f : fs::directory_iterator(out.path())) {
    if (f.path().extension() == ".deb") debs.push_back(f.path());
  }
  // The output folder is new and empty, so one .deb in it must come from this run, and debs[0] is
  // valid below.
  ASSERT_EQ(debs.size(), 1u) << built.report;
  // rfind() with position 0 can match at the start alone, which makes this a prefix test; the rest
  // of the file name is left open.
  EXPECT_EQ(debs[0].filename().string().rfind(std::string("quorvane_") + QUORVANE_VERSION + "_", 0),
            0u)
      << debs[0];

  const Ran listing = run({"dpkg-deb", "-c", debs[0].string()});
  ASSERT_TRUE(listing.ok) << listing.report;
  const std::string app_id(kAppId);
  for (const std::string& file : std::vector<std::string>{
           "./usr/bin/quorvane", "./usr/share/applications/" + app_id + ".desktop",
           "./usr/share/metainfo/" + app_id + ".metainfo.xml",
           "./usr/share/icons/hicolor/scalable/apps/" + app_id + ".svg",
           "./usr/share/icons/hicolor/48x48/apps/" + app_id + ".png",
           "./usr/share/icons/hicolor/32x32/status/quorvane-tray-idle.png",
           "./usr/share/quorvane/icons/128x128.png", "./usr/share/man/man1/quorvane.1.gz"}) {
    // The space before and the newline after pin the whole path, so a longer name that merely
    // contains this one does not count.
    EXPECT_NE(listing.out.find(" " + file + "\n"), std::string::npos) << file;
  }

  const Ran info = run({"dpkg-deb", "-I", debs[0].string()});
  ASSERT_TRUE(info.ok) << info.report;
  // A missing field gives an empty optional, which is unequal to the version and fails here
  // without being dereferenced.
  EXPECT_EQ(control_field(info.out, "Version"), QUORVANE_VERSION) << info.out;
  const auto depends = control_field(info.out, "Depends");
  ASSERT_TRUE(depends) << info.out;
  // rclone is declared; the libraries come from dpkg-shlibdeps, with the
  // versions it computed.
  for (const char* needed : {"rclone", "libc6 (>= ", "libgtk-3-0 (>= ", "libwebkit2gtk-4.1-0 (>= ",
                             "libsqlite3-0 (>= ", "libsecret-1-0 (>= "}) {
    // The library names include the opening of a version bound, so a dependency listed without a
    // minimum version fails; rclone needs just its name.
    EXPECT_NE(depends->find(needed), std::string::npos) << needed << " in " << *depends;
  }
}

}  // namespace
}  // namespace quorvane
