#pragma once
// The error value shared by the whole tree: a text, carried in std::expected.
//
//   base::Result<int> parse(...);        // value or error
//   base::Status save(...);              // nothing or error
//   return base::fail("full");           // build the unexpected side
//   return base::failf("code:%d, msg:%s", status, body);
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const char* message) : message_(message ? message : "") {}
  explicit Error(std::string_view message) : message_(message) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

// A failed system call in the usual form: "open /x/y: permission denied".
Error errnoError(std::string_view op, std::string_view path, int err);

// The text of a status: empty when it holds no error.
inline std::string errorText(const Status& s) { return s ? std::string() : s.error().message(); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
