#pragma once
// Where the terminal client writes and reads: standard output, standard
// error and standard input in the program, captured texts in tests. Every
// write is one whole message; writes from several threads never interleave.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cli {

class Console {
 public:
  using Write = std::function<void(std::string_view)>;
  // One line without its line feed; nothing at the end of input or on a read error.
  using ReadLine = std::function<std::optional<std::string>()>;

  Console(Write out, Write err, ReadLine read_line);

  // The process's standard streams.
  [[nodiscard]] static Console standard();

  // The text followed by a line break.
  void out_line(std::string_view text) const;
  void err_line(std::string_view text) const;
  // Text written as given.
  void out_text(std::string_view text) const;
  void err_text(std::string_view text) const;
  [[nodiscard]] std::optional<std::string> read_line() const;

 private:
  Write out_;
  Write err_;
  ReadLine read_line_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

}  // namespace quorvane::cli
