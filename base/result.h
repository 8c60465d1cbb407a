// The error-value type every module returns: either a value or an error. The application core's
// error is Error, a message sentence; a library with error kinds of its own (the key listener, the
// ONNX models) names its error type as the second argument. Nothing throws across module
// boundaries; callers test and forward.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pravik {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

// What Result::message() says of an error; a library's own error type gives an overload beside
// itself, found by argument-dependent lookup.
inline const std::string& error_message(const Error& error) {
  return error.message;
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }
  decltype(auto) message() const { return error_message(error()); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }
  decltype(auto) message() const { return error_message(error_); }

 private:
  E error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace pravik
