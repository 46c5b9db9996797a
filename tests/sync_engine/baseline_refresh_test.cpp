// Paths both sides already agree on while their baseline row is missing or
// stale: a batch killed between placing a file and recording it, or a first
// sync of folders that already hold the same files. The preview records
// them, so the next one-sided edit syncs instead of being held as a
// conflict; paths that do not agree, or lie outside the request, never get a
// row.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine_test_util.h"
#include "support/file_text.h"
#include "sync_engine/baseline_refresh.h"

namespace quorvane::sync_engine::testing {
namespace {

class AgreeingPaths : public ExecutingEngineTest {
 protected:
  fs::path local_dir(const std::string& name) { return local_.path() / name; }
  fs::path remote_dir(const std::string& name) { return remote_root_ / name; }

  // A pair over local/<name> and a:<name> that holds conflicts for the user
  // (no strategy decides them), so a false conflict shows as one.
  db::SyncPair manual_pair(const std::string& name, const std::string& detection = "fast") {
    fs::create_directories(local_dir(name));
    fs::create_directories(remote_dir(name));
    db::SyncPair pair = make_pair(name, local_dir(name), "a:" + name, "bidirectional", detection);
    pair.conflict_resolution = "manual";
    return add_pair(pair);
  }

  SyncPreview planned(const std::string& pair_id, std::optional<std::string> path = std::nullopt) {
    auto p = preview(pair_id, std::move(path));
    EXPECT_TRUE(p) << p.error();
    return p ? *p : SyncPreview{};
  }

  void execute(const SyncPreview& p) {
    auto r = runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, nullptr));
    ASSERT_TRUE(r) << r.error();
  }

  std::map<std::string, db::FileMetadata> rows_of(const std::string& pair_id) {
    std::map<std::string, db::FileMetadata> out;
    auto rows = db_->get_file_metadata(pair_id);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (auto& r : *rows) out[r.relative_path] = r;
    }
    return out;
  }

  std::vector<std::string> row_paths(const std::string& pair_id) {
    std::vector<std::string> out;
    for (const auto& [rel, row] : rows_of(pair_id)) out.push_back(rel);
    return out;
  }

  // The row of `rel` describes both files as they are now, with the hashes
  // the next diff of that detection compares.
  void expect_row_matches_both_sides(const std::string& pair_id, const std::string& name,
                                     const std::string& rel, bool safe) {
    SCOPED_TRACE("row of " + rel);
    const auto rows = rows_of(pair_id);
    const auto it = rows.find(rel);
    ASSERT_NE(it, rows.end());
    const db::FileMetadata& row = it->second;
    const fs::path l = local_dir(name) / rel;
    const fs::path r = remote_dir(name) / rel;
    EXPECT_EQ(row.status, "synced");
    EXPECT_TRUE(row.synced_at.has_value());
    EXPECT_EQ(row.local_size, size_of(l));
    EXPECT_EQ(row.local_mod_time, mtime_text(l));
    EXPECT_EQ(row.remote_size, size_of(r));
    ASSERT_TRUE(row.remote_mod_time.has_value());
    EXPECT_TRUE(differ::mod_times_equal(*row.remote_mod_time, mtime_text(r)));
    if (safe) {
      EXPECT_EQ(row.local_hash, blake3_of_file(l));
      db::SyncPair pair;
      pair.id = pair_id;
      EXPECT_EQ(row.remote_hash, synced_row(pair, l, r, rel).remote_hash);
    }
  }
};

enum class Broken { StaleRow, MissingRow };
enum class EditSide { Local, Remote };

