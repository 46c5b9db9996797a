/*
 * Carries either a value or an error as an ordinary return value. Functions return a plain value,
 * ok() or err(...), and the implicit constructors of Result turn these into success or failure;
 * callers test the result before they take value() or error(). Both accessors only assert that the
 * right side is present, so the test is the caller's duty.
 */
#pragma once
// Result<T, E>: a value or an error. g++ 12 has no std::expected; this is the
// small part of it the program uses. T and E may be the same type.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

// Marks its content as an error, which keeps the two sides apart when T and E are the same type.
template <class E>
struct Err {
  E error;
};

// Decay makes the wrapper own a copy or a moved value, so it holds no reference to a caller's
// local.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
// Takes string literals, so the error owns its text as a std::string.
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

struct OkVoid {};
inline OkVoid ok() { return {}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  // The alternative is chosen by index, because a choice by type would be ambiguous when T equals
  // E.
  Result(const T& v) : v_(std::in_place_index<0>, v) {}         // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}   // NOLINT(google-explicit-constructor)
  // Lets a function return something T can be built from, such as a literal for a std::string. The
  // exclusions leave T itself and copies of Result to the other constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  [[nodiscard]] bool has_value() const { return v_.index() == 0; }
  [[nodiscard]] bool is_ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  // The reference points into this Result, so move the value out before a temporary one ends.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// A variant cannot hold void, so a flag and a plain error stand in for it.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(OkVoid) {}  // NOLINT(google-explicit-constructor)
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : err_(std::move(e.error)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool has_value() const { return !failed_; }
  [[nodiscard]] bool is_ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const { assert(!failed_); }

  E& error() & { assert(failed_); return err_; }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  // Exists on success as well, so E must be default-constructible.
  E err_{};
  bool failed_ = false;
};

// Status: success or an error text, the most common shape across modules.
using Status = Result<void, std::string>;

}  // namespace quorvane
