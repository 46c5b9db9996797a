// Fuzzed argument objects for every command of the page's table, through the
// real dispatcher on a started headless application with private stores:
// wrong types, huge numbers, deep nesting, invalid UTF-8, paths climbing out
// with "..". Every call answers; a refusal is a readable text and leaves the
// database and every file of the private home exactly as they were.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <random>

#include "app/save_grants.h"
#include "shell/command_table.h"
#include "shell/shell_test_support.h"

namespace quorvane::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every row of every table, in a stable order.
std::string dump_database(const fs::path& file) {
  // SQLite may hand out a handle even when opening fails, so the error path closes it too; closing
  // a null handle does nothing.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<cannot open>";
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
        return 0;
      },
      &tables, nullptr);
  std::string dump;
  for (const auto& table : tables) {
    std::vector<std::string> rows;
    const std::string sql = "SELECT * FROM \"" + table + "\"";
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string row;
          // NULL is written as "<null>" to tell it from an empty string, and each value ends with
          // a separator byte so that "ab","c" and "a","bc" give different rows.
          for (int i = 0; i < n; ++i) row += std::string(values[i] ? values[i] : "<null>") + "\x1f";
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    // SELECT without ORDER BY promises no order, so the rows are sorted to make two dumps of equal
    // data compare equal.
    std::sort(rows.begin(), rows.end());
    dump += "== " + table + "\n";
    for (const auto& r : rows) dump += r + "\n";
  }
  sqlite3_close(db);
  return dump;
}

// Every file under `root` but the database's own files, with content and mode.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto name = it->path().filename().string();
    // Matches ".db" anywhere in the name, which also covers side files such as sync-state.db-wal.
    // Those can change while the rows stay the same; the rows are compared by dump_database
    // instead.
    if (name.find(".db") != std::string::npos || name.ends_with(".log")) continue;
    if (it->is_directory()) {
      // Directories get an entry of their own, so creating or removing an empty one shows up as a
      // change.
      out[rel] = "<dir>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
  }
  return out;
}

// A hostile value of any kind.
class BadValues {
 public:
  explicit BadValues(std::uint32_t seed) : gen_(seed) {}

  Json any() {
    // pick(9) gives 0 to 8, and 8 lands in the default branch, an empty object.
    switch (pick(9)) {
      case 0:
        return text();
      case 1:
        return number();
      case 2:
        return pick(2) == 0;
      case 3:
        return nullptr;
      case 4:
        return nested(pick(3) == 0 ? 3000 : 8);
      // One nested value in three is 3000 levels deep; the others have 8 levels, close to what a
      // real payload might hold.
      case 5:
        return Json::array({text(), number()});
      case 6:
        return Json::object({{"id", text()}, {"path", path()}});
      case 7:
        return path();
      default:
        return Json::object();
    }
  }

  Json text() {
    // Mixes broken UTF-8 (a stray byte, a cut sequence, an encoded surrogate) with valid but
    // awkward text. The explicit length keeps the NUL inside its string.
    static const std::vector<std::string> texts = {"",
                                                   " ",
                                                   "p1",
                                                   "\xff\xfe",
                                                   "a\xc3",
                                                   "\xed\xa0\x80",
                                                   std::string("nul\0in", 6),
                                                   std::string(70000, 'x'),
                                                   "'; DROP TABLE sync_pairs; --",
                                                   "%s%n",
                                                   "\u202e",
                                                   "gd:",
                                                   ":local:",
                                                   "../",
                                                   "null"};
    return texts[pick(texts.size())];
  }

  Json number() {
    switch (pick(7)) {
      case 0:
        return std::numeric_limits<std::int64_t>::min();
      case 1:
        // Does not fit a signed 64-bit integer, so a handler that reads it as one without a range
        // check would get a different number.
        return std::numeric_limits<std::uint64_t>::max();
      case 2:
        return 1e308;
      case 3:
        return -1;
      case 4:
        return 0.5;
      case 5:
        // JSON has no NaN: the library holds it as a number in memory but prints it as null, so a
        // trace showing null may stand for this case.
        return std::numeric_limits<double>::quiet_NaN();
      default:
        return 99999999999LL;
    }
  }

