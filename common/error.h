#pragma once
// Errors are values: a lower-case message that already includes the message
// of the error it wraps, the wrapped cause itself (so callers can ask what
// kind of failure lies underneath), and an optional sentinel kind.
//
//   return std::unexpected(tessal::wrap(fmt::format("open sqlite {}", path), err));
//   if (tessal::is(result.error(), store::ErrNotFound)) ...

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessal {

// A sentinel kind, compared by identity (its address), like Go's errors.Is
// on a package-level error value. Declare one per kind:
//   inline constexpr Sentinel ErrNotFound{"not found"};
struct Sentinel {
  const char* text;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel itself as an error, with its own text as the message.
  Error(const Sentinel& kind) : message_(kind.text), kind_(&kind) {}  // NOLINT(implicit)
  // A message and the error it wraps. The message is the whole text.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* kind() const { return kind_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* kind_ = nullptr;
};

// "context: cause", keeping the cause for is().
Error wrap(std::string_view context, Error cause);

// True when err or any error it wraps is the sentinel.
bool is(const Error& err, const Sentinel& kind);

// Go's %q: the text in double quotes with Go escapes.
std::string quote(std::string_view text);

// One past the closing quote of the double-quoted text (backslash escapes,
// as quote() and JSON write it) that begins at `at`; npos when it does not end.
size_t quotedEnd(std::string_view text, size_t at);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace tessal
