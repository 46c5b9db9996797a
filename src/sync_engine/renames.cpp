/*
 * Turns matching creates and deletes of a diff into renames. detect_renames indexes the deletes by
 * a key built from their baseline rows, looks up each create under its own key, confirms the hits
 * with content_matches and lets pair_unique take the unambiguous ones. A create that is itself the
 * scope gets a further search through the baseline. The passes share one set of matched flags and
 * refer to entries by position, so the lists are rebuilt only at the end.
 */
#include "sync_engine/renames.h"

#include <sys/stat.h>

#include <limits>
#include <set>

namespace quorvane::sync_engine::differ {
namespace {

// The range check comes first because the cast could wrap: a size of 2^64-1 would become -1 and
// equal a stored -1.
bool size_equals(std::uint64_t size, std::int64_t stored) {
  return size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         static_cast<std::int64_t>(size) == stored;
}

// Does the new path carry the content the baseline row recorded?
bool content_matches(const FileChange& created, const db::FileMetadata& row,
                     const RenameContext& ctx) {
  const std::string& path = created.relative_path;
  // A change going to the remote began as a new local file, so its content is looked up in the
  // local picture; other directions use the remote one.
  if (created.direction == kToRemote) {
    const auto local = ctx.local.find(path);
    if (local == ctx.local.end()) return false;
    // In safe mode the digest alone decides. If either side lacks one there is no match, with no
    // fallback to size and time.
    if (ctx.safe) {
      const auto digest = ctx.local_blake3.find(path);
      return digest != ctx.local_blake3.end() && row.local_hash &&
             *row.local_hash == digest->second;
    }
    return size_equals(local->second.size, row.local_size) && row.local_mod_time &&
           mod_times_equal(*row.local_mod_time, local->second.mod_time);
  }
  const auto remote = ctx.remote.find(path);
  if (remote == ctx.remote.end()) return false;
  if (remote->second.size != row.remote_size || !row.remote_mod_time ||
      !mod_times_equal(*row.remote_mod_time, remote->second.mod_time)) {
    return false;
  }
  // The hash can only veto. When the listing has none for this path, or the row has none of this
  // type, size and time stand.
  if (ctx.hash_type) {
    const auto fetched = ctx.remote_hashes.find(path);
    const auto stored = baseline_hash_value(row, *ctx.hash_type);
    if (fetched != ctx.remote_hashes.end() && stored && *stored != fetched->second) return false;
  }
  return true;
}

// A cheap key that every content match shares, so candidates are looked up
// instead of compared pairwise: the BLAKE3 digest in safe mode, the size
// otherwise (the time is checked afterwards, within its tolerance).
std::optional<std::string> create_key(const FileChange& c, const RenameContext& ctx) {
  // The prefix keeps the directions apart in one index: 1200 bytes give "R1200" towards the remote
  // and "L1200" otherwise. delete_key must build its keys in the same form, or matches are
  // silently lost.
  if (c.direction == kToRemote) {
    const auto local = ctx.local.find(c.relative_path);
    if (local == ctx.local.end()) return std::nullopt;
    if (ctx.safe) {
      const auto digest = ctx.local_blake3.find(c.relative_path);
      if (digest == ctx.local_blake3.end()) return std::nullopt;
      return "R#" + digest->second;
    }
    return "R" + std::to_string(local->second.size);
  }
  const auto remote = ctx.remote.find(c.relative_path);
  if (remote == ctx.remote.end()) return std::nullopt;
  return "L" + std::to_string(remote->second.size);
}

std::optional<std::string> delete_key(const FileChange& d, const db::FileMetadata& row,
                                      const RenameContext& ctx) {
  if (d.direction == kToRemote) {
    if (ctx.safe) {
      if (!row.local_hash) return std::nullopt;
      return "R#" + *row.local_hash;
    }
    // A row with a negative stored size gets no key, so its delete can't become a candidate and
    // stays a delete.
    if (row.local_size < 0) return std::nullopt;
    return "R" + std::to_string(row.local_size);
  }
  if (row.remote_size < 0) return std::nullopt;
  return "L" + std::to_string(row.remote_size);
}

// The file name without its folders.
std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Pairs every create and delete that are each other's only candidate in
// `edges` (create position -> delete positions).
void pair_unique(const std::vector<std::vector<std::size_t>>& edges, std::size_t delete_count,
                 std::vector<bool>& create_matched, std::vector<bool>& delete_matched,
                 std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  std::vector<std::size_t> claims(delete_count, 0);
  for (const auto& candidates : edges) {
    // Counts how many creates name each delete. With edges {0} and {0, 1}, delete 0 has two claims
    // and delete 1 has one: the first create's only candidate is contested, the second has two, so
    // neither is paired.
    for (const std::size_t j : candidates) ++claims[j];
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (create_matched[i] || edges[i].size() != 1) continue;
    const std::size_t j = edges[i].front();
    if (claims[j] != 1 || delete_matched[j]) continue;
    create_matched[i] = true;
    delete_matched[j] = true;
    pairs.emplace_back(i, j);
  }
}

// Keeps the new path, size and direction of the create; the added source_path says where the file
// moves from.
FileChange make_rename(const FileChange& created, std::string old_path) {
  FileChange r = created;
  r.source_path = std::move(old_path);
  return r;
}

}  // namespace

std::optional<std::string_view> unsafe_path_reason(std::string_view path) {
  if (path.empty()) return "empty path";
  // C file calls stop at a NUL, so they would act on a shorter path than the one checked here.
  if (path.find('\0') != std::string_view::npos) return "path contains a NUL byte";
  if (path.front() == '/') return "path starts with '/'";
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Covers "a//b" and also a trailing slash: after "a/" the search starts at the end of the text
    // and finds an empty part.
    if (part.empty()) return "path has an empty component";
    if (part == "." || part == "..") return "path has a '.' or '..' component";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

void detect_renames(std::vector<FileChange>& creates, std::vector<FileChange>& deletes,
                    std::vector<FileChange>& updates, std::uint64_t& total_size,
                    const RenameContext& ctx) {
  const bool had_creates = !creates.empty();
  std::vector<bool> create_matched(creates.size(), false);
  std::vector<bool> delete_matched(deletes.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;

  if (!deletes.empty() && !ctx.baseline.empty()) {
    std::multimap<std::string, std::size_t> deletes_by_key;
    for (std::size_t j = 0; j < deletes.size(); ++j) {
      const auto row = ctx.baseline.find(deletes[j].relative_path);
      if (row == ctx.baseline.end()) continue;
      // Deletes with equal keys are all kept, so that an ambiguous match shows up as several
      // candidates.
      if (auto key = delete_key(deletes[j], row->second, ctx)) deletes_by_key.emplace(*key, j);
    }
    std::vector<std::vector<std::size_t>> candidates(creates.size());
    // The same candidates narrowed to the ones that also kept their file
    // name: what a renamed folder looks like. Only size and time back the
    // other candidates (no digest), so files of one size and time are told
    // apart by name, never by position in the lists.
    std::vector<std::vector<std::size_t>> same_name(creates.size());
    for (std::size_t i = 0; i < creates.size(); ++i) {
      const FileChange& c = creates[i];
      if (c.direction != kToLocal && c.direction != kToRemote) continue;
      const auto key = create_key(c, ctx);
      if (!key) continue;
      // Several candidates under one digest hold equal content. The name is not used to choose
      // between them, so they stay creates and deletes.
      const bool by_digest = ctx.safe && c.direction == kToRemote;
      const auto [from, to] = deletes_by_key.equal_range(*key);
      for (auto it = from; it != to; ++it) {
        const FileChange& d = deletes[it->second];
        if (d.direction != c.direction || d.relative_path == c.relative_path) continue;
        // at() finds its row because deletes without a baseline row were left out of the index.
        if (!content_matches(c, ctx.baseline.at(d.relative_path), ctx)) continue;
        candidates[i].push_back(it->second);
        if (!by_digest && base_name(d.relative_path) == base_name(c.relative_path)) {
          same_name[i].push_back(it->second);
        }
      }
    }
    pair_unique(candidates, deletes.size(), create_matched, delete_matched, pairs);
    // Example: old/a and old/b, equal in size and time, become new/a and new/b. The first pass
    // sees two candidates for each create and pairs none; by name each has one, and both are
    // paired.
    pair_unique(same_name, deletes.size(), create_matched, delete_matched, pairs);
  }

  std::vector<FileChange> renames;
  // When the scope is the new file itself, the old path lies elsewhere and may have no delete
  // entry, so the baseline is searched directly.
  if (ctx.scope && !ctx.scope->empty() && had_creates) {
    const std::string& scope = *ctx.scope;
    for (std::size_t i = 0; i < creates.size(); ++i) {
      const FileChange& c = creates[i];
      if (create_matched[i] || c.direction != kToRemote || c.relative_path != scope) continue;
      std::vector<std::string> found;
      for (const auto& [old_path, row] : ctx.baseline) {
        if (old_path == scope || ctx.local.count(old_path) != 0) continue;
        // Must come before the join: an absolute path would replace base_folder, and ".." would
        // lead out of it.
        if (unsafe_path_reason(old_path)) continue;
        struct stat st {};
        // Absence from ctx.local is not taken as proof that the old file is gone; the disk is
        // asked too.
        if (::stat((ctx.base_folder / old_path).c_str(), &st) == 0) continue;
        if (content_matches(c, row, ctx)) found.push_back(old_path);
      }
      // Two or more matching rows leave the create as it is, for an ordinary transfer.
      if (found.size() == 1) {
        renames.push_back(make_rename(c, found.front()));
        create_matched[i] = true;
        total_size = saturating_sub(total_size, c.size);
      }
    }
  }

  // The pairs hold positions in the original lists, so the renames are built before entries are
  // moved out below.
  for (const auto& [i, j] : pairs) {
    renames.push_back(make_rename(creates[i], deletes[j].relative_path));
    // A rename transfers no content: a 1200-byte file lowers a total of 5000 to 3800.
    total_size = saturating_sub(total_size, creates[i].size);
  }
  for (auto& r : renames) updates.push_back(std::move(r));

  std::vector<FileChange> kept_creates;
  kept_creates.reserve(creates.size());
  // The flags also go by original position. What stays unmatched keeps its order, and the same
  // holds for the deletes.
  for (std::size_t i = 0; i < creates.size(); ++i) {
    if (!create_matched[i]) kept_creates.push_back(std::move(creates[i]));
  }
  creates = std::move(kept_creates);
  std::vector<FileChange> kept_deletes;
  kept_deletes.reserve(deletes.size());
  for (std::size_t j = 0; j < deletes.size(); ++j) {
    if (!delete_matched[j]) kept_deletes.push_back(std::move(deletes[j]));
  }
  deletes = std::move(kept_deletes);
}

}  // namespace quorvane::sync_engine::differ
