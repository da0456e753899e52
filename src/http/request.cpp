// Sentinels of body reading and response writing.
#include "http/request.h"

namespace vorn::http {

// Each sentinel is a function-local static, built on the first call (the language initialises it
// once even under concurrent first calls), so every call returns the same object.
const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::Sentinel("http: request body too large");
  return e;
}

const base::Error& ErrBodyReadAfterClose() {
  static const base::Error e = base::Error::Sentinel("http: invalid Read on closed Body");
  return e;
}

const base::Error& ErrHijacked() {
  static const base::Error e = base::Error::Sentinel("http: connection has been hijacked");
  return e;
}

const base::Error& ErrAbortHandler() {
  static const base::Error e = base::Error::Sentinel("http: abort Handler");
  return e;
}

// Unlike the others, its message has no "http: " prefix.
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

}  // namespace vorn::http
