// Error values: every failure is returned as an Error (a kind and a text). It is logged once:
// by the caller that handles it, unless the function's header says that it logs its own
// errors. Result<T> holds either a value or an Error.
#pragma once

#include <string>
#include <utility>
#include <variant>

enum class Errc {
  kOther = 1,
  kNotFound,     // a file, pid, node or name that does not exist (often just "gone")
  kTimeout,      // a deadline passed
  kInvalid,      // malformed input
  kIo,           // a read or write failed
  kUnavailable,  // a peer cannot be reached
};

struct Error {
  Errc code = Errc::kOther;
  std::string text;

  Error() = default;
  Error(Errc c, std::string t) : code(c), text(std::move(t)) {}
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& message() const { return text; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations that produce no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : ok_(false), err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  bool ok_ = true;
  Error err_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }
