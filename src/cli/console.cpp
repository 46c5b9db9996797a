/*
 * Wraps two text sinks and a line source behind one object. The line methods build text and line
 * feed into a single string first, then pass through the text methods, which take the lock, so one
 * mutex orders both streams.
 */
#include "cli/console.h"

#include <cstdio>
#include <iostream>
#include <memory>

namespace quorvane::cli {
namespace {

void write_stream(std::FILE* stream, std::string_view text) {
  // A closed pipe makes the write fail; the terminal client has nowhere else
  // to report that, so the text is dropped.
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

Console::Console(Write out, Write err, ReadLine read_line)
    : out_(std::move(out)), err_(std::move(err)), read_line_(std::move(read_line)) {}

Console Console::standard() {
  return Console([](std::string_view t) { write_stream(stdout, t); },
                 [](std::string_view t) { write_stream(stderr, t); },
                 []() -> std::optional<std::string> {
                   std::string line;
                   // getline fails only when nothing could be read, so a last line without a line
                   // feed is still returned.
                   if (!std::getline(std::cin, line)) return std::nullopt;
                   return line;
                 });
}

void Console::out_line(std::string_view text) const {
  std::string line(text);
  line += '\n';
  out_text(line);
}

void Console::err_line(std::string_view text) const {
  std::string line(text);
  line += '\n';
  err_text(line);
}

void Console::out_text(std::string_view text) const {
  // Copies of a Console share this mutex through its shared_ptr.
  std::lock_guard lock(*mutex_);
  out_(text);
}

void Console::err_text(std::string_view text) const {
  std::lock_guard lock(*mutex_);
  err_(text);
}

// Takes no lock, so a pending prompt does not hold up writers.
std::optional<std::string> Console::read_line() const { return read_line_(); }

}  // namespace quorvane::cli
