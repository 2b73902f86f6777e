// Errors as values: a message, an optional cause, and identity tests that
// see through wrapping. No exception crosses a module boundary; library
// exceptions are turned into an Error where the library is called.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace yorv {

class Error {
 public:
  // The shared, immutable body of an error. Types that carry more than a text
  // (HttpError) derive from it and are found again with As<T>().
  struct Detail {
    virtual ~Detail() = default;
    std::string text;
    std::shared_ptr<const Detail> cause;
  };

  Error() = default;  // no error

  static Error New(std::string text);
  // "context: cause", keeping the cause reachable for Is() and As().
  static Error Wrap(std::string_view context, const Error& cause);
  // A new error with its own text that still has `cause` as its cause.
  static Error WithCause(std::string text, const Error& cause);
  static Error FromDetail(std::shared_ptr<const Detail> detail);

  explicit operator bool() const { return rep_ != nullptr; }
  // The full text; empty when there is no error.
  const std::string& Text() const;
  Error Cause() const;

  // True when this error or any of its causes is the very same error as
  // `target` (identity, not equal text).
  bool Is(const Error& target) const;

  // The first error in the chain whose detail is a T, or nullptr.
  template <class T>
  const T* As() const {
    for (const Detail* d = rep_.get(); d != nullptr; d = d->cause.get()) {
      if (auto* t = dynamic_cast<const T*>(d)) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const Detail> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace yorv