  Json path() {
    static const std::vector<std::string> paths = {"../../../../etc/passwd",
                                                   "/tmp/../../etc/shadow",
                                                   "..",
                                                   "a/../../b",
                                                   "/",
                                                   "~/..",
                                                   "/proc/self/mem",
                                                   "C:\\..\\x",
                                                   "x/./../../../y"};
    return paths[pick(paths.size())];
  }

  Json nested(int depth) {
    Json j = "leaf";
    // Wraps the value from the inside out, choosing an array or an object at each level. With
    // depth 2 the result may be {"k":["leaf"]}.
    for (int i = 0; i < depth; ++i) j = pick(2) == 0 ? Json::array({std::move(j)}) : Json{{"k", j}};
    return j;
  }

  // Returns 0 to n - 1, both included. n must be at least 1, because n - 1 would wrap around for
  // 0.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }

 private:
  std::mt19937 gen_;
};

class BadCommandInput : public shell::testing::CommandTableFixture {
 protected:
  BadCommandInput() : CommandTableFixture("warn") {}

  app::InvokeAnswer call(const std::string& name, Json args) {
    return shell::testing::invoke(dispatcher_, started_.app, name, std::move(args));
  }

  // Joins rows and files into one text, so a single comparison covers both. The maps and sorted
  // rows keep the order fixed between calls.
  std::string state() {
    std::string s = dump_database(home_.data_dir() / "sync-state.db");
    for (const auto& [rel, content] : files_under(home_.dir().path()))
      s += rel + "=" + content + "\n";
    return s;
  }
};

// Arguments of the declared keys with values of the wrong kind, plus whole
// argument payloads that are not objects at all.
Json fuzzed_args(const shell::CommandRow& entry, BadValues& bad) {
  // One draw in eight replaces the whole payload and one leaves it empty. The other six fill in
  // the declared keys, so that most calls get past the outer shape and reach the checks on single
  // values.
  switch (bad.pick(8)) {
    case 0:
      return bad.any();  // not even an object, most of the time
    case 1:
      return Json::object();
    default:
      break;
  }
  Json args = Json::object();
  for (const auto& arg : entry.args) {
    // Drops about one key in five, so missing arguments are tried together with bad ones.
    if (bad.pick(5) == 0) continue;
    args[std::string(arg.key)] = bad.any();
  }
  if (bad.pick(4) == 0) args["unexpected"] = bad.any();
  return args;
}

TEST_F(BadCommandInput, EveryCommandRefusesHostileArgumentsClearlyAndChangesNothing) {
  const char* rounds_env = std::getenv("QUORVANE_FUZZ_ROUNDS");
  // atoi gives 0 for a text that is no number; then no call is made and the last check, refused >
  // 0, fails.
  const int rounds = rounds_env ? std::atoi(rounds_env) : 12;
  // One generator with a fixed seed serves all commands, so a run can be repeated. Changing the
  // rounds or the command table shifts the values for every later command.
  BadValues bad(20261217);
  int refused = 0;
  for (const auto& entry : shell::command_rows()) {
    const std::string name(entry.name);
    for (int round = 0; round < rounds; ++round) {
      Json args = fuzzed_args(entry, bad);
      // The default dump throws on invalid UTF-8, which these arguments often contain; the replace
      // handler substitutes it. The cut at 300 characters keeps a 70000-character text out of the
      // trace.
      const std::string shown =
          args.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 300);
      SCOPED_TRACE(name + " " + shown);
      // Taken anew for each call, because an accepted call may rightly have changed the stores
      // since the last one.
      const std::string before = state();
      const auto answer = call(name, args);
      ASSERT_NE(answer.body, "<no answer>");
      ASSERT_NE(answer.body, "<not a command>");
      if (answer.ok) continue;  // accepted: whatever it did was a valid request
      ++refused;
      EXPECT_FALSE(answer.body.empty());
      EXPECT_LT(answer.body.size(), 4096u) << "an error text, not an echo of the input";
      EXPECT_EQ(state(), before) << "a refused call changed the stores or files: " << answer.body;
    }
  }
  // Guards against a run that proves nothing: if every call were accepted, the checks on refusals
  // would never have run.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quorvane::e2e
