// Errors and results shared by every module.
//
// An Error is an immutable, cheaply copied chain: each link carries its own
// text and, optionally, the error it wraps. Its text reads outward-in, as
// "read credential: <cause>". Callers ask what an error is by identity
// (Is(err, kCanceled)) or by detail type (As<HTTPError>(err)), through any
// amount of wrapping; they never compare texts.
//
// Thread safety: Error values are immutable and may be shared freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// Typed information attached to an error, found again with As<T>(). A detail
// supplies the text of the link that carries it.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  // A plain error with the given text.
  static Error New(std::string text);
  // An identity error (a sentinel): errors made from it compare equal to it
  // with Is(), whatever wraps them. Define each sentinel once, as a static.
  static Error Sentinel(std::string text);
  // A sentinel that is also a kind of another one (a module's "not found" is
  // a base::kNotFound): Is() holds for both. Only the address of kindOf is
  // kept, so sentinels in other files may be named during static
  // initialisation; it is read only by Is().
  static Error Sentinel(std::string text, const Error& kindOf);
  // An error whose text comes from the detail; As<T>() finds the detail.
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail);
  // The same, chained to cause for Is() and As(); the detail's text is the
  // whole text (it usually names the cause itself, or deliberately not).
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail, Error cause);
  // "prefix: <cause text>".
  static Error Wrap(std::string prefix, Error cause);
  // An error with its own full text (which usually already names the cause)
  // that still chains to cause for Is() and As().
  static Error WithCause(std::string text, Error cause);
  // err, with its text and causes, that is also of the sentinel kind: Is()
  // holds for kind and for everything err is. For a failure whose text must
  // stay as it is but which callers tell apart by what went wrong.
  static Error WithKind(Error err, const Error& kind);

  // The whole text, outermost context first.
  std::string Text() const;
  // The wrapped error, or nullptr for the innermost link.
  const Error* Cause() const;

  // True when this error or any error it wraps is the sentinel target.
  bool Is(const Error& target) const;

  template <typename T>
  const T* As() const {
    static_assert(std::is_base_of_v<ErrorDetail, T>);
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
    bool textIncludesCause = false;
    const Node* identity = nullptr;  // the sentinel this link stands for
    const Error* kindOf = nullptr;   // the wider sentinel a sentinel belongs to
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Identity errors shared by every module.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"
extern const Error kNotFound;          // "not found"
extern const Error kUnsupported;       // "unsupported"
extern const Error kUnavailable;       // "unavailable"

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Error::New(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> FailWrap(std::string prefix, Error cause) {
  return Fail(Error::Wrap(std::move(prefix), std::move(cause)));
}

}  // namespace base

#define TAVIK_CONCAT_INNER(a, b) a##b
#define TAVIK_CONCAT(a, b) TAVIK_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr): expr yields a Result or Status; on failure the
// enclosing function returns its error.
#define RETURN_IF_ERROR(expr)                                                        \
  do {                                                                               \
    auto&& tavik_status_ = (expr);                                                   \
    if (!tavik_status_) return ::std::unexpected<::base::Error>(tavik_status_.error()); \
  } while (false)

// ASSIGN_OR_RETURN(lhs, expr): on success assigns the value to lhs (which may
// be a declaration such as `auto x`), else returns the error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  TAVIK_ASSIGN_OR_RETURN_IMPL(TAVIK_CONCAT(tavik_result_, __LINE__), lhs, expr)
#define TAVIK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                       \
  if (!tmp) return ::std::unexpected<::base::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
