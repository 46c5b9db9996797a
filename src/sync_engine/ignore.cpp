/*
 * Decides whether a path relative to a pair's root stays out of syncing. The preference text is
 * cut into normalised patterns, each pattern is widened into several globs, and the compiled set
 * is shared through a process-wide cache keyed by the normalised list. IgnoreMatcher::build runs
 * that path and load_ignore_settings feeds it from the stored preferences. At match time the path
 * goes through the same normalisation as the patterns, and the program's own names are tested
 * before any rule, whether or not rules are enabled.
 */
#include "sync_engine/ignore.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "db/db_pool.h"
#include "sync_engine/ignore_glob.h"

namespace quorvane::sync_engine {
namespace {

// The entries are joined into one text and parsed again by pattern_lines, so none may contain a
// comma or begin with "#". The array size has to follow the number of entries: a size too large
// would leave empty patterns at the end.
constexpr std::array<std::string_view, 96> kBuiltInPatterns = {
    ".DS_Store",
    "Thumbs.db",
    "Desktop.ini",
    "$RECYCLE.BIN/**",
    ".Spotlight-V100/**",
    ".Trashes/**",
    ".fseventsd/**",
    ".TemporaryItems/**",
    "._*",
    ".git/**",
    ".svn/**",
    ".hg/**",
    ".bzr/**",
    ".jj/**",
    ".idea/**",
    ".vscode/.history/**",
    "*.swp",
    "*.swo",
    "*~",
    ".env",
    ".env.*",
    ".direnv/**",
    "node_modules/**",
    ".pnpm-store/**",
    ".npm/**",
    ".yarn/**",
    ".turbo/**",
    ".parcel-cache/**",
    ".next/**",
    ".nuxt/**",
    ".svelte-kit/**",
    ".astro/**",
    ".cache/**",
    "coverage/**",
    ".nyc_output/**",
    "__pycache__/**",
    "*.py[cod]",
    "*.pyo",
    "*.pyd",
    ".venv/**",
    "venv/**",
    "env/**",
    ".tox/**",
    ".nox/**",
    ".mypy_cache/**",
    ".pytest_cache/**",
    ".ruff_cache/**",
    ".hypothesis/**",
    ".pyre/**",
    ".pytype/**",
    "*.egg-info/**",
    ".eggs/**",
    ".gradle/**",
    "build/**",
    ".classpath",
    ".project",
    ".settings/**",
    "target/**",
    "bin/**",
    "obj/**",
    ".dart_tool/**",
    ".pub-cache/**",
    ".serverless/**",
    ".aws-sam/**",
    ".terraform/**",
    ".terragrunt-cache/**",
    ".pulumi/**",
    ".sass-cache/**",
    ".eslintcache",
    ".stylelintcache",
    ".tmp/**",
    "tmp/**",
    "temp/**",
    "*.tmp",
    "*.temp",
    "*.log",
    "*.pid",
    "*.lock",
    "*.seed",
    "*.orig",
    "*.bak",
    "*.rej",
    "*.o",
    "*.obj",
    "*.so",
    "*.dylib",
    "*.dll",
    "*.exe",
    "*.class",
    "*.jar",
    "*.war",
    "*.ear",
    ".ipynb_checkpoints/**",
    ".Rproj.user/**",
    ".quarto/**",
    ".history/**",
};

// Covers the no-break space U+00A0 and the ideographic space U+3000, but not zero-width characters
// such as U+200B.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence s[at, at+len), or nothing when those
// bytes are not exactly one valid sequence.
std::optional<char32_t> one_code_point(std::string_view s, std::size_t at, std::size_t len) {
  const auto decoded = glob_detail::decode_utf8(s.substr(at, len));
  // A lone result in U+DC80..U+DCFF stands for a byte that did not decode, so it counts as no code
  // point and trimming stops there.
  if (decoded.size() != 1 || (decoded[0] >= 0xDC80 && decoded[0] <= 0xDCFF)) return std::nullopt;
  return decoded[0];
}

// Reads the length from the lead byte alone: 0xE3, which starts U+3000, gives 3. A stray
// continuation byte or an impossible lead gives 1, and the caller caps the length at what is left
// of the text.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string_view trim_whitespace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
    const auto c = one_code_point(s, 0, len);
    if (!c || !is_unicode_space(*c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;  // back up over at most three continuation bytes
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    // For "a" followed by C2 A0 (U+00A0), start moves back from the A0 byte to C2, the two bytes
    // decode to a space and both are removed. Cutting byte by byte would split such characters.
    const auto c = one_code_point(s, start, s.size() - start);
    if (!c || !is_unicode_space(*c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Folds only A to Z, so the result doesn't depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Whether any component of a normalised path is one of the program's own.
bool names_always_ignored(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto component = path.substr(0, slash);
    // The two folder names must equal a whole component, while the temp name needs only its prefix
    // because an operation id follows it. So "docs/.quorvane-trash/x" is ignored and
    // "docs/.quorvane-trash2" is not.
    if (component == kTrashFolderName || component == kVersionsFolderName ||
        component.starts_with(kDownloadTempPrefix)) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// One process-wide map from the normalised pattern list to its compiled set.
// Entries live until the process ends; compiling happens outside the lock.
struct RuleSetCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const GlobSet>, std::less<>> sets;
};

RuleSetCache& rule_set_cache() {
  static RuleSetCache* cache = new RuleSetCache();  // never destroyed: used until exit
  return *cache;
}

}  // namespace

std::string normalize_pattern(std::string_view text) {
  std::string out(trim_whitespace(text));
  std::replace(out.begin(), out.end(), '\\', '/');
  const auto first = out.find_first_not_of('/');
  // Text that is empty or made only of slashes comes out as an empty string, which pattern_lines
  // drops and is_ignored treats as the root.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

std::vector<std::string> pattern_lines(std::string_view text) {
  std::vector<std::string> patterns;
  std::size_t line_start = 0;
  // The "<=" gives a text ending in a line break one last empty line, which adds no pattern. The
  // loop ends because line_start then becomes size + 1.
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (line_end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t piece_start = 0;
    while (piece_start <= line.size()) {
      std::size_t piece_end = line.find(',', piece_start);
      if (piece_end == std::string_view::npos) piece_end = line.size();
      const auto piece = trim_whitespace(line.substr(piece_start, piece_end - piece_start));
      // A "#" silences only its own piece, not the rest of the line: "a,b" followed by the line
      // "#c,d" yields a, b and d. The test comes before normalising, so "/#x" is kept as the
      // pattern "#x".
      if (!piece.empty() && piece.front() != '#') {
        auto normalized = normalize_pattern(piece);
        if (!normalized.empty()) patterns.push_back(std::move(normalized));
      }
      piece_start = piece_end + 1;
    }
    line_start = line_end + 1;
  }
  return patterns;
}

std::string default_ignore_patterns() {
  std::string text;
  for (std::size_t i = 0; i < kBuiltInPatterns.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(kBuiltInPatterns[i]);
  }
  return text;
}

std::vector<std::string> glob_texts_for_pattern(std::string_view pattern) {
  const std::string p(pattern);
  std::vector<std::string> globs{p};
  if (!p.starts_with("**/")) globs.push_back("**/" + p);
  if (!p.ends_with("/**")) {
    globs.push_back(p + "/**");
    globs.push_back("**/" + p + "/**");
  }
  std::sort(globs.begin(), globs.end());
  globs.erase(std::unique(globs.begin(), globs.end()), globs.end());
  return globs;
}

bool is_always_ignored(std::string_view relative_path) {
  return names_always_ignored(normalize_pattern(relative_path));
}

IgnoreMatcher IgnoreMatcher::build(bool enabled, std::string_view pattern_text) {
  IgnoreMatcher matcher;
  if (!enabled) return matcher;
  const auto patterns = pattern_lines(pattern_text);
  // A text without patterns leaves enabled() false and the set null, the same state as rules that
  // are switched off.
  if (patterns.empty()) return matcher;

  // No pattern can contain a line break, so joining with one keeps different lists from sharing a
  // key. Order counts: "a,b" and "b,a" get separate entries.
  std::string key;
  for (const auto& p : patterns) {
    if (!key.empty()) key.push_back('\n');
    key += p;
  }
  auto& cache = rule_set_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.sets.find(key); it != cache.sets.end()) {
      matcher.glob_set_ = it->second;
      matcher.enabled_ = true;
      return matcher;
    }
  }

  std::vector<Glob> globs;
  for (const auto& p : patterns) {
    for (const auto& text : glob_texts_for_pattern(p)) {
      if (auto g = Glob::compile(text)) globs.push_back(std::move(*g));
    }
  }
  auto set = std::make_shared<const GlobSet>(globs);
  {
    std::lock_guard lock(cache.mutex);
    // Two threads that miss together may both compile the same list, and the later insert wins.
    // That does no harm: the sets are equal and never change, and a matcher keeps its own set
    // alive through its shared_ptr.
    cache.sets.insert_or_assign(std::move(key), set);
  }
  matcher.glob_set_ = std::move(set);
  matcher.enabled_ = true;
  return matcher;
}

bool IgnoreMatcher::is_ignored(std::string_view relative_path) const {
  const std::string path = normalize_pattern(relative_path);
  // Must come before the enabled_ test, so that switching the rules off doesn't expose the
  // program's own folders and temp files.
  if (names_always_ignored(path)) return true;
  // The empty path is the pair's root; without this test a pattern such as "**" could exclude the
  // whole pair.
  if (!enabled_ || !glob_set_ || path.empty()) return false;
  // Kept for each thread so its storage is reused from path to path; chars points into it and is
  // valid only until the next decode on this thread.
  thread_local std::u32string decoded;
  glob_detail::decode_utf8(path, decoded);
  const std::u32string_view chars = decoded;
  if (glob_set_->is_match(glob_detail::Subject{chars, path})) return true;
  const auto slash_char = chars.rfind(U'/');
  if (slash_char == std::u32string_view::npos) return false;
  // The slash is looked up twice because one offset counts code points and the other bytes: in
  // "é/x" it is at 1 and at 2. Both views must begin at the same file name.
  const auto slash_byte = path.rfind('/');
  return glob_set_->is_match(glob_detail::Subject{chars.substr(slash_char + 1),
                                                  std::string_view(path).substr(slash_byte + 1)});
}

IgnoreMatcher load_ignore_settings(const SettingReader& read_setting) {
  bool enabled = true;
  if (auto flag = read_setting(kIgnoreEnabledKey)) {
    // Once the key exists, everything but "true" turns the rules off: " TRUE " is on, while "1",
    // "yes" and blank text are off.
    enabled = ascii_iequals(trim_whitespace(*flag), "true");
  }
  const auto stored = read_setting(kIgnorePatternsKey);
  // Only blank text falls back to the built-in list. A text such as "# none" is not blank, so it
  // reaches build, yields no pattern and leaves just the program's own names ignored.
  if (!stored || trim_whitespace(*stored).empty()) {
    return IgnoreMatcher::build(enabled, default_ignore_patterns());
  }
  return IgnoreMatcher::build(enabled, *stored);
}

IgnoreMatcher load_ignore_settings(const db::DbPool& db) {
  return load_ignore_settings([&db](std::string_view key) -> std::optional<std::string> {
    auto value = db.get_setting(key);
    // Reporting a failed read as a missing key means that a store that can't be read leaves the
    // rules on with the built-in list, not off.
    if (!value) return std::nullopt;
    return std::move(value).value();
  });
}

}  // namespace quorvane::sync_engine
