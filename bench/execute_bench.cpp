// Batch execution of many small files against a local-folder remote: 1,000
// uploads, then 1,000 downloads, each previewed and executed as one batch,
// beside `rclone copy` of the same trees with the same number of transfers
// (the floor). Not run in CI.
//
//   execute_bench [--files N] [--profile NAME] [--first-poll-ms N] [--keep]

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/process.h"
#include "bench_support.h"
#include "db/db_pool.h"
#include "platform/performance.h"
#include "runtime/data_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "sync_engine/orchestrator.h"
#include "sync_engine/tuning.h"

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Fills one side of each of two pairs with the same small files, leaves the other side empty, and
// lets the orchestrator carry them across. Both remote paths go through an alias in the generated
// rclone.conf, served by a worker that must answer before the orchestrator is used. For each
// direction the batch id from the preview leads to the stored operations, which are then executed.
// A plain rclone copy of the same source follows, and the two times are printed as a ratio.
constexpr int kFilesPerFolder = 100;

struct Options {
  int files = 1000;
  std::string profile = "Balance";
  int first_poll_ms = 50;
  bool keep = false;
};

// A flag that needs a value but comes last matches no branch, so a bare "--files" ends in the
// usage text and exit code 2.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--files" && has_value) {
      o.files = std::atoi(argv[++i]);
    } else if (a == "--profile" && has_value) {
      o.profile = argv[++i];
    } else if (a == "--first-poll-ms" && has_value) {
      o.first_poll_ms = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(
          stderr,
          "usage: execute_bench [--files N] [--profile NAME] [--first-poll-ms N] [--keep]\n");
      std::exit(2);
    }
  }
  return o;
}

// File numbers run on across folders: file 250 becomes d002/f0250.txt. A folder is made when its
// first file comes up, at every hundredth index, so the writes after it can rely on it.
void make_tree(const fs::path& dir, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path p =
        dir / fmt::format("d{:03}", i / kFilesPerFolder) / fmt::format("f{:04}.txt", i);
    if (i % kFilesPerFolder == 0) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << fmt::format("small file number {}\n", i);
  }
}

