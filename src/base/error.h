// Error values shared by every module: a message, an optional sentinel identity and a
// wrapped cause. Errors are immutable and cheap to copy (one shared pointer).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorn::base {

class Error {
 public:
  // An empty Error; only meaningful as a placeholder (ok() is false for every made error).
  Error() = default;

  // A plain error with the given message.
  static Error New(std::string message);
  // A sentinel: an error whose identity is recognised by Is() through any wrapping.
  // Declare sentinels once (as function-local or namespace statics) and compare by identity.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // An error with its own full message that keeps `cause` recognisable, e.g.
  // Wrap(cause, fmt::format("parsing {}: {}", q, cause.Message())).
  static Error Wrap(Error cause, std::string message);

  // The full text of this error.
  const std::string& Message() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;
  bool Empty() const { return rep_ == nullptr; }
  // True when both name the same error object (used for sentinels).
  bool Same(const Error& other) const { return rep_ != nullptr && rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

// "context: cause" with the cause kept, matching the "reading config: %w" convention.
Error Wrapf(const Error& cause, std::string_view context);

// fmt-formatted plain error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error. Must-use: dropping a returned Result is a compile warning (an error
// under -Werror); write `(void)` with the reason where the discard is deliberate. GCC does
// not warn on a dropped `co_await` result; clang-tidy's bugprone-unused-return-value does.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Success or an error; must-use like Result.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(const std::expected<void, Error>& e) : std::expected<void, Error>(e) {}
  Status(std::expected<void, Error>&& e) : std::expected<void, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace vorn::base

template <>
struct fmt::formatter<vorn::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vorn::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
