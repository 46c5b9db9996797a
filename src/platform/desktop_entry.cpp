/*
 * Builds the text of the autostart entry, passing the executable path through percent doubling,
 * then quoting, then the file's string escaping, an order that matters because each step must also
 * escape what the one before it added.
 */
#include "platform/desktop_entry.h"

namespace quorvane::platform::desktop_entry {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  bool needs_quotes = false;
  std::string percent_safe;
  for (char c : arg) {
    if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
    // A single percent sign would start a field code in an Exec line, so "50%" becomes "50%%"
    // inside quotes.
    if (c == '%') {
      needs_quotes = true;
      percent_safe += "%%";
    } else {
      percent_safe += c;
    }
  }
  std::string quoted;
  if (needs_quotes) {
    quoted += '"';
    for (char c : percent_safe) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = percent_safe;
  }
  // The string-value escaping of the file comes on top of the quoting.
  std::string out;
  // Backslashes added by the quoting are doubled here: /a$b is "/a\$b" after quoting and "/a\\$b"
  // in the file.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view exe) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quorvane\n";
  text += "Comment=Cross-platform cloud sync client\n";
  // The fixed argument has no reserved character or percent sign, so it is appended as it is.
  text += "Exec=" + desktop_exec_argument(exe) + " " + std::string(kAutostartArgument) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Utility;\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace quorvane::platform::desktop_entry
