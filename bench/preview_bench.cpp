// Preview of a large unchanged pair against a local-folder remote, fast
// change detection: wall time, CPU time and peak memory of the preview (and
// of the rclone worker beside it).
//
//   preview_bench [--files N] [--folders N] [--runs N] [--keep]
//
// When rclone's bisync is available, a no-change bisync run over the same two
// trees is timed for comparison.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench_support.h"
#include "db/db_pool.h"
#include "platform/performance.h"
#include "runtime/data_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/orchestrator.h"

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Writes identical trees on both sides with a baseline row for each file, so a correct preview has
// nothing to do and its cost is that of scanning and comparing. File i is stamped this base time
// plus i seconds, on disk and in its row alike. The store and the worker are set up before the
// measured runs, and the baseline is freed so it does not weigh on the peak figures. Each run
// resets the peak counters, samples CPU time around the preview and stops the program if a change
// turns up. A bisync comparison over the same trees comes last.
constexpr std::int64_t kBaseTime = 1'700'000'000;

// A reused tree needs the same file and folder counts as the run that made it, because the
// baseline is computed from these numbers and not read from disk.
struct Options {
  int files = 100'000;
  int folders = 1'000;
  int runs = 3;
  bool keep = false;
  bool bisync = true;
  // A tree left by an earlier --keep run, reused as it is.
  std::string reuse;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--files" && has_value) {
      o.files = std::atoi(argv[++i]);
    } else if (a == "--folders" && has_value) {
      o.folders = std::atoi(argv[++i]);
    } else if (a == "--runs" && has_value) {
      o.runs = std::atoi(argv[++i]);
    } else if (a == "--reuse" && has_value) {
      o.reuse = argv[++i];
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--no-bisync") {
      o.bisync = false;
    } else {
      std::fprintf(stderr,
                   "usage: preview_bench [--files N] [--folders N] [--runs N] [--keep] "
                   "[--no-bisync] [--reuse DIR]\n");
      std::exit(2);
    }
  }
  // The folder count is a divisor later on, so zero and negative values become 1.
  if (o.folders < 1) o.folders = 1;
  return o;
}

// The inner block closes the stream before the time is set. Data flushed at a later close would
// move the modification time to the present and the file would no longer match its baseline row.
void write_file(const fs::path& p, const std::string& content, std::int64_t mtime) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The first entry is the access time, the second the modification time. Nanoseconds are zero, as
  // in the baseline text.
  timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process in seconds, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // splitting starts after the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // Skipping the parenthesis and the space makes fields[0] the process state, which is the third
  // field of the file. Indices 11 and 12 are therefore fields 14 and 15, user and system time.
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (fields.size() < 13) return 0;
  // The kernel counts in clock ticks: at 100 ticks per second, 150 user and 50 system ticks give
  // 2.0 s.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// VmHWM (peak resident set) in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB and stod stops at the unit, so 204800 kB gives 200.0 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts the peak-RSS count of a process afresh.
