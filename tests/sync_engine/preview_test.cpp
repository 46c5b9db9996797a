// The preview end to end against a real rclone worker: the deletion guard,
// stored conflicts, remote locations, single-file and nested pairs, scopes, and
// the cases where the safe thing is to plan less.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/uuid.h"
#include "engine_test_util.h"
#include "sync_engine/differ.h"

namespace quorvane::sync_engine::testing {
namespace {

class Preview : public EngineTest {
 protected:
  // A pair "p" over local/<name> and a:<name>, with `files` synced on both
  // sides (baseline stored).
  db::SyncPair synced_pair(const std::string& name, const std::vector<std::string>& files,
                           std::string mode = "bidirectional") {
    const fs::path l = local_.path() / name;
    const fs::path r = remote_root_ / name;
    // Both folders are made even when files is empty, so that a test starts from two existing
    // sides.
    fs::create_directories(l);
    fs::create_directories(r);
    auto pair = add_pair(make_pair(name, l, "a:" + name, std::move(mode)));
    std::vector<db::FileMetadata> rows;
    for (const auto& f : files) {
      write_file(l / f, "content of " + f);
      write_file(r / f, "content of " + f);
      rows.push_back(synced_row(pair, l / f, r / f, f));
    }
    store_baseline(rows);
    return pair;
  }
  fs::path local_dir(const std::string& name) { return local_.path() / name; }
  fs::path remote_dir(const std::string& name) { return remote_root_ / name; }

  // Sorted, so that the tests do not depend on the order in which the preview lists its changes.
  static std::vector<std::string> paths(const std::vector<FileChange>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Counts the rows of all incomplete batches of any pair. Zero therefore shows that a refused
  // preview left nothing behind, even when it returned no batch id to look up.
  std::size_t stored_operations() {
    auto ids = db_->get_incomplete_batch_ids();
    EXPECT_TRUE(ids);
    std::size_t n = 0;
    for (const auto& id : *ids) n += batch_rows(id).size();
    return n;
  }
};

// The numbers are padded to three digits, f000.txt, f001.txt and so on, so sorting by name and by
// number agree.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("f{:03}.txt", i));
  return out;
}

TEST_F(Preview, DeletionGuardAtFiftyAndFiftyOne) {
  const auto files = numbered(51);
  // The kept file leaves the folder non-empty: the guard alone decides.
  auto all = files;
  all.push_back("kept.txt");
  synced_pair("p", all);
  for (const auto& f : files) fs::remove(local_dir("p") / f);

  auto tripped = preview("p");
  ASSERT_TRUE(tripped) << tripped.error();
  // The guard does not change the plan that is shown: all 51 deletions are still counted, and just
  // the storing of operations is held back.
  EXPECT_EQ(tripped->total_deletes, 51u);
  EXPECT_TRUE(tripped->deletion_guard_triggered);
  // A tripped preview still carries a batch id, but no rows exist under it, so there is nothing
  // stored that could be executed.
  EXPECT_TRUE(uuid::has_uuid_shape(tripped->batch_id));
  EXPECT_TRUE(batch_rows(tripped->batch_id).empty());
  EXPECT_EQ(stored_operations(), 0u);

  // Written the same way as synced_pair wrote it, the file matches its baseline again. That leaves
  // 50 deletions, exactly the limit, which is still allowed: the guard trips above the limit, not
  // at it.
  write_file(local_dir("p") / files[0], "content of " + files[0]);
  auto passes = preview("p");
  ASSERT_TRUE(passes) << passes.error();
  EXPECT_EQ(passes->total_deletes, 50u);
  EXPECT_FALSE(passes->deletion_guard_triggered);
  const auto rows = batch_rows(passes->batch_id);
  ASSERT_EQ(rows.size(), 50u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.operation_type, "delete");
    EXPECT_EQ(row.direction, "to_remote");
    EXPECT_EQ(row.status, "planned");
    EXPECT_EQ(row.sync_pair_id, "p");
  }
}

TEST_F(Preview, DeletionGuardSettings) {
  const auto files = numbered(12);
  auto all = files;
  all.push_back("kept.txt");
  synced_pair("p", all);
  for (const auto& f : files) fs::remove(local_dir("p") / f);
  // Each case faces the same 12 deletions. A global "10" trips since 12 > 10, while "12" does not.
  // "-5" read as unsigned is huge, so the pair's limit decides. "abc" and " 10" are not taken as
  // numbers and act like no setting at all; had " 10" been read as 10, that case would trip.
  struct Case {
    std::optional<std::string> global;
    std::int64_t pair_limit;
    bool trips;
  } cases[] = {
      {std::nullopt, 50, false}, {"10", 50, true},          {"12", 50, false}, {"-5", 50, false},
      {"-5", 11, true},          {"abc", 50, false},        {"abc", 11, true}, {" 10", 50, false},
      {std::nullopt, 0, true},   {std::nullopt, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("global={} pair={}", c.global.value_or("<none>"), c.pair_limit));
    if (c.global) {
      ASSERT_TRUE(db_->set_setting(kGlobalMaxDeletionGuardKey, *c.global));
    } else {
      // Earlier cases leave their value in the table, so a case without a global limit has to
      // remove the row. The key in the statement must stay the same as kGlobalMaxDeletionGuardKey.
      auto conn = db_->checkout_sync_state();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(
          (*conn)->execute_batch("DELETE FROM settings WHERE key = 'globalMaxDeletionGuard'"));
    }
    db::SyncPairUpdate update;
    update.max_deletion_guard = c.pair_limit;
    ASSERT_TRUE(db_->update_sync_pair("p", update));
    auto p = preview("p");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->total_deletes, 12u);
    EXPECT_EQ(p->deletion_guard_triggered, c.trips);
    // The plan is stored whole or not at all; the guard never lets a part of the deletions
    // through.
    EXPECT_EQ(batch_rows(p->batch_id).size(), c.trips ? 0u : 12u);
  }
}

