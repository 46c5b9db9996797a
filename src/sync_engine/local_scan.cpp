/*
 * Turns a folder, or one file or sub-folder of it, into a list of regular files with size, UTC
 * time and optional hashes. scan_and_hash_local runs scan_local_tree first and hashes only what
 * that listed; the tree scan opens its way down to the root one component at a time, then Walker
 * recurses, and both write into one LocalScan. Descent below the base goes through openat on an
 * already open parent, so a path swapped for a link meanwhile is not followed. A base that cannot
 * be opened gives an empty scan, just like an empty folder; only check_local_root tells the two
 * apart, so it has to be asked separately.
 */
#include "sync_engine/local_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "sync_engine/leftover_temps.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::differ {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::differ";
constexpr std::string_view kSideLocal = "local";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// closedir also closes the descriptor given to fdopendir, so a folder held by a DirHandle needs no
// close of its own.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Sole owner of a descriptor, closed on every early return. A negative value means nothing is
// owned.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it a
  // second time.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

constexpr std::string_view kHeldLink = "is a symbolic link";
constexpr std::string_view kHeldSpecial = "is not a regular file or folder";
constexpr std::string_view kHeldUnreadable = "folder cannot be read";

// An entry whose mode the walk does not list: links, FIFOs, sockets, devices.
std::string_view held_reason(mode_t mode) { return S_ISLNK(mode) ? kHeldLink : kHeldSpecial; }

constexpr std::string_view kHeldChanged = "changed while it was scanned";

// A folder the program may not open.
bool unreadable(int e) { return e == EACCES || e == EPERM; }

// Why a folder seen in its parent's listing cannot be walked, when that must
// not read as its files being deleted: it was replaced between listing and
// opening, or may not be read. Nothing for other errors, which fail the scan.
std::optional<std::string_view> unopenable_reason(int e) {
  if (e == ELOOP) return kHeldLink;
  // O_DIRECTORY fails this way when the name no longer leads to a folder. A kernel that reports a
  // link like this gets this reason instead of the link one; the path is held either way.
  if (e == ENOTDIR) return kHeldChanged;
  if (unreadable(e)) return kHeldUnreadable;
  return std::nullopt;
}

struct Days {
  std::int64_t y;
  unsigned m, d;
};

// Converts days since 1970-01-01 to a calendar date, counting years from 1 March so that the leap
// day falls last. For z = 0: the shifted value is 719468, era 4, doe 135080, yoe 369, y 1969, doy
// 306, mp 10, which gives day 1, month 1, and the year goes up to 1970.
Days civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; this keeps
  // doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

// Keeps references to the base, the options and the result, all of which must outlive it.
class Walker {
 public:
  Walker(const std::filesystem::path& base, const ScanOptions& options, LocalScan& out)
      : base_(base), options_(options), out_(out) {}

  std::string display(std::string_view relative) const {
    return relative.empty() ? base_.string() : (base_ / std::string(relative)).string();
  }

  // Takes ownership of `fd`, an open folder whose relative path is `rel_dir`.
  Result<void, DiffError> walk(int fd, const std::string& rel_dir) {
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
      // Saved before close, which may overwrite errno. A failed fdopendir leaves the descriptor
      // with us, so it is closed by hand.
      const int e = errno;
      ::close(fd);
      return err(DiffError::io(e, display(rel_dir)));
    }
    DirHandle dir(raw);
    // Borrowed from the DIR, which stays its owner; it must not be closed here.
    const int dfd = ::dirfd(raw);
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Without this reset an older error would look like a failed read.
      errno = 0;
      const dirent* ent = ::readdir(raw);
      if (ent == nullptr) {
        if (errno != 0) return err(DiffError::io(errno, display(rel_dir)));
        return ok();
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + '/' + std::string(name);

      struct stat st {};
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // deleted while we listed
        return err(DiffError::io(errno, display(rel)));
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      // The status is that of the entry itself, so a link to a regular file is held, not listed.
      if (!is_dir && !S_ISREG(st.st_mode)) {
        hold(rel, held_reason(st.st_mode));
        continue;
      }

      // Comes before the ignore rules, so a temp file is collected even where a user's rule would
      // cover it. Those in excluded subtrees are left alone, and a folder with such a name is
      // handled like any other folder.
      if (!is_dir && orchestrator::is_temp_file_name(name) &&
          !is_excluded(rel, options_.excluded)) {
        out_.temps.push_back(std::move(rel));
        continue;
      }
      // Comes before admit, so such a name is reported even if an ignore rule matches it. A folder
      // with such a name is not entered.
      if (auto reason = unsyncable_name_reason(name)) {
        skip(rel, *reason);
        continue;
      }
      // An ignored folder is not entered: with 100 files inside, it adds one to ignored_folders
      // and nothing to ignored_files.
      if (!admit(rel, is_dir)) continue;

      if (is_dir) {
        // The entry may have become a link since its status was read; O_NOFOLLOW makes the open
        // fail then.
        const int sub = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          const int e = errno;
          if (e == ENOENT) continue;  // deleted meanwhile
          if (auto reason = unopenable_reason(e)) {
            hold(rel, *reason);
            continue;
          }
          return err(DiffError::io(e, display(rel)));
        }
        // The parent stays open during the recursion, so one descriptor is in use per level of
        // depth. An error below ends the whole scan.
        if (auto r = walk(sub, rel); !r) return r;
      } else {
        add_entry(std::move(rel), st);
      }
    }
  }

  // Whether an entry takes part; ignored ones are counted.
  bool admit(const std::string& rel, bool is_dir) {
    // Paths left out here are not counted; the counters cover only what the user's rules match.
    if (is_always_ignored(rel) || is_excluded(rel, options_.excluded)) return false;
    if (options_.matcher.is_ignored(rel)) {
      if (is_dir) {
        out_.ignored_folders = saturating_add(out_.ignored_folders, 1);
      } else {
        out_.ignored_files = saturating_add(out_.ignored_files, 1);
      }
      return false;
    }
    return true;
  }

  // Something that is there but not listed; left to the diff, which keeps
  // what the baseline says of it. The user's rules may leave it out anyway.
  void hold(const std::string& rel, std::string_view reason) {
    if (is_always_ignored(rel) || is_excluded(rel, options_.excluded) ||
        options_.matcher.is_ignored(rel)) {
      return;
    }
    out_.held.push_back(HeldPath{rel, std::string(reason)});
  }

  void skip(const std::string& rel, std::string_view reason) {
    out_.skipped.push_back(
        SkippedPath{std::string(kSideLocal), printable_path(rel), std::string(reason)});
  }

  void add_entry(std::string rel, const struct stat& st) {
    out_.entries.push_back(LocalFileEntry{
        std::move(rel), static_cast<std::uint64_t>(st.st_size),
        format_mod_time(static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec)});
  }

 private:
  const std::filesystem::path& base_;
  const ScanOptions& options_;
  LocalScan& out_;
};

}  // namespace

std::string format_mod_time(std::int64_t seconds, std::int64_t nanoseconds) {
  // Returns an empty text instead of a wrong time.
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) return {};
  std::int64_t days = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  // Times before 1970 leave a negative remainder. For seconds = -1, sod becomes 86399 and days -1,
  // giving 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const Days civil = civil_from_days(days);
  std::string out;
  // Years outside four digits carry a sign: 10000 becomes "+10000" and -1 becomes "-0001".
  if (civil.y < 0 || civil.y > 9999) {
    out = fmt::format("{}{:04}", civil.y < 0 ? '-' : '+', civil.y < 0 ? -civil.y : civil.y);
  } else {
    out = fmt::format("{:04}", civil.y);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", civil.m, civil.d, sod / 3600,
                     (sod / 60) % 60, sod % 60);
  // Takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1000 gives
  // ".000001" and 1500 gives ".000001500".
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
      out += fmt::format(".{:06}", nanoseconds / 1'000);
    } else {
      out += fmt::format(".{:09}", nanoseconds);
    }
  }
  out += "+00:00";
  return out;
}

Result<void, DiffError> check_local_root(const std::filesystem::path& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return err(DiffError::io(errno, base.string()));
  // stat succeeded and set no error, so the code is supplied here.
  if (!S_ISDIR(st.st_mode)) return err(DiffError::io(ENOTDIR, base.string()));
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(DiffError::io(errno, base.string()));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return err(DiffError::io(e, base.string()));
  }
  errno = 0;
  // Reads one entry, since opening alone does not prove that the folder can be listed. Null with
  // errno still 0 is the end of the listing and counts as readable.
  const bool readable = ::readdir(dir) != nullptr || errno == 0;
  const int e = errno;
  ::closedir(dir);
  if (!readable) return err(DiffError::io(e, base.string()));
  return ok();
}

