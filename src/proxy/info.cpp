#include "proxy/info.h"

#include <memory>

namespace vorn::proxy {

namespace {
// The context keeps attached values by type; a small holder keeps the pointer (not owned).
struct infoRef {
  Info* p = nullptr;
};
}  // namespace

void WithInfo(http::Request& r, Info* info) {
  if (r.Ctx == nullptr) return;
  if (auto* ref = r.Ctx->Value<infoRef>()) {
    ref->p = info;
    return;
  }
  r.Ctx->SetValue(std::make_shared<infoRef>(infoRef{info}));
}

Info& infoFrom(http::Context* ctx, Info& scratch) {
  if (ctx != nullptr)
    if (auto* ref = ctx->Value<infoRef>(); ref != nullptr && ref->p != nullptr) return *ref->p;
  return scratch;
}

Info& infoFrom(const http::Request& r, Info& scratch) { return infoFrom(r.Ctx, scratch); }

}  // namespace vorn::proxy