TEST_F(Preview, NoChangesStoresNothingAndClearsStaleConflicts) {
  synced_pair("p", {"a.txt"});
  db::Conflict stale;
  stale.id = "c-stale";
  stale.sync_pair_id = "p";
  stale.relative_path = "gone.txt";
  stale.detected_at = "2026-01-01T00:00:00+00:00";
  // Puts an open conflict in the store for a path that exists on neither side, as if left by an
  // earlier preview.
  ASSERT_TRUE(db_->reconcile_conflicts("p", std::nullopt, {stale}));

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(only_change(*p), "-");
  EXPECT_EQ(p->total_size_bytes, 0u);
  EXPECT_FALSE(p->deletion_guard_triggered);
  EXPECT_TRUE(batch_rows(p->batch_id).empty());
  // A preview that finds no conflict still reconciles the stored ones, so the row for gone.txt is
  // cleared although there was nothing to plan.
  EXPECT_TRUE(db_->list_unresolved_conflicts()->empty());
  EXPECT_EQ(p->resolved_local_path, local_dir("p").string());
  EXPECT_EQ(p->resolved_remote_path, "p");
  EXPECT_EQ(p->remote_fs, "a:");
}

TEST_F(Preview, ConflictsSeenTwiceReconcileToOneRow) {
  auto pair = synced_pair("p", {"both.txt"});
  db::SyncPairUpdate update;
  // With manual resolution the conflict stays open for the user, and so it can be seen a second
  // time by the next preview.
  update.conflict_resolution = "manual";
  ASSERT_TRUE(db_->update_sync_pair("p", update));
  // Both copies now differ from the baseline in size and time, which makes this a conflict and not
  // an update. The texts are 10 and 12 bytes long, the sizes checked in the stored row below.
  write_file(local_dir("p") / "both.txt", "local edit", kT0 + 10);
  write_file(remote_dir("p") / "both.txt", "remote edit!", kT0 + 20);

  auto first = preview("p");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(only_change(*first), "conflicts/conflict");
  EXPECT_EQ(first->new_conflicts, (std::vector<std::string>{"both.txt"}));
  // A conflict is kept in the conflicts table and gets no operation row, so executing this batch
  // would not touch both.txt.
  EXPECT_TRUE(batch_rows(first->batch_id).empty());

  auto second = preview("p");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->conflicts.size(), 1u);
  // new_conflicts names just those the store did not have yet. The second preview still lists the
  // conflict itself but no longer calls it new.
  EXPECT_TRUE(second->new_conflicts.empty());
  auto stored = db_->list_unresolved_conflicts();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const db::Conflict& c = stored->front();
  EXPECT_EQ(c.relative_path, "both.txt");
  EXPECT_EQ(c.local_size, 10);
  EXPECT_EQ(c.remote_size, 12);
  EXPECT_FALSE(c.local_hash.has_value());  // fast change detection hashes nothing

  // A stored resolution decides the next preview.
  ASSERT_TRUE(db_->resolve_conflict(c.id, "keep_local"));
  auto resolved = preview("p");
  ASSERT_TRUE(resolved) << resolved.error();
  // Neither file has changed since the last preview, so it is the stored keep_local alone that
  // turns the conflict into an upload.
  EXPECT_EQ(only_change(*resolved), "updates/to_remote");
}

