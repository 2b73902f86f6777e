/*
 * Builds errors as shared, immutable details, each pointing to its cause; copies share one detail,
 * and its address is the identity that Is compares.
 */
#include "support/error.h"

namespace yorv {

Error Error::New(std::string text) {
  auto d = std::make_shared<Detail>();
  d->text = std::move(text);
  return FromDetail(std::move(d));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto d = std::make_shared<Detail>();
  d->text = std::move(text);
  d->cause = cause.rep_;
  return FromDetail(std::move(d));
}

Error Error::FromDetail(std::shared_ptr<const Detail> detail) {
  Error e;
  e.rep_ = std::move(detail);
  return e;
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  // The result is a reference, so the empty text needs static storage.
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Cause() const {
  Error e;
  if (rep_) e.rep_ = rep_->cause;
  return e;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; the walk below never meets a null detail.
  if (!target.rep_) return !rep_;
  for (const Detail* d = rep_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace yorv
