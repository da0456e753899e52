/*
 * Each Error shares one immutable Rep, so copies keep the same identity. Wrap chains a cause
 * through Rep::cause, and Is walks that chain comparing pointers, so two errors made with equal
 * messages never match each other.
 */
#include "base/error.h"

namespace vorn::base {

Error Error::New(std::string message) { return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr})); }

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_)}));
}

const std::string& Error::Message() const {
  // A static empty string lets an empty Error still hand out a reference that stays valid.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  for (Error e = err; !e.Empty(); e = e.Cause()) {
    if (e.Same(target)) return true;
  }
  return false;
}

Error Wrapf(const Error& cause, std::string_view context) {
  return Error::Wrap(cause, fmt::format("{}: {}", context, cause.Message()));
}

}  // namespace vorn::base