TEST_F(Preview, GuardTrippedStillStoresConflicts) {
  const auto files = numbered(3);
  synced_pair("p", files);
  db::SyncPairUpdate update;
  // Two of the three files are deleted locally, one more than this limit, and the third is edited
  // on both sides. One preview thus has a tripped guard and a conflict at once.
  update.max_deletion_guard = 1;
  update.conflict_resolution = "manual";
  ASSERT_TRUE(db_->update_sync_pair("p", update));
  fs::remove(local_dir("p") / files[0]);
  fs::remove(local_dir("p") / files[1]);
  write_file(local_dir("p") / files[2], "local", kT0 + 5);
  write_file(remote_dir("p") / files[2], "remote!", kT0 + 6);
  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->deletion_guard_triggered);
  // The guard holds back operations but not conflicts, which delete nothing and which the user
  // still has to see.
  EXPECT_EQ(db_->list_unresolved_conflicts()->size(), 1u);
}

TEST_F(Preview, RemoteLocationsWithAnEmptyPathAndWithColons) {
  write_file(remote_root_ / "top.txt", "t");
  // The folder name itself contains a colon, so the location a:x:y works only if it is split at
  // the first one.
  write_file(remote_root_ / "x:y" / "inside.txt", "i");
  fs::create_directories(local_dir("root"));
  fs::create_directories(local_dir("colon"));
  // An empty path after the colon makes the whole remote the pair's folder, which also puts every
  // other folder of that remote inside this pair.
  add_pair(make_pair("root", local_dir("root"), "a:"));
  add_pair(make_pair("colon", local_dir("colon"), "a:x:y"));

  auto root = preview("root");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->remote_fs, "a:");
  EXPECT_EQ(root->resolved_remote_path, "");
  // The pair "colon" lies inside "root": its folder is left to it.
  EXPECT_EQ(paths(root->creates), (std::vector<std::string>{"top.txt"}));

  auto colon = preview("colon");
  ASSERT_TRUE(colon) << colon.error();
  EXPECT_EQ(colon->resolved_remote_path, "x:y");
  EXPECT_EQ(paths(colon->creates), (std::vector<std::string>{"inside.txt"}));

  // The store accepts the malformed location; it is the preview that refuses it, with an error
  // that repeats the text as stored.
  add_pair(make_pair("bad", local_dir("colon"), "no-colon-here"));
  auto bad = preview("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Config error: Invalid remote path format (expected 'remote:path'): no-colon-here");
  auto missing = preview("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Not found: Sync pair nope");
}

TEST_F(Preview, SingleFilePairLooksAtItsFileOnly) {
  write_file(remote_root_ / "docs" / "report.pdf", "new report", kT0 + 100);
  write_file(remote_root_ / "docs" / "other.pdf", "other");
  // Both versions are 10 bytes long and the pair has no baseline, so the modification time alone
  // marks the remote copy as the newer one.
  write_file(local_dir("docs") / "report.pdf", "old report", kT0);
  write_file(local_dir("docs") / "notes.txt", "local only");
  add_pair(make_pair("single", local_dir("docs") / "report.pdf", "a:docs/report.pdf"));

  // The scope given here names nothing that exists. A single-file pair sets its own scope, its
  // file, and the caller's is not used.
  auto p = preview("single", "whatever/the/caller/says");
  ASSERT_TRUE(p) << p.error();
  // The resolved paths are the folders holding the file on each side, and the change is then named
  // relative to them, as report.pdf.
  EXPECT_EQ(p->resolved_remote_path, "docs");
  EXPECT_EQ(p->resolved_local_path, local_dir("docs").string());
  EXPECT_EQ(only_change(*p), "updates/to_local");
  EXPECT_EQ(p->updates.at(0).relative_path, "report.pdf");
}

TEST_F(Preview, ScopedSyncsNeverDeleteLocally) {
  // All three files are in the baseline, so each removal below is known to be a deletion and not a
  // file that was never there.
  synced_pair("p", {"docs/a.txt", "docs/b.txt", "other/c.txt"});
  fs::remove(remote_dir("p") / "docs" / "a.txt");  // gone remotely, inside the scope
  fs::remove(local_dir("p") / "docs" / "b.txt");   // gone locally, inside the scope
  fs::remove(local_dir("p") / "other" / "c.txt");  // gone locally, outside the scope

  auto scoped = preview("p", "/docs");
  ASSERT_TRUE(scoped) << scoped.error();
  // The remote copy of a.txt is gone, but in a scoped sync that does not delete the local one: it
  // is planned as an upload that puts the file back. The local deletion of b.txt is still carried
  // to the remote.
  EXPECT_EQ(paths(scoped->updates), (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(scoped->updates.at(0).direction, "to_remote");
  EXPECT_EQ(paths(scoped->deletes), (std::vector<std::string>{"docs/b.txt"}));
  EXPECT_EQ(scoped->deletes.at(0).direction, "to_remote");
  EXPECT_TRUE(scoped->creates.empty());  // other/ is outside the scope

  // Without a scope the same remote deletion is carried over locally.
  auto full = preview("p");
  ASSERT_TRUE(full) << full.error();
  std::vector<std::string> deletes;
  for (const auto& d : full->deletes) deletes.push_back(d.relative_path + " " + d.direction);
  std::sort(deletes.begin(), deletes.end());
  // The full preview carries each deletion to the other side: a.txt goes locally too, and c.txt,
  // which the scope had left out, now appears.
  EXPECT_EQ(deletes, (std::vector<std::string>{"docs/a.txt to_local", "docs/b.txt to_remote",
                                               "other/c.txt to_remote"}));

  // A scope that would leave the pair's folder is refused.
  auto escape = preview("p", "../../etc");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind(), SyncError::Kind::Config);
}

TEST_F(Preview, MissingLocalFolderFailsInsteadOfPlanningDeletions) {
  synced_pair("p", {"a.txt", "b.txt", "c.txt"});
  // To the scan a missing folder is just an empty one, so without a check of its own the three
  // baseline files would look deleted and be planned for removal in the cloud.
  fs::rename(local_dir("p"), local_dir("p-renamed"));

  auto missing = preview("p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Diff error: IO error: local folder " + local_dir("p").string() +
                " is not available (No such file or directory (os error 2)); nothing was planned");
  EXPECT_EQ(stored_operations(), 0u);

  // A file where the folder should be is no folder either.
  write_file(local_dir("p"), "not a folder");
  auto file = preview("p");
  ASSERT_FALSE(file);
  // Just the system's reason is looked for, which tells this case from the missing folder above.
  EXPECT_NE(file.error().to_string().find("Not a directory"), std::string::npos) << file.error();
  EXPECT_EQ(stored_operations(), 0u);
}

TEST_F(Preview, NeverSyncedPairMayStartFromAFolderThatDoesNotExistYet) {
  write_file(remote_dir("fresh") / "a.txt", "a");
  // The local folder is never created. With no baseline there is nothing that could be mistaken
  // for a deletion, so an absent folder may count as empty here, unlike for a pair that has synced
  // before.
  add_pair(make_pair("fresh", local_dir("fresh"), "a:fresh"));
  auto p = preview("fresh");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(only_change(*p), "creates/to_local");
}

TEST_F(Preview, MissingRemoteFolderWithoutScopeIsAnError) {
  synced_pair("p", {"a.txt"});
  // The whole remote folder is removed, not only its content. Read as an empty listing, this would
  // mean deleting a.txt locally, so the preview has to fail.
  fs::remove_all(remote_dir("p"));
  auto p = preview("p");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), SyncError::Kind::Diff);
  // Searches for the worker's own wording inside the error, so the cause reaches the user along
  // with the refusal.
  EXPECT_NE(p.error().to_string().find("directory not found"), std::string::npos) << p.error();
  EXPECT_EQ(stored_operations(), 0u);
}

TEST_F(Preview, UniqueRenameIsPlannedAsRenameAmbiguousOnesAreNot) {
  // Different sizes, so that the two stories cannot be mistaken for each other.
  synced_pair("p", {"old.txt", "duplicate.txt"});
  // A rename keeps size and time, so new.txt matches the baseline of old.txt, 18 bytes long, and
  // nothing else; the duplicate story uses 24 bytes.
  fs::rename(local_dir("p") / "old.txt", local_dir("p") / "new.txt");
  // duplicate.txt vanished and two files with its content appeared.
  fs::copy_file(local_dir("p") / "duplicate.txt", local_dir("p") / "duplicate-1.txt");
  fs::copy_file(local_dir("p") / "duplicate.txt", local_dir("p") / "duplicate-2.txt");
  // A copy gets a time of its own, so both are set to kT0 to make them equally good matches for
  // the vanished file. With two candidates no rename can be chosen.
  set_mtime(local_dir("p") / "duplicate-1.txt", kT0);
  set_mtime(local_dir("p") / "duplicate-2.txt", kT0);
  fs::remove(local_dir("p") / "duplicate.txt");

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  // A rename is a single update under the new name, with the old one in source_path. It is not
  // also listed as a create and a delete.
  ASSERT_EQ(p->updates.size(), 1u);
  EXPECT_EQ(p->updates[0].relative_path, "new.txt");
  EXPECT_EQ(p->updates[0].source_path, "old.txt");
  EXPECT_EQ(paths(p->creates), (std::vector<std::string>{"duplicate-1.txt", "duplicate-2.txt"}));
  EXPECT_EQ(paths(p->deletes), (std::vector<std::string>{"duplicate.txt"}));

  std::vector<std::string> ops;
  for (const auto& row : batch_rows(p->batch_id)) {
    ops.push_back(row.operation_type + " " + row.source_path + " -> " + row.target_path);
  }
  std::sort(ops.begin(), ops.end());
  // In the stored rows a rename is the one operation whose source and target differ; creates and
  // deletes name the same path twice.
  EXPECT_EQ(ops, (std::vector<std::string>{"create duplicate-1.txt -> duplicate-1.txt",
                                           "create duplicate-2.txt -> duplicate-2.txt",
                                           "delete duplicate.txt -> duplicate.txt",
                                           "rename old.txt -> new.txt"}));
}

TEST_F(Preview, ArchiveAndTempFoldersAreNeverSynced) {
  // Turns the user's ignore rules off, so that the names below can be left out by the built-in
  // exclusion alone.
  ASSERT_TRUE(db_->set_setting("syncIgnoreEnabled", "false"));
  for (const fs::path& side : {local_dir("p"), remote_dir("p")}) {
    write_file(side / ".quorvane-trash" / "2026-01-01" / "x.txt", "archived");
    write_file(side / "sub" / ".quorvane-versions" / "p" / "y.txt", "version");
    write_file(side / ".quorvane-part-0001", "half a download");
  }
  // Files found on one side only would show up as creates if these folders were scanned. The equal
  // files above could go unnoticed, having the same content on both sides.
  write_file(local_dir("p") / ".quorvane-trash" / "only-local.txt", "archived");
  write_file(remote_dir("p") / ".quorvane-versions" / "only-remote.txt", "version");
  write_file(local_dir("p") / "real.txt", "real");
  add_pair(make_pair("p", local_dir("p"), "a:p"));

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(only_change(*p), "creates/to_remote");
  EXPECT_EQ(p->creates.at(0).relative_path, "real.txt");
  EXPECT_EQ(p->ignored_files, 0u);
}

