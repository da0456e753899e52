#include "proxy/info.h"

#include <memory>

namespace vorn::proxy {

void WithInfo(http::Request& r, Info* info) {
  if (r.Ctx == nullptr) return;
  // A non-owning pointer (aliasing an empty owner): attaching costs no allocation of its own.
  r.Ctx->SetValue(std::shared_ptr<Info>(std::shared_ptr<void>(), info));
}

Info& infoFrom(http::Context* ctx, Info& scratch) {
  if (ctx != nullptr)
    if (Info* p = ctx->Value<Info>(); p != nullptr) return *p;
  return scratch;
}

Info& infoFrom(const http::Request& r, Info& scratch) { return infoFrom(r.Ctx, scratch); }

}  // namespace vorn::proxy
