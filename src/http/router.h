// The request router: path patterns registered with a handler id, and the lookup that
// cleans a request path, answers the trailing-slash and cleaned-path redirects, and picks
// the most specific matching pattern with its wildcard values.
//
// Ownership and threads: a Router is filled by one thread with Register and is then
// immutable; Find is const, takes no locks and may be called by any number of threads at
// once. Routing is by path alone: methods and hosts are the handlers' business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/pattern.h"

namespace vorn::http {

// The raw (still percent-encoded) wildcard values of one match, in the order of the
// pattern's named wildcards. The views point into the path given to Find.
class Params {
 public:
  size_t Size() const { return size_; }
  std::string_view Raw(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

  void Clear() { Truncate(0); }
  void Push(std::string_view v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      more_.push_back(v);  // only patterns with more than kInline wildcards get here
    }
    ++size_;
  }
  void Truncate(size_t n) {
    if (n < size_) {
      if (n <= kInline) {
        more_.clear();
      } else {
        more_.resize(n - kInline);
      }
      size_ = n;
    }
  }

 private:
  static constexpr size_t kInline = 8;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> more_;
  size_t size_ = 0;
};

// The outcome of Find. It refers to the router's pattern and to the path given to Find,
// and is valid while both are.
struct Match {
  enum class Kind : unsigned char {
    NotFound,  // no pattern matches
    Found,     // `handler` serves the request
    Redirect,  // answer 301 with Location `redirect`
  };
  Kind kind = Kind::NotFound;
  uint32_t handler = 0;              // Found: the id given to Register
  const Pattern* pattern = nullptr;  // Found: the pattern that matched
  std::string redirect;              // Redirect: the target path, with "?" and the query when there is one
  Params params;                     // Found: the wildcard values

  // The named wildcard's value, percent-decoded (text with an invalid escape is kept as
  // it is); empty when the pattern has no such wildcard.
  std::string Value(std::string_view name) const;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds `pattern` for `handler`. Refuses an invalid pattern (ParsePattern's refusals)
  // and one that is equivalent to or overlaps a pattern registered before:
  // "pattern %q (registered at %s) conflicts with pattern %q (registered at %s):\n%s".
  // `where` names the registration place in that text. A refused pattern is not added.
  // A pattern with a method or a host is accepted and ignored: requests are routed by path
  // alone, so such a pattern never matches and never conflicts.
  base::Status Register(std::string_view pattern, uint32_t handler, std::string_view where);

  // Routes a request: `path` as sent (percent-encoded, without the query), `query` the
  // raw query without "?". Allocates only for redirects and for wildcard values beyond
  // the first eight; `out` may be reused across calls.
  void Find(std::string_view path, std::string_view query, Match& out) const;
  Match Find(std::string_view path, std::string_view query) const;

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry;
  struct Node;
  int32_t lookup(std::string_view path, Params* params) const;
  int32_t matchAt(uint32_t node, std::string_view rest, Params* params) const;
  bool exactWithSlash(std::string_view path) const;
  void candidates(uint32_t node, const Pattern& p, size_t i, std::vector<uint32_t>& out) const;
  void subtree(uint32_t node, std::vector<uint32_t>& out) const;

  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<Node> nodes_;
};

// The request path with doubled slashes collapsed and "." and ".." resolved, keeping a
// trailing slash; "" and relative paths become rooted.
std::string CleanPath(std::string_view path);
// True when CleanPath would return the path unchanged.
bool IsCleanPath(std::string_view path);

}  // namespace vorn::http
