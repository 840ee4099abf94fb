// SPDX-License-Identifier: MIT
// Failures as values. An operation that can fail returns a Status (nothing on
// success) or a Result<T> (a value on success); on failure both carry one line
// of text in the "context: detail" form. Nothing here throws.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vellaro {

struct Error {
  std::string text;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Error e) : failed_(true), text_(std::move(e.text)) {}

  static Status Ok() { return {}; }

  bool ok() const { return !failed_; }
  // REQUIRES: !ok()
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  // REQUIRES: !ok()
  const std::string& text() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vellaro