// A batch uploads a local edit and the program dies before it records the
// row: the old row comes back (stale) or the row is gone (missing). The next
// preview plans nothing and records the row; the next one-sided edit then
// syncs that way.
TEST_F(AgreeingPaths, AgreeingPathAfterAKilledBatchSyncsTheNextOneSidedEdit) {
  struct Case {
    const char* name;
    Broken broken;
    EditSide edit;
    bool safe;
  };
  const Case cases[] = {
      {"stale-local-fast", Broken::StaleRow, EditSide::Local, false},
      {"stale-remote-fast", Broken::StaleRow, EditSide::Remote, false},
      {"missing-local-fast", Broken::MissingRow, EditSide::Local, false},
      {"missing-remote-fast", Broken::MissingRow, EditSide::Remote, false},
      {"stale-local-safe", Broken::StaleRow, EditSide::Local, true},
      {"stale-remote-safe", Broken::StaleRow, EditSide::Remote, true},
      {"missing-remote-safe", Broken::MissingRow, EditSide::Remote, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const auto pair = manual_pair(name, c.safe ? "safe" : "fast");
    const fs::path l = local_dir(name) / "docs" / "f.txt";
    const fs::path r = remote_dir(name) / "docs" / "f.txt";
    write_file(l, "v1");
    write_file(r, "v1");
    const db::FileMetadata old_row = synced_row(pair, l, r, "docs/f.txt");
    store_baseline({old_row});

    write_file(l, "v2, placed by the batch", kT0 + 100);
    const SyncPreview upload = planned(name);
    ASSERT_EQ(only_change(upload), "updates/to_remote");
    ASSERT_NO_FATAL_FAILURE(execute(upload));
    ASSERT_EQ(test::read_text(r), "v2, placed by the batch");
    if (c.broken == Broken::StaleRow) {
      store_baseline({old_row});
    } else {
      ASSERT_TRUE(db_->delete_file_metadata_by_paths(pair.id, {"docs/f.txt"}));
    }

    const SyncPreview recovered = planned(name);
    EXPECT_EQ(only_change(recovered), "-");
    expect_row_matches_both_sides(pair.id, name, "docs/f.txt", c.safe);

    const bool local_edit = c.edit == EditSide::Local;
    write_file(local_edit ? l : r, "v3, edited on one side", kT0 + 200);
    const SyncPreview next = planned(name);
    EXPECT_EQ(only_change(next), local_edit ? "updates/to_remote" : "updates/to_local");
    EXPECT_TRUE(next.new_conflicts.empty());
  }
}

// Folders that already hold the same files on both sides sync for the first
// time: nothing to transfer, and a row for each, so a later one-sided edit
// is an update on either side.
TEST_F(AgreeingPaths, FirstSyncOfEqualFoldersRecordsEveryFile) {
  for (const bool safe : {false, true}) {
    const std::string name = safe ? "safe" : "fast";
    SCOPED_TRACE(name);
    manual_pair(name, name);
    for (const std::string rel : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
      write_file(local_dir(name) / rel, "same " + rel);
      write_file(remote_dir(name) / rel, "same " + rel);
    }

    EXPECT_EQ(only_change(planned(name)), "-");
    EXPECT_EQ(row_paths(name),
              (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
    for (const std::string rel : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
      expect_row_matches_both_sides(name, name, rel, safe);
    }

    write_file(local_dir(name) / "a.txt", "edited here", kT0 + 100);
    write_file(remote_dir(name) / "sub/b.txt", "edited in the cloud", kT0 + 100);
    const SyncPreview next = planned(name);
    std::vector<std::string> updates;
    for (const auto& u : next.updates) updates.push_back(u.relative_path + " " + u.direction);
    std::sort(updates.begin(), updates.end());
    EXPECT_EQ(updates, (std::vector<std::string>{"a.txt to_remote", "sub/b.txt to_local"}));
    EXPECT_TRUE(next.conflicts.empty());
    EXPECT_TRUE(next.creates.empty());
    EXPECT_TRUE(next.deletes.empty());
  }
}

// Sides that differ (in size, in time, or in content where safe mode sees
// it) never get a row, with or without an old one: the old row stays.
TEST_F(AgreeingPaths, PathsThatDoNotAgreeGetNoRow) {
  struct Case {
    const char* name;
    bool with_row;
    bool safe;
    std::string local;
    std::int64_t local_time;
    std::string remote;
    std::int64_t remote_time;
  };
  const Case cases[] = {
      {"new-other-size", false, false, "aa", kT0, "bbb", kT0},
      {"new-other-time", false, false, "same", kT0, "same", kT0 + 100},
      {"new-same-size-time-other-content", false, true, "v9", kT0, "v1", kT0},
      {"stale-other-size", true, false, "local-2", kT0 + 100, "remote-22", kT0 + 100},
      {"stale-same-size-time-other-content", true, true, "v8", kT0 + 100, "v9", kT0 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const auto pair = manual_pair(name, c.safe ? "safe" : "fast");
    const fs::path l = local_dir(name) / "f.txt";
    const fs::path r = remote_dir(name) / "f.txt";
    std::optional<db::FileMetadata> old_row;
    if (c.with_row) {
      write_file(l, "v1");
      write_file(r, "v1");
      old_row = synced_row(pair, l, r, "f.txt");
      store_baseline({*old_row});
    }
    write_file(l, c.local, c.local_time);
    write_file(r, c.remote, c.remote_time);

    const SyncPreview p = planned(name);
    EXPECT_EQ(only_change(p), "conflicts/conflict");
    const auto rows = rows_of(pair.id);
    if (old_row) {
      ASSERT_EQ(rows.count("f.txt"), 1u);
      EXPECT_EQ(rows.at("f.txt"), *old_row);
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

// A preview limited to a folder records only that folder; the folder of a
// nested pair is the nested pair's own, whatever the outer preview sees.
TEST_F(AgreeingPaths, RowsStayInsideTheRequestedScopeAndOutOfNestedPairs) {
  manual_pair("p");
  add_pair(make_pair("inner", local_dir("p") / "nested", "a:p/nested"));
  for (const std::string rel : {"in/a.txt", "out/b.txt", "nested/c.txt"}) {
    write_file(local_dir("p") / rel, "same " + rel);
    write_file(remote_dir("p") / rel, "same " + rel);
  }

  EXPECT_EQ(only_change(planned("p", "in")), "-");
  EXPECT_EQ(row_paths("p"), std::vector<std::string>{"in/a.txt"});

  EXPECT_EQ(only_change(planned("p")), "-");
  EXPECT_EQ(row_paths("p"), (std::vector<std::string>{"in/a.txt", "out/b.txt"}));
  EXPECT_TRUE(row_paths("inner").empty());
}

// While a batch of the pair runs in this process its own baseline writes are
// the ones that count: the preview leaves the rows alone until it ends.
TEST_F(AgreeingPaths, NoRowsWhileABatchOfThePairRuns) {
  manual_pair("p");
  write_file(local_dir("p") / "f.txt", "same");
  write_file(remote_dir("p") / "f.txt", "same");

  {
    auto claim = orchestrator_->try_begin_sync("p");
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(only_change(planned("p")), "-");
    EXPECT_TRUE(row_paths("p").empty());
  }
  EXPECT_EQ(only_change(planned("p")), "-");
  EXPECT_EQ(row_paths("p"), std::vector<std::string>{"f.txt"});
}

// The writer replaces a row only while it still holds what the diff read and
// inserts one only while there is none, so a row a batch stored after the
// diff read the baseline is kept; the conflicts of the paths it records go,
// decided ones included.
TEST_F(AgreeingPaths, WriterKeepsRowsStoredSinceTheDiffReadThem) {
  const auto pair = manual_pair("p");
  const auto row = [&](const std::string& rel, std::int64_t size, std::string synced_at) {
    db::FileMetadata m;
    m.id = "id-" + rel;
    m.sync_pair_id = pair.id;
    m.relative_path = rel;
    m.local_size = size;
    m.remote_size = size;
    m.local_mod_time = "2026-01-01T00:00:00Z";
    m.remote_mod_time = "2026-01-01T00:00:00Z";
    m.synced_at = std::move(synced_at);
    return m;
  };
  const db::FileMetadata read_stale = row("stale.txt", 1, "2026-01-01T00:00:00Z");
  const db::FileMetadata read_replaced = row("replaced.txt", 1, "2026-01-01T00:00:00Z");
  const db::FileMetadata batch_row = row("replaced.txt", 7, "2026-01-03T00:00:00Z");
  const db::FileMetadata batch_new = row("appeared.txt", 7, "2026-01-03T00:00:00Z");
  // What the store holds when the writer runs: one row as the diff read it,
  // one a batch replaced, one a batch added.
  store_baseline({read_stale, batch_row, batch_new});

  db::Conflict decided;
  decided.id = "c1";
  decided.sync_pair_id = pair.id;
  decided.relative_path = "stale.txt";
  decided.detected_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(db_->reconcile_conflicts(pair.id, std::nullopt, {decided}));
  auto stored_conflicts = db_->list_unresolved_conflicts();
  ASSERT_TRUE(stored_conflicts && stored_conflicts->size() == 1u);
  ASSERT_TRUE(db_->resolve_conflict(stored_conflicts->front().id, "keep_local"));

  std::vector<BaselineRefresh> refreshes;
  for (const auto& [rel, read] :
       std::vector<std::pair<std::string, std::optional<db::FileMetadata>>>{
           {"stale.txt", read_stale},
           {"replaced.txt", read_replaced},
           {"appeared.txt", std::nullopt},
           {"new.txt", std::nullopt}}) {
    BaselineRefresh r;
    r.row = row(rel, 5, "");
    r.row.synced_at.reset();
    r.row.id.clear();
    r.stored = read;
    refreshes.push_back(std::move(r));
  }
  auto written = orchestrator::refresh_baseline(
      *db_, pair.id, ResolvedLocation{"a:", "p", local_dir("p").string()}, refreshes,
      "2026-01-04T00:00:00Z");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, 2u);

  const auto rows = rows_of(pair.id);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.at("stale.txt").local_size, 5);
  EXPECT_EQ(rows.at("stale.txt").id, "id-stale.txt");
  EXPECT_EQ(rows.at("stale.txt").synced_at, "2026-01-04T00:00:00Z");
  EXPECT_EQ(rows.at("new.txt").local_size, 5);
  EXPECT_FALSE(rows.at("new.txt").id.empty());
  EXPECT_EQ(rows.at("replaced.txt"), batch_row);
  EXPECT_EQ(rows.at("appeared.txt"), batch_new);
  auto resolutions = db_->get_conflict_resolutions(pair.id);
  ASSERT_TRUE(resolutions);
  EXPECT_TRUE(resolutions->empty());
}

// A pair pointed at new folders while its preview ran has forgotten the
// folders the diff compared: rows of those would be read against the new ones.
TEST_F(AgreeingPaths, NoRowsOnceThePairHasLeftTheComparedFolders) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "in place");
    const std::string name = moved ? "moved" : "kept";
    const auto pair = manual_pair(name);
    BaselineRefresh r;
    r.row.sync_pair_id = pair.id;
    r.row.relative_path = "f.txt";
    r.row.local_size = r.row.remote_size = 4;
    r.row.local_mod_time = r.row.remote_mod_time = "2026-01-01T00:00:00Z";
    r.row.status = "synced";
    if (moved) {
      db::SyncPairUpdate move;
      move.local_path = local_dir("elsewhere").string();
      ASSERT_TRUE(db_->update_sync_pair(pair.id, move));
    }
    auto written = orchestrator::refresh_baseline(
        *db_, pair.id, ResolvedLocation{"a:", name, local_dir(name).string()}, {r},
        "2026-01-04T00:00:00Z");
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, moved ? 0u : 1u);
    EXPECT_EQ(rows_of(pair.id).size(), moved ? 0u : 1u);
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