// Matches whole components: "a/b" covers "a/b" and "a/b/c" but not "a/bc". Prefixes must not end
// in a slash, or paths below them would not match.
bool is_excluded(std::string_view relative_path, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    // An empty prefix excludes nothing, not the whole folder.
    if (prefix.empty()) continue;
    if (relative_path == prefix || (relative_path.size() > prefix.size() &&
                                    relative_path.compare(0, prefix.size(), prefix) == 0 &&
                                    relative_path[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

Result<LocalScan, DiffError> scan_local_tree(const std::filesystem::path& base,
                                             std::string_view root_relative,
                                             const ScanOptions& options) {
  LocalScan out;
  Walker walker(base, options, out);
  const std::string root(trim_slashes(root_relative));

  // The base folder is the one the user chose: a link to it is followed.
  Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.fd < 0) return out;  // missing or inaccessible: nothing to list
  if (root.empty()) {
    if (auto r = walker.walk(base_fd.release(), root); !r) return err(std::move(r).error());
    return out;
  }

  // Down to the scan root without following links, so that no folder outside
  // the pair is scanned through a link on the way.
  Fd dir_fd(base_fd.release());
  // For "a/b/c" the loop opens "a", then "b" inside it, and leaves "c" as the leaf to be examined
  // below.
  std::string_view rest = root;
  std::string walked;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string component(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    walked = walked.empty() ? component : walked + '/' + component;
    const int next =
        ::openat(dir_fd.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved because the fstatat below may overwrite it.
      const int e = errno;
      // A link on the way fails with ELOOP or ENOTDIR, depending on the kernel.
      struct stat st {};
      // Asks what the component is, so that a link is named as one even when the open failed with
      // ENOTDIR.
      if ((e == ELOOP || e == ENOTDIR) &&
          ::fstatat(dir_fd.fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        QV_WARN(kTarget, "Ignored symlink target: {}", walker.display(walked));
        walker.hold(walked, kHeldLink);
      } else if (auto reason = unopenable_reason(e)) {
        // The folder that blocked the way is held, not the requested root below it. A component
        // that does not exist is not held and simply leaves the scan empty.
        walker.hold(walked, *reason);
      }
      return out;
    }
    // Takes the old folder so that it is closed at the end of this pass, after dir_fd has moved on
    // to the next one.
    Fd replaced(dir_fd.release());
    dir_fd.fd = next;
  }

  const std::string leaf(rest);
  struct stat st {};
  if (::fstatat(dir_fd.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
  if (S_ISLNK(st.st_mode)) {
    QV_WARN(kTarget, "Ignored symlink target: {}", walker.display(root));
    walker.hold(root, kHeldLink);
    return out;
  }
  if (auto bad = first_unsyncable_component(root)) {
    walker.skip(bad->path, bad->reason);
    return out;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    walker.hold(root, kHeldSpecial);
    return out;
  }
  if (S_ISREG(st.st_mode)) {
    // A root that is one file gives a single entry, or none when the rules leave it out.
    if (walker.admit(root, false)) walker.add_entry(root, st);
    return out;
  }
  if (!walker.admit(root, S_ISDIR(st.st_mode))) return out;
  const int fd = ::openat(dir_fd.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && unreadable(errno)) {
    walker.hold(root, kHeldUnreadable);
    return out;
  }
  if (fd < 0) return err(DiffError::io(errno, walker.display(root)));
  if (auto r = walker.walk(fd, root); !r) return err(std::move(r).error());
  return out;
}

Result<LocalScan, DiffError> scan_and_hash_local(const std::filesystem::path& base,
                                                 std::string_view root_relative,
                                                 const ScanOptions& options) {
  auto scanned = scan_local_tree(base, root_relative, options);
  // A failed scan goes back with its error; without hashing, the listing is already complete.
  if (!scanned || !options.hash) return scanned;
  LocalScan& scan = *scanned;

  const ExtraHash extra =
      options.extra_hash_type ? extra_hash_for(*options.extra_hash_type) : ExtraHash::None;
  std::vector<HashRequest> requests;
  requests.reserve(scan.entries.size());
  for (const auto& entry : scan.entries) {
    // The extra hash needs a type that extra_hash_for supports, a callback that is set, and its
    // consent for this path; otherwise the file gets BLAKE3 alone.
    const bool wants =
        extra != ExtraHash::None && options.wants_extra && options.wants_extra(entry.relative_path);
    requests.push_back(HashRequest{base / entry.relative_path, wants ? extra : ExtraHash::None});
  }
  auto hashed = hasher::hash_files_parallel(base, requests, options.pool);
  // A hashing error discards the finished listing too, so callers never get entries without the
  // hashes they asked for.
  if (!hashed) return err(DiffError::hash(hashed.error().to_string()));
  scan.hashes = std::move(hashed->blake3);
  for (auto& [path, hex] : hashed->extra) {
    // Requests name an extra hash only when extra_hash_type is set, which this dereference relies
    // on.
    scan.extra_hashes.emplace(path, normalize_hash(*options.extra_hash_type, hex));
  }
  return scanned;
}

}  // namespace quorvane::sync_engine::differ
