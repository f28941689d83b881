#pragma once
// Error values: a message plus an optional chain of underlying causes.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kc {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

  // The console form: message, then "Caused by:" with one line per cause.
  std::string render() const;
};

// A value or an error. Default-constructed it holds an empty error, so it can
// travel through completion handlers that need default-constructible values.
// A module whose callers word some failures themselves names its own error
// type `E`.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(E err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kc
