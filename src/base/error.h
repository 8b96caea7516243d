#pragma once
// Error values in the style the whole program uses: an operation returns an Error (empty on success)
// or a Result<T> (a value or an Error). The text is a short English phrase, often wrapping a cause.

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sonarch::base {

// What went wrong, for callers that act on the cause; the text stays what the caller shows or logs.
enum class ErrorKind {
  None,           // no error
  NotFound,       // a file, record or program that is not there (ENOENT)
  AlreadyExists,  // something of that name exists already (EEXIST, a duplicate record)
  TimedOut,       // a wait or a run passed its time-out (ETIMEDOUT)
  Closed,         // the peer closed or reset the connection (EPIPE, ECONNRESET)
  Pipe,           // a pipe to or from a child process could not be made
  Other,
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  Error(ErrorKind kind, std::string message)
      : message_(std::move(message)), failed_(true), kind_(kind == ErrorKind::None ? ErrorKind::Other : kind) {}

  // True when this holds an error, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // None without an error, Other where the maker set no kind.
  ErrorKind kind() const { return failed_ ? kind_ : ErrorKind::None; }
  bool is(ErrorKind k) const { return kind() == k; }
  // The %v form: the message, or "<nil>" when there is no error.
  std::string str() const { return failed_ ? message_ : std::string("<nil>"); }
  // What a program that failed had printed, for callers that show it beside the error; empty otherwise.
  const std::string& output() const { return output_; }
  Error withOutput(std::string output) && {
    output_ = std::move(output);
    return std::move(*this);
  }

  // Errors compare by their text; the kind is a classification of it.
  bool operator==(const Error& o) const { return failed_ == o.failed_ && message_ == o.message_; }

 private:
  std::string message_;
  std::string output_;
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::Other;
};

inline Error NoError() { return Error(); }

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// The kind an errno value stands for (Other for the rest).
inline ErrorKind KindOfErrno(int err) {
  switch (err) {
    case 0:
      return ErrorKind::Other;
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EPIPE:
    case ECONNRESET:
      return ErrorKind::Closed;
    default:
      return ErrorKind::Other;
  }
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // A reference into this result (an empty error when it holds a value), so `r.error().message()`
  // stays valid as long as `r` does.
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Drops a failure on purpose. `why` is there to be read: it says why this site may go on without it.
inline void IgnoreError(const Error& /*err*/, std::string_view /*why*/) {}
template <typename T>
inline void IgnoreError(const Result<T>& /*result*/, std::string_view /*why*/) {}

}  // namespace sonarch::base

template <>
struct fmt::formatter<sonarch::base::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const sonarch::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.str(), ctx);
  }
};