TEST_F(Preview, NestedPairsAreLeftToThemselves) {
  write_file(local_dir("outer") / "mine.txt", "m");
  write_file(local_dir("outer") / "inner" / "theirs.txt", "t");
  write_file(remote_dir("outer") / "inner" / "remote-theirs.txt", "t");
  write_file(remote_dir("outer") / "photos" / "p.jpg", "p");
  // This pair shares no local folder with outer. It is nested by its remote folder a:outer/photos
  // alone, so without the exclusion p.jpg would be downloaded by outer too.
  write_file(local_dir("photos-elsewhere") / "q.jpg", "q");
  add_pair(make_pair("outer", local_dir("outer"), "a:outer"));
  add_pair(make_pair("inner", local_dir("outer") / "inner", "a:outer/inner"));
  auto photos = make_pair("photos", local_dir("photos-elsewhere"), "a:outer/photos");
  photos.is_active = false;  // inactive pairs count as well
  add_pair(photos);

  auto outer = preview("outer");
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(only_change(*outer), "creates/to_remote");
  EXPECT_EQ(outer->creates.at(0).relative_path, "mine.txt");

  auto inner = preview("inner");
  ASSERT_TRUE(inner) << inner.error();
  // What outer left alone is still synced by its own pair, here with one file going each way.
  EXPECT_EQ(paths(inner->creates), (std::vector<std::string>{"remote-theirs.txt", "theirs.txt"}));
}

TEST_F(Preview, OneWayPairsDownloadAndHonourTheirDeletionPolicy) {
  auto pair = synced_pair("p", {"kept.txt", "gone-remotely.txt"}, "one_way");
  fs::remove(remote_dir("p") / "gone-remotely.txt");
  write_file(remote_dir("p") / "new-remote.txt", "r");
  // A local file that was never synced is neither uploaded nor deleted in this mode: it appears in
  // none of the lists below, although the cloud does not have it.
  write_file(local_dir("p") / "new-local.txt", "l");

  auto mirror = preview("p");
  ASSERT_TRUE(mirror) << mirror.error();
  EXPECT_EQ(paths(mirror->creates), (std::vector<std::string>{"new-remote.txt"}));
  EXPECT_EQ(mirror->creates.at(0).direction, "to_local");
  // gone-remotely.txt is deleted locally because the baseline shows it was once synced, which is
  // what sets it apart from new-local.txt.
  EXPECT_EQ(paths(mirror->deletes), (std::vector<std::string>{"gone-remotely.txt"}));
  EXPECT_EQ(mirror->deletes.at(0).direction, "to_local");
  EXPECT_FALSE(always_archive_local_deletions(pair));

  db::SyncPairUpdate add_only;
  add_only.deletion_policy = "add_only";
  ASSERT_TRUE(db_->update_sync_pair("p", add_only));
  auto kept = preview("p");
  ASSERT_TRUE(kept) << kept.error();
  // add_only drops the deletion from the plan and leaves the download as it was.
  EXPECT_TRUE(kept->deletes.empty());
  EXPECT_EQ(paths(kept->creates), (std::vector<std::string>{"new-remote.txt"}));

  // This changes the local copy of the pair and not the store, which is enough because
  // always_archive_local_deletions decides from the pair it is given.
  pair.deletion_policy = "archive";
  EXPECT_TRUE(always_archive_local_deletions(pair));
}

TEST_F(Preview, NamesThatCannotBeSyncedAreReportedInTheActivityLog) {
  write_file(local_dir("p") / "fine.txt", "f");
  write_file(local_dir("p") / "back\\slash.txt", "b");
  add_pair(make_pair("p", local_dir("p"), "a:p"));
  fs::create_directories(remote_dir("p"));

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(paths(p->creates), (std::vector<std::string>{"fine.txt"}));
  // The skipped name does not fail the preview: fine.txt is still planned, and the other path is
  // reported both in the result and in the activity log.
  ASSERT_EQ(p->skipped.size(), 1u);
  const auto entries = activity();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "warning");
  EXPECT_EQ(entries[0].category, "sync");
  EXPECT_EQ(entries[0].sync_pair_id, "p");
  EXPECT_EQ(entries[0].title, "Some paths were not synced");
  // Each path is written as side, name and reason in brackets. Searching for it leaves the wording
  // around it free to change.
  EXPECT_NE(entries[0].detail->find("local back\\slash.txt (name contains a backslash)"),
            std::string::npos)
      << *entries[0].detail;
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
