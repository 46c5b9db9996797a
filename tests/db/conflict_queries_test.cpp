/*
 * Tests how freshly found conflicts are merged with the stored ones. Reconciliation reads the
 * unresolved rows of a pair, optionally within one folder, updates those found again, inserts the
 * new ones, deletes those that vanished and returns the paths it inserted. It must take effect as
 * a whole or not at all, which is tested with a failing insert and with a read that is interrupted
 * half-way. Other tests cover resolving, listing, deleting by path and holding a path. Most
 * results are compared as text rows that show which id, time, resolution and size survived.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include <fmt/core.h>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::query_i64;
using testing::query_texts;

// The id is built before path is moved from; swapping those lines would leave it without the path.
// local_size doubles as a marker: it appears in the output of rows() and tells which record was
// written last.
Conflict fresh(std::string path, std::int64_t local_size = 1, std::string pair = "p1") {
  Conflict c;
  c.id = "new-" + path;
  c.sync_pair_id = std::move(pair);
  c.relative_path = std::move(path);
  c.local_size = local_size;
  c.remote_size = local_size + 1;
  c.local_hash = "lh";
  c.detected_at = "2026-02-01T00:00:00+00:00";
  return c;
}

// Breaks the stored-side read of the reconciliation part-way: once armed, the
// SELECT of the stored unresolved rows is interrupted after some rows.
class StoredSideInterrupter {
 public:
  // Installs both handlers on the connection it is given, with this object as their context, so
  // connections set up through it share one countdown.
  std::function<SqlResult<void>(Connection&)> hook() {
    return [this](Connection& c) -> SqlResult<void> {
      sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &StoredSideInterrupter::on_statement, this);
      // The 1 asks SQLite to call back about every virtual machine instruction, which makes the
      // countdown a count of such steps.
      sqlite3_progress_handler(c.handle(), 1, &StoredSideInterrupter::on_progress, this);
      return ok();
    };
  }
  // Zero is the unarmed state, in which the progress handler lets statements run on.
  void arm(int after_vm_steps) { countdown_ = after_vm_steps; }
  [[nodiscard]] bool fired() const { return fired_; }

 private:
  // Runs as a statement starts and notes whether it is the read of the stored rows, so that other
  // statements do not use up the countdown. The test is a plain prefix match: if the store's query
  // text changes, it no longer matches and the interruption never fires.
  static int on_statement(unsigned, void* ctx, void* p, void*) {
    auto* self = static_cast<StoredSideInterrupter*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    self->in_stored_read_ = sql != nullptr && std::string_view(sql).rfind(
                                                  "SELECT id, relative_path, detected_at", 0) == 0;
    return 0;
  }
  static int on_progress(void* ctx) {
    auto* self = static_cast<StoredSideInterrupter*>(ctx);
    if (!self->in_stored_read_ || self->countdown_ <= 0) return 0;
    // A non-zero return makes SQLite stop the statement with "interrupted". The countdown is then
    // 0 and the check above lets later statements pass, so one arm() causes one failure.
    if (--self->countdown_ == 0) {
      self->fired_ = true;
      return 1;
    }
    return 0;
  }

  std::atomic<int> countdown_{0};
  std::atomic<bool> in_stored_read_{false};
  std::atomic<bool> fired_{false};
};

class ConflictTest : public testing::StoreTest {
 protected:
  DbPoolOptions options() override {
    auto o = testing::robust_options();
    // Connections of this fixture carry the handlers in each test, but they have no effect until
    // arm() is called.
    o.extra_setup = interrupter_.hook();
    return o;
  }

  // relative_path, ids and detected_at of the pair's rows, sorted.
  std::vector<std::string> rows(std::string_view pair = "p1") {
    auto conn = raw();
    // Gives one string per row, such as "a.txt|new-a.txt|2026-02-01T00:00:00+00:00|-|1", where a
    // dash stands for NULL. Sorting by id after path keeps the output stable when a path has
    // several rows.
    return query_texts(conn,
                       "SELECT relative_path || '|' || id || '|' || detected_at || '|' || "
                       "coalesce(resolution, '-') || '|' || coalesce(local_size, '-') "
                       "FROM conflicts WHERE sync_pair_id = ?1 ORDER BY relative_path, id",
                       {std::string(pair)});
  }
  // Replaces rather than adds: unresolved rows of p1 whose path is missing from the list are
  // deleted by this call.
  void store(std::vector<Conflict> list) {
    auto r = db_->reconcile_conflicts("p1", std::nullopt, list);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  StoredSideInterrupter interrupter_;
};

TEST_F(ConflictTest, PersistingConflictsKeepTheirIdentity) {
  auto first = db_->reconcile_conflicts("p1", std::nullopt,
                                        {fresh("c.txt"), fresh("a.txt"), fresh("b.txt")});
  ASSERT_TRUE(first);
  // New paths are reported in the order of the input, not sorted.
  EXPECT_EQ(*first, (std::vector<std::string>{"c.txt", "a.txt", "b.txt"}));

  auto later = [](std::string p) {
    auto c = fresh(std::move(p), 99);
    // Reads the path from c because p has been moved from by now.
    c.id = "later-" + c.relative_path;
    c.detected_at = "2026-03-01T00:00:00+00:00";
    return c;
  };
  auto second = db_->reconcile_conflicts("p1", std::nullopt,
                                         {later("a.txt"), later("b.txt"), later("c.txt")});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  // The first id and detection time stay while the size becomes 99. Anything that refers to a
  // conflict by its id therefore survives a repeated scan.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "a.txt|new-a.txt|2026-02-01T00:00:00+00:00|-|99",
                        "b.txt|new-b.txt|2026-02-01T00:00:00+00:00|-|99",
                        "c.txt|new-c.txt|2026-02-01T00:00:00+00:00|-|99",
                    }));
}

TEST_F(ConflictTest, VanishedUnresolvedRowsGoResolvedRowsStay) {
  store({fresh("a.txt"), fresh("b.txt")});
  ASSERT_TRUE(db_->resolve_conflict("new-a.txt", "keep_local"));
  // An empty list means that no conflict exists any more, so the unresolved b.txt goes. The
  // resolved a.txt is not part of the comparison and stays with its choice.
  auto r = db_->reconcile_conflicts("p1", std::nullopt, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"a.txt|new-a.txt|2026-02-01T00:00:00+00:00|keep_local|1"}));

  // A path with only a resolved row is a new conflict.
  auto again = fresh("a.txt", 5);
  again.id = "again-a.txt";
  r = db_->reconcile_conflicts("p1", std::nullopt, {again});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"a.txt"});
  // The resolved row and the new unresolved one now stand side by side for the same path.
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ConflictTest, FolderScopeKeepsItsOwnPathsOnly) {
  // The folder covers the path "docs" itself and whatever lies below "docs/". The names docs2 and
  // documents merely share its first letters and must stay out.
  const std::vector<std::string> stored = {"docs/a.txt", "docs/sub/b.txt", "docs", "docs2/a.txt",
                                           "documents"};
  struct Case {
    std::optional<std::string> folder;
    std::vector<std::string> remaining;
  };
  // Slashes at both ends are ignored, so "/docs/" equals "docs". If nothing but slashes is given,
  // the scope is the whole pair, as with no folder.
  const Case cases[] = {
      {"docs", {"docs2/a.txt", "documents"}},
      {"/docs/", {"docs2/a.txt", "documents"}},
      {"", {}},
      {"///", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("<none>"));
    ASSERT_TRUE(db_->reconcile_conflicts("p1", std::nullopt, {}));  // start empty
    std::vector<Conflict> all;
    for (const auto& p : stored) all.push_back(fresh(p));
    store(all);
    auto r = db_->reconcile_conflicts("p1", c.folder, {});
    ASSERT_TRUE(r);
    std::vector<std::string> left;
    // Keeps just the path, the part before the first separator in the text from rows().
    for (const auto& row : rows()) left.push_back(row.substr(0, row.find('|')));
    std::vector<std::string> expected = c.remaining;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

TEST_F(ConflictTest, ScopedUpdateLeavesOutOfScopeRowsAlone) {
  store({fresh("docs/a.txt"), fresh("docs2/a.txt")});
  // Same paths again under the folder "docs": docs/a.txt is updated; the
  // record for docs2/a.txt is outside the scope and therefore new.
  auto out_of_scope = fresh("docs2/a.txt", 7);
  out_of_scope.id = "second-docs2";
  auto r =
      db_->reconcile_conflicts("p1", std::string("docs"), {fresh("docs/a.txt", 7), out_of_scope});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"docs2/a.txt"});
  // The stored docs2/a.txt is neither matched nor deleted, as it lies outside the scope. The path
  // therefore ends up with two unresolved rows, the old one with size 1 and the inserted one with
  // size 7.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "docs/a.txt|new-docs/a.txt|2026-02-01T00:00:00+00:00|-|7",
                        "docs2/a.txt|new-docs2/a.txt|2026-02-01T00:00:00+00:00|-|1",
                        "docs2/a.txt|second-docs2|2026-02-01T00:00:00+00:00|-|7",
                    }));
}

TEST_F(ConflictTest, DuplicatePathsInOneCall) {
  auto twin = fresh("new.txt", 2);
  twin.id = "twin";
  auto r = db_->reconcile_conflicts("p1", std::nullopt, {fresh("new.txt"), twin});
  ASSERT_TRUE(r);
  // Neither record finds a stored row, so both are inserted and the path is reported twice.
  // Records of one call are not matched against each other.
  EXPECT_EQ(*r, (std::vector<std::string>{"new.txt", "new.txt"}));

  store({fresh("x.txt")});  // also deletes both new.txt rows: not in this list
  auto a = fresh("x.txt", 3);
  auto b = fresh("x.txt", 4);
  // Here both records match the one stored row and update it in turn, so the later size 4 remains
  // and nothing is reported as new.
  r = db_->reconcile_conflicts("p1", std::nullopt, {a, b});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rows(), std::vector<std::string>{"x.txt|new-x.txt|2026-02-01T00:00:00+00:00|-|4"});
}

TEST_F(ConflictTest, FailingInsertUndoesTheWholeReconciliation) {
  store({fresh("gone.txt"), fresh("kept.txt")});
  const auto before = rows();
  auto bad = fresh("bad.txt");
  // The insert takes the pair from the record, not from the call's argument, so it breaks the
  // foreign key although the call names p1.
  bad.sync_pair_id = "ghost";
  auto r =
      db_->reconcile_conflicts("p1", std::nullopt, {fresh("kept.txt", 50), fresh("new.txt"), bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "SQLite error: FOREIGN KEY constraint failed");
  // The changes asked for gone.txt, kept.txt and new.txt must all be absent: the first is still
  // stored, the second keeps its size and the third does not exist.
  EXPECT_EQ(rows(), before);
}

TEST_F(ConflictTest, FailedReadOfTheStoredSideFailsTheCall) {
  std::vector<Conflict> many;
  for (int i = 0; i < 40; ++i) many.push_back(fresh(fmt::format("f{:02}", i)));
  store(many);
  const auto before = rows();
  // The same conflicts found again, with new ids as every preview makes them:
  // with a half-read stored side the rows not yet read would be inserted a
  // second time.
  for (auto& c : many) c.id = "next-" + c.relative_path;
  // 300 steps have to be fewer than reading the 40 rows takes. Otherwise the SELECT finishes and
  // the check of fired() fails before the result is judged.
  interrupter_.arm(300);
  auto r = db_->reconcile_conflicts("p1", std::nullopt, many);
  ASSERT_TRUE(interrupter_.fired());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "SQLite error: interrupted");
  EXPECT_EQ(rows(), before);
  // Once the database reads again, the call works and changes nothing.
  auto again = db_->reconcile_conflicts("p1", std::nullopt, many);
  ASSERT_TRUE(again);
  // The new ids are ignored because each path matches its stored row. The interruption does not
  // repeat, since the countdown has run out.
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(rows().size(), 40u);
}

TEST_F(ConflictTest, ResolveListAndResolutions) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/p2")));
  auto older = fresh("o.txt");
  // The three dates in play are January for o.txt, February for m.txt and e.txt, and May for
  // n.txt, so the order of the list below follows from the detection time.
  older.detected_at = "2026-01-01T00:00:00+00:00";
  auto newer = fresh("n.txt", 1, "p2");
  newer.detected_at = "2026-05-01T00:00:00+00:00";
  store({older, fresh("m.txt"), fresh("e.txt")});
  ASSERT_TRUE(db_->reconcile_conflicts("p2", std::nullopt, {newer}));

  auto missing = db_->resolve_conflict("ghost", "keep_local");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Not found: Conflict ghost");

  ASSERT_TRUE(db_->resolve_conflict("new-m.txt", "keep_remote"));
  ASSERT_TRUE(db_->resolve_conflict("new-e.txt", ""));  // resolved, but no choice to apply
  auto unresolved = db_->list_unresolved_conflicts();
  ASSERT_TRUE(unresolved);
  ASSERT_EQ(unresolved->size(), 2u);
  EXPECT_EQ((*unresolved)[0].id, "new-n.txt");  // newest first, across pairs
  EXPECT_EQ((*unresolved)[1].id, "new-o.txt");
  // The whole record is compared, so hash, sizes and time have to come back unchanged.
  EXPECT_EQ((*unresolved)[1], older);

  auto resolutions = db_->get_conflict_resolutions("p1");
  ASSERT_TRUE(resolutions);
  // o.txt is unresolved and n.txt belongs to p2, so neither may appear in the map for p1.
  EXPECT_EQ(*resolutions, (std::unordered_map<std::string, std::string>{{"m.txt", "keep_remote"}}));
  auto conn = raw();
  // Both resolve calls set resolved_at, including the one for e.txt, which the map above leaves
  // out.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM conflicts WHERE resolved_at IS NOT NULL"), 2);
}

TEST_F(ConflictTest, DeleteByPathsIsScopedToThePair) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/p2")));
  store({fresh("a"), fresh("b"), fresh("c")});
  auto other = fresh("a", 1, "p2");
  other.id = "p2-a";
  ASSERT_TRUE(db_->reconcile_conflicts("p2", std::nullopt, {other}));
  // An unknown path such as zzz is ignored. Of p1 only b remains, and the row for path a in p2 is
  // untouched.
  ASSERT_TRUE(db_->delete_conflicts_by_paths("p1", {"a", "c", "zzz"}));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows("p2").size(), 1u);
}

// A path held during a batch replaces every row of that path in its pair: a
// resolution stored for it was chosen for other versions and must not decide
// the next sync of these.
TEST_F(ConflictTest, HoldingAPathReplacesItsRowsInThatPairOnly) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/p2")));
  auto old = fresh("a.txt");
  // A separate id, because the second store call below adds another row for a.txt with the id
  // new-a.txt.
  old.id = "old-a.txt";
  store({old, fresh("b.txt")});
  ASSERT_TRUE(db_->resolve_conflict("old-a.txt", "keep_local"));
  store({fresh("a.txt"), fresh("b.txt")});  // an unresolved row of a.txt beside the resolved one
  auto other = fresh("a.txt", 1, "p2");
  other.id = "p2-a.txt";
  ASSERT_TRUE(db_->reconcile_conflicts("p2", std::nullopt, {other}));

  auto held = fresh("a.txt", 7);
  held.id = "held-a.txt";
  held.detected_at = "2026-04-01T00:00:00+00:00";
  // The pair and path are taken from the record itself. Both earlier rows of a.txt, resolved and
  // unresolved, are replaced by this one, which brings its own id and time instead of keeping the
  // stored ones as reconciliation does.
  ASSERT_TRUE(db_->hold_conflict(held));

  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "a.txt|held-a.txt|2026-04-01T00:00:00+00:00|-|7",
                        "b.txt|new-b.txt|2026-02-01T00:00:00+00:00|-|1",
                    }));
  EXPECT_EQ(rows("p2").size(), 1u);
  auto resolutions = db_->get_conflict_resolutions("p1");
  ASSERT_TRUE(resolutions);
  // The keep_local choice went with its row, so the new versions of a.txt wait for a fresh
  // decision.
  EXPECT_TRUE(resolutions->empty());
}

}  // namespace
}  // namespace quorvane::db
