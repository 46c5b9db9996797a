/*
 * Adds an alias for the running executable to the shell startup files found in the home directory.
 * install_shell_alias builds one line per shell syntax and passes each existing file to
 * upsert_alias_block, which reads the text, drops earlier alias and marker lines, appends a fresh
 * block and has replace_file_content write the result. Failures come back as text in a Result; a
 * failure in one file does not stop the others.
 */
#include "cli/shell_alias.h"

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "cli/atomic_file.h"
#include "sidecar/http_text.h"

namespace quorvane::cli {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kDoneLine =
    "Done! Restart your terminal (or run: source ~/.zshrc) to apply.";
constexpr std::string_view kNoFilesLine =
    "Could not find standard shell config files (~/.zshrc, ~/.bashrc, etc.).";
constexpr std::string_view kManualLine = "Add this line manually:";
constexpr std::string_view kLineBreakInPath =
    "The executable path contains a line break; the shell alias cannot be written safely.";

enum class Shell { Posix, Fish };

struct StartupFile {
  const char* relative;
  Shell shell;
};

// Paths are relative to the home directory, and the report lists the files in this order.
constexpr std::array<StartupFile, 4> kStartupFiles = {{
    {".zshrc", Shell::Posix},
    {".bashrc", Shell::Posix},
    {".bash_profile", Shell::Posix},
    {".config/fish/config.fish", Shell::Fish},
}};

// Characters that mean nothing to either shell; a path of only these needs
// no quoting at its second reading.
bool is_plain(std::string_view text) {
  // An empty text needs quotes, or it would vanish as a word at the second reading.
  if (text.empty()) return false;
  // Bytes of non-ASCII characters fall outside these ranges, so such a path is quoted, as is one
  // with a space.
  for (unsigned char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                    c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// POSIX single quotes: nothing inside is special; a quote is closed,
// escaped and reopened.
std::string posix_quote(std::string_view text) {
  // For example it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// fish single quotes: only \' and \\ are escapes inside.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // For example a'b\c becomes 'a\'b\\c'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::string, std::string> read_text(const std::filesystem::path& file) {
  // Binary mode keeps carriage returns, which upsert_alias_block needs to preserve line endings.
  std::ifstream in(file, std::ios::binary);
  if (!in) return err(process::os_error_text(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return err(process::os_error_text(errno));
  std::string text = buf.str();
  // The lossy conversion changes a text only if it holds invalid UTF-8, so a difference means the
  // file is refused rather than rewritten with replacement characters.
  if (sidecar::http_text::utf8_lossy(text) != text) return err(std::string(kInvalidUtf8));
  return text;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string, std::string> current_exe_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("Failed to determine executable path.");
  auto canonical = std::filesystem::canonical(exe, ec);
  // If the canonical path cannot be found, the target read from the link is kept.
  if (!ec) exe = canonical;
  return sidecar::http_text::utf8_lossy(exe.native());
}

// The shell reads the path twice, once when the alias is defined and again when it is used, hence
// two rounds of quoting. /usr/bin/q needs only the outer one and gives '/usr/bin/q'; /opt/my app/q
// is quoted first and then gives ''\''/opt/my app/q'\'''.
std::string posix_alias_line(std::string_view exe_path) {
  const std::string inner = is_plain(exe_path) ? std::string(exe_path) : posix_quote(exe_path);
  return std::string(kAliasPrefix) + "=" + posix_quote(inner);
}

// Follows the same two readings with fish's escapes, and separates name and value by a space.
// /opt/my app/q gives '\'/opt/my app/q\''.
std::string fish_alias_line(std::string_view exe_path) {
  const std::string inner = is_plain(exe_path) ? std::string(exe_path) : fish_quote(exe_path);
  return std::string(kAliasPrefix) + " " + fish_quote(inner);
}

// Requires a separator right after the prefix so that longer names are left alone. With the prefix
// "alias q", the line "  alias q='x'" matches, while "alias qq='x'" and a bare "alias q" do not.
bool is_own_alias_line(std::string_view line, std::string_view prefix) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  if (line.substr(0, prefix.size()) != prefix || line.size() == prefix.size()) return false;
  const char next = line[prefix.size()];
  return next == ' ' || next == '=' || next == '\t';
}

Result<bool, std::string> upsert_alias_block(const std::filesystem::path& file,
                                             std::string_view alias_line, std::string_view prefix) {
  auto text = read_text(file);
  if (!text) return err(text.error());
  // False means success without a write: the exact line is already in the file.
  if (text->find(alias_line) != std::string::npos) return false;

  // Every kept line keeps its own ending; the lines added take the ending
  // of the file's first line, so a CRLF file stays CRLF.
  const auto first_nl = text->find('\n');
  // The test for a position above 0 keeps the look at the preceding character inside the text when
  // the file starts with a line feed.
  const std::string_view eol =
      first_nl != std::string::npos && first_nl > 0 && (*text)[first_nl - 1] == '\r' ? "\r\n"
                                                                                     : "\n";
  std::string out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A last line without a line feed gets the file's ending, so the block cannot be glued to it.
    std::string_view ending = eol;
    if (nl != std::string_view::npos) {
      ending = !line.empty() && line.back() == '\r' ? "\r\n" : "\n";
      // Takes the carriage return off the line, as it is part of the ending added back below.
      if (ending.size() == 2) line.remove_suffix(1);
    }
    // Old alias and marker lines are dropped, so an alias for a former path is replaced instead of
    // joined by a second one.
    if (is_own_alias_line(line, prefix) || trim(line) == kAliasMarker) continue;
    out += line;
    out += ending;
  }
  out += eol;
  out += kAliasMarker;
  out += eol;
  out += alias_line;
  out += eol;
  if (auto w = replace_file_content(file, out); !w) return err(w.error());
  return true;
}

AliasEnvironment current_alias_environment() {
  AliasEnvironment env;
  // On failure exe_path stays empty, and install_shell_alias reports it.
  if (auto exe = current_exe_path()) env.exe_path = std::move(*exe);
  env.home = paths::home_dir();
  return env;
}

Result<std::string, std::string> install_shell_alias(const AliasEnvironment& env) {
  if (!env.exe_path) return err("Failed to determine current executable path.");
  if (!env.home) return err("Could not determine home directory.");
  // A line break would split the alias over two lines, and a later rewrite
  // (which works line by line) would leave half of it behind.
  if (env.exe_path->find_first_of("\r\n") != std::string::npos) {
    return err(std::string(kLineBreakInPath));
  }
  const std::string posix_line = posix_alias_line(*env.exe_path);
  const std::string fish_line = fish_alias_line(*env.exe_path);

  std::vector<std::string> report;
  bool any_done = false;
  for (const auto& f : kStartupFiles) {
    const auto path = *env.home / f.relative;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and ends up as a
    // failure in the report. Absent files are skipped, not created.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    const std::string& line = f.shell == Shell::Fish ? fish_line : posix_line;
    auto done = upsert_alias_block(path, line, kAliasPrefix);
    if (!done) {
      report.push_back("Failed to write " + path.string() + ": " + done.error());
    } else {
      // Set for files that were already up to date as well.
      any_done = true;
      report.push_back((*done ? "Updated " : "Already up to date in ") + path.string());
    }
  }
  // One file done is enough for success; failures in other files are then lines of the returned
  // text.
  if (!any_done) {
    return err(std::string(kNoFilesLine) + "\n" + std::string(kManualLine) + "\n" + posix_line);
  }
  std::string text;
  for (const auto& r : report) text += r + "\n";
  text += kDoneLine;
  return text;
}

Result<std::string, std::string> install_shell_alias() {
  return install_shell_alias(current_alias_environment());
}

}  // namespace quorvane::cli
