// The engine's hasher alone, no sync around it: one large file hashed on one
// thread (to set beside `b3sum --num-threads 1`), and every file of a tree
// hashed on a data pool of one thread and of N threads (the small-file rate).
//
//   hash_bench [--large FILE] [--tree DIR] [--threads N] [--runs N] [--json]
//
// Each measurement is preceded by one unmeasured pass, so every run reads from
// the page cache and the figures are the hasher's, not the disk's. With
// --json the medians are printed as one JSON object for bench/run.

#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/data_pool.h"
#include "sync_engine/hasher.h"

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  fs::path large;
  fs::path tree;
  std::size_t threads = runtime::kDataPoolThreads;
  int runs = 3;
  bool json = false;
};

[[noreturn]] void usage() {
  fmt::print(stderr,
             "usage: hash_bench [--large FILE] [--tree DIR] [--threads N] [--runs N] [--json]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--large" && has_value) {
      o.large = argv[++i];
    } else if (a == "--tree" && has_value) {
      o.tree = argv[++i];
    } else if (a == "--threads" && has_value) {
      o.threads = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--runs" && has_value) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--json") {
      o.json = true;
    } else {
      usage();
    }
  }
  if (o.large.empty() && o.tree.empty()) usage();
  return o;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Timing {
  double wall = 0;
  // CPU seconds of the whole process over the same run: cpu / wall is how
  // many cores the hashing threads actually got on a busy machine.
  double cpu = 0;
};

// `body` timed, one unmeasured pass first; the medians of `runs`. Exits when
// the hasher fails: a figure for a failed hash means nothing.
Timing timed(int runs, const std::function<bool()>& body) {
  if (!body()) std::exit(1);
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int r = 0; r < runs; ++r) {
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    if (!body()) std::exit(1);
    walls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpus.push_back(cpu_seconds() - cpu_start);
  }
  return {median(walls), median(cpus)};
}

std::vector<sync_engine::HashRequest> tree_files(const fs::path& root) {
  std::vector<sync_engine::HashRequest> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back({it->path(), sync_engine::ExtraHash::None});
  }
  if (ec) {
    fmt::print(stderr, "cannot list {}: {}\n", root.string(), ec.message());
    std::exit(1);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Every file of the tree hashed on a pool of `threads`.
Timing hash_tree(const fs::path& root, const std::vector<sync_engine::HashRequest>& files,
                 std::size_t threads, int runs) {
  runtime::DataPool pool({.threads = threads, .start_hook = {}, .name = "qv-hash-bench"});
  return timed(runs, [&] {
    auto out = sync_engine::hasher::hash_files_parallel(root, files, &pool);
    if (!out) fmt::print(stderr, "{}\n", out.error().to_string());
    return out.has_value();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  nlohmann::ordered_json result;

  if (!o.large.empty()) {
    std::error_code ec;
    const auto bytes = fs::file_size(o.large, ec);
    if (ec) {
      fmt::print(stderr, "cannot read {}: {}\n", o.large.string(), ec.message());
      return 1;
    }
    std::string digest;
    const Timing t = timed(o.runs, [&] {
      auto out = sync_engine::hasher::hash_file(o.large);
      if (!out) {
        fmt::print(stderr, "{}\n", out.error().to_string());
        return false;
      }
      digest = std::move(*out);
      return true;
    });
    const double mib_per_s = static_cast<double>(bytes) / t.wall / (1 << 20);
    result["large_bytes"] = bytes;
    result["large_wall"] = t.wall;
    result["large_cpu"] = t.cpu;
    result["large_mib_per_s"] = mib_per_s;
    result["large_blake3"] = digest;
    if (!o.json) {
      fmt::print(
          "large file, 1 thread: {} bytes in {:.3f} s ({:.3f} s CPU), {:.0f} MiB/s, blake3 {}\n",
          bytes, t.wall, t.cpu, mib_per_s, digest);
    }
  }

  if (!o.tree.empty()) {
    const auto files = tree_files(o.tree);
    const Timing one = hash_tree(o.tree, files, 1, o.runs);
    const Timing many = hash_tree(o.tree, files, o.threads, o.runs);
    const auto rate = [&](const Timing& t) { return static_cast<double>(files.size()) / t.wall; };
    result["small_files"] = files.size();
    result["small_threads"] = o.threads;
    result["small_rate_1"] = rate(one);
    result["small_rate_n"] = rate(many);
    result["small_speedup"] = one.wall / many.wall;
    result["small_cores_1"] = one.cpu / one.wall;
    result["small_cores_n"] = many.cpu / many.wall;
    if (!o.json) {
      fmt::print(
          "{} small files: {:.0f} files/s on 1 thread ({:.2f} cores busy), {:.0f} files/s on "
          "{} threads ({:.2f} cores busy): {:.2f}x\n",
          files.size(), rate(one), one.cpu / one.wall, rate(many), o.threads, many.cpu / many.wall,
          one.wall / many.wall);
    }
  }

  if (o.json) fmt::print("{}\n", result.dump());
  return 0;
}