// Seconds of one `rclone copy` between two plain folders.
double rclone_copy(const fs::path& root, const fs::path& from, const fs::path& to,
                   std::int64_t transfers) {
  // Both paths are ordinary folders, so this copy bypasses the alias and the worker. HOME points
  // under the bench root to keep the user's own files out of the run.
  process::Command c("/usr/bin/rclone");
  c.args({"copy", from.string(), to.string(), "--transfers", std::to_string(transfers), "--config",
          (root / "rclone.conf").string()})
      .env("HOME", root.string());
  // The clock spans the whole child process, start-up and exit included.
  const auto t0 = Clock::now();
  auto out = process::run(c);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // A failure is reported but the elapsed time is still returned, so a ratio printed after this
  // message is no valid comparison.
  if (!out || !out->status.success()) std::fprintf(stderr, "rclone copy failed\n");
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  (void)runtime::init_data_pool(
      {runtime::kDataPoolThreads, platform::performance::set_idle_thread_priority, "qv-data"});
  const auto made = bench::make_temp_root("qv-exec-bench");
  if (!made) return 1;
  const fs::path root = *made;
  const fs::path remote = root / "remote";
  // The receiving side of each direction exists but is empty, so every file has to be transferred.
  fs::create_directories(remote / "up");
  fs::create_directories(root / "local" / "down");
  make_tree(root / "local" / "up", opt.files);
  make_tree(remote / "down", opt.files);

  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before rclone reads it. The alias turns "bench:up" into the folder remote/up.
  std::ofstream(root / "rclone.conf")
      << fmt::format("[bench]\ntype = alias\nremote = {}\n", remote.string());
  auto worker = bench::start_rclone(root, root / "rclone.conf");
  if (!worker) return 1;
  process::Child& child = worker->child;
  auto rc = worker->rc;

  auto db = bench::open_store(root);
  if (!db) return 1;
  db::Account account{
      "acc", "Bench", "alias", "bench", "idle", std::nullopt, "2026-01-01T00:00:00+00:00"};
  (void)db->insert_account(account);
  (void)db->set_setting(sync_engine::kPerformanceProfileKey, opt.profile);
  // The pair ids double as folder names, and the measuring loop below uses the same two strings to
  // find the pairs again.
  for (const char* side : {"up", "down"}) {
    db::SyncPair pair;
    pair.id = side;
    pair.account_id = "acc";
    pair.local_path = (root / "local" / side).string();
    pair.remote_path = fmt::format("bench:{}", side);
    pair.sync_mode = "bidirectional";
    pair.deletion_policy = "mirror";
    pair.change_detection = "fast";
    pair.created_at = pair.updated_at = "2026-01-01T00:00:00+00:00";
    if (!db->insert_sync_pair(pair)) {
      std::fprintf(stderr, "cannot store pair %s\n", side);
      return 1;
    }
  }

  sync_engine::OrchestratorOptions options;
  // Fixed to mains power, so the machine's real power state cannot change the tuning between runs.
  options.on_battery = [] { return false; };
  options.execution.first_poll_delay = std::chrono::milliseconds(opt.first_poll_ms);
  sync_engine::Orchestrator orchestrator(db, rc, sync_engine::TrashRoot(root / "trash"), nullptr,
                                         options);
  // The transfer count comes from the same settings and battery answer that the orchestrator gets.
  // The two pairs differ only in id and paths, so the count of "up" serves both directions.
  auto pair = db->get_sync_pair("up");
  const std::int64_t transfers =
      sync_engine::orchestrator::resolve_transfer_tuning(*db, **pair, options.on_battery).transfers;

  std::printf("%d files, profile %s, %lld transfers\n\n%-10s %10s %12s %14s %10s\n", opt.files,
              opt.profile.c_str(), static_cast<long long>(transfers), "direction", "wall s",
              "ms per file", "rclone copy s", "ratio");
  for (const char* side : {"up", "down"}) {
    // Preview, reading back the operations and execution all count towards the wall time.
    const auto t0 = Clock::now();
    auto preview = runtime::block_on(orchestrator.preview_sync(side, std::nullopt));
    if (!preview) {
      std::fprintf(stderr, "preview failed: %s\n", preview.error().to_string().c_str());
      return 1;
    }
    auto ops = db->get_batch_operations(preview->batch_id);
    auto done = runtime::block_on(orchestrator.execute_batch(
        std::nullopt, preview->batch_id, ops ? *ops : std::vector<db::SyncOperation>{}, side,
        [](const sync_engine::ProgressUpdate&) {}));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done) {
      std::fprintf(stderr, "execute failed: %s\n", done.error().to_string().c_str());
      return 1;
    }
    const bool up = std::string(side) == "up";
    // The floor copies the tree that the batch just carried, into a new folder of its own, so
    // rclone too starts with an empty destination.
    const fs::path floor_from = up ? root / "local" / "up" : remote / "down";
    const fs::path floor_to = root / fmt::format("floor-{}", side);
    const double floor = rclone_copy(root, floor_from, floor_to, transfers);
    // For example, 2.5 s for 1,000 files prints 2.50 ms per file, and beside a floor of 2.0 s the
    // ratio is 1.25. A zero floor prints 0 instead of dividing.
    std::printf("%-10s %10.2f %12.2f %14.2f %10.2f\n", up ? "upload" : "download", wall,
                wall * 1000.0 / opt.files, floor, floor > 0 ? wall / floor : 0.0);
  }

  (void)child.kill(SIGKILL);
  (void)child.wait();
  runtime::shutdown();
  if (!opt.keep) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing after the results are already
    // printed.
    fs::remove_all(root, ec);
  } else {
    std::printf("kept %s\n", root.c_str());
  }
  return 0;
}