void reset_peak_rss(pid_t pid) {
  // Writing 5 sets the peak back to the current resident size, not to zero, so a later reading
  // still includes the memory the process already held.
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  (void)runtime::init_data_pool(
      {runtime::kDataPoolThreads, platform::performance::set_idle_thread_priority, "qv-data"});

  std::optional<fs::path> made =
      opt.reuse.empty() ? bench::make_temp_root("qv-preview-bench") : fs::path(opt.reuse);
  if (!made) return 1;
  const fs::path root = *made;
  const bool generate = opt.reuse.empty();
  // The trees stay, but the old store and the bisync working folder go, so the inserts below and
  // the resync start from nothing.
  if (!generate) {
    std::error_code ec;
    fs::remove_all(root / "data", ec);
    fs::remove_all(root / "bisync", ec);
  }
  const fs::path local = root / "local";
  const fs::path remote = root / "remote";

  std::printf("%s %d files in %d folders under %s\n", generate ? "generating" : "reusing",
              opt.files, opt.folders, root.c_str());
  std::vector<db::FileMetadata> baseline;
  baseline.reserve(static_cast<std::size_t>(opt.files));
  // Rounds up so that every file finds a place: 10 files in 3 folders give 4 per folder, filled as
  // 4, 4 and 2. With no files the result is 0, but then the loop that divides by it never runs.
  const int per_folder = (opt.files + opt.folders - 1) / opt.folders;
  for (int i = 0; i < opt.files; ++i) {
    // With 100 files per folder, file 250 is d0002/f0050.txt; numbering starts again in each
    // folder.
    const std::string rel = fmt::format("d{:04}/f{:04}.txt", i / per_folder, i % per_folder);
    const std::string content = fmt::format("content of file {}\n", i);
    const std::int64_t mtime = kBaseTime + i;
    for (const fs::path& side : {local, remote}) {
      // On reuse nothing is written, yet the row below is still built, since the store was
      // emptied.
      if (!generate) break;
      // The first five characters are the folder name, which holds while the folder index has at
      // most four digits.
      if (i % per_folder == 0) fs::create_directories(side / rel.substr(0, 5));
      write_file(side / rel, content, mtime);
    }
    db::FileMetadata row;
    row.id = fmt::format("m{}", i);
    row.sync_pair_id = "bench";
    row.relative_path = rel;
    // Both sides get the same size and time, equal to what was written to disk. A difference here
    // would show up as a change and end the run.
    row.local_size = row.remote_size = static_cast<std::int64_t>(content.size());
    row.local_mod_time = row.remote_mod_time = sync_engine::differ::format_mod_time(mtime, 0);
    row.synced_at = "2026-01-01T00:00:00+00:00";
    baseline.push_back(std::move(row));
  }

  const fs::path config = root / "rclone.conf";
  std::ofstream(config) << fmt::format("[bench]\ntype = alias\nremote = {}\n", remote.string());
  auto worker = bench::start_rclone(root, config);
  if (!worker) return 1;
  process::Child& child = worker->child;
  auto rc = worker->rc;

  auto db = bench::open_store(root);
  if (!db) return 1;
  db::Account account{
      "acc", "Bench", "alias", "bench", "idle", std::nullopt, "2026-01-01T00:00:00+00:00"};
  db::SyncPair pair;
  pair.id = "bench";
  pair.account_id = "acc";
  pair.local_path = local.string();
  pair.remote_path = "bench:";
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "mirror";
  pair.change_detection = "fast";
  pair.max_deletion_guard = 50;
  pair.created_at = pair.updated_at = "2026-01-01T00:00:00+00:00";
  // The order follows the references: the pair names the account and the rows name the pair. The
  // first failure stops the chain.
  if (!db->insert_account(account) || !db->insert_sync_pair(pair) ||
      !db->upsert_file_metadata(baseline)) {
    std::fprintf(stderr, "cannot store the pair and its baseline\n");
    return 1;
  }
  // Clearing alone keeps the capacity, so the vector is also asked to shrink before this process's
  // peak memory is measured.
  baseline.clear();
  baseline.shrink_to_fit();

  sync_engine::OrchestratorOptions options;
  options.on_battery = [] { return false; };
  sync_engine::Orchestrator orchestrator(db, rc, sync_engine::TrashRoot(root / "trash"), nullptr,
                                         options);

  std::printf("\n%-12s %10s %10s %12s %14s %14s\n", "run", "wall s", "cpu s", "peak MiB",
              "rclone cpu s", "rclone peak MiB");
  for (int run = 1; run <= opt.runs; ++run) {
    reset_peak_rss(::getpid());
    reset_peak_rss(child.pid());
    // CPU counters run from process start, so each run reports a difference. The samples lie
    // outside the wall clock, which leaves the cost of reading /proc out of the time.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const double rclone_before = process_cpu_seconds(child.pid());
    const auto t0 = Clock::now();
    auto preview = runtime::block_on(orchestrator.preview_sync("bench", std::nullopt));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &after);
    if (!preview) {
      std::fprintf(stderr, "preview failed: %s\n", preview.error().to_string().c_str());
      return 1;
    }
    // Any operation or conflict means that trees and baseline disagree, and the time would no
    // longer be that of an unchanged pair.
    if (preview->total_creates + preview->total_updates + preview->total_deletes +
            preview->conflicts.size() !=
        0) {
      std::fprintf(stderr, "expected no changes, got %zu\n",
                   static_cast<std::size_t>(preview->total_creates + preview->total_updates +
                                            preview->total_deletes));
      return 1;
    }
    std::printf("%-12s %10.2f %10.2f %12.1f %14.2f %14.1f\n",
                fmt::format("preview {}", run).c_str(), wall,
                cpu_seconds(after) - cpu_seconds(before), peak_rss_mib(::getpid()),
                process_cpu_seconds(child.pid()) - rclone_before, peak_rss_mib(child.pid()));
  }

  // rclone's own two-way sync over the same trees, when this rclone has it.
  auto has_bisync = process::run(process::Command("/usr/bin/rclone").args({"help", "bisync"}));
  if (opt.bisync && has_bisync && has_bisync->status.success()) {
    const std::vector<std::string> base = {
        "bisync",   local.string(), remote.string(), "--workdir", (root / "bisync").string(),
        "--config", config.string()};
    // RUSAGE_CHILDREN covers children that have ended and been waited for, so the rclone worker,
    // still running, does not disturb the CPU difference.
    auto bisync = [&](bool resync) {
      process::Command c("/usr/bin/rclone");
      c.args(base).env("HOME", root.string());
      if (resync) c.arg("--resync");
      rusage before{}, after{};
      ::getrusage(RUSAGE_CHILDREN, &before);
      const auto t0 = Clock::now();
      auto out = process::run(c);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      ::getrusage(RUSAGE_CHILDREN, &after);
      const bool ok = out && out->status.success();
      // The maximum resident size is a high-water mark over those children and not a sum, so it is
      // taken as it stands and converted from KiB to MiB.
      return std::make_tuple(ok, wall, cpu_seconds(after) - cpu_seconds(before),
                             static_cast<double>(after.ru_maxrss) / 1024.0);
    };
    // The resync creates the listings that a normal bisync run compares against. Its figures are
    // dropped because it is preparation, not the no-change case.
    auto [resynced, w0, c0, m0] = bisync(true);
    (void)w0;
    (void)c0;
    (void)m0;
    if (resynced) {
      auto [ok, wall, cpu, peak] = bisync(false);
      if (ok) std::printf("%-12s %10.2f %10.2f %12.1f\n", "bisync", wall, cpu, peak);
    } else {
      std::printf("bisync --resync failed; no comparison\n");
    }
  }
  auto unison = process::run(process::Command("unison").arg("-version"));
  if (!unison || !unison->status.success()) std::printf("unison not installed; no comparison\n");

  (void)child.kill(SIGKILL);
  (void)child.wait();
  runtime::shutdown();
  // A tree passed with --reuse is never removed, with or without --keep.
  if (!opt.keep && generate) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("kept %s\n", root.c_str());
  }
  return 0;
}
