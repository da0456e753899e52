// The upstream outcome of one request: which target the last attempt went to, how many
// retries were made, the first error the pool recorded, and the response hook of the
// route's response transformation. The front door owns the record (in the request state)
// and logs it; the pool reaches it through the request.
//
// Threads: a record belongs to one request and is touched only on that request's executor.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/client.h"
#include "http/request.h"

namespace vorn::proxy {

namespace asio = boost::asio;

struct Info {
  std::string Target;  // host of the last target an attempt went to; "" when none was chosen
  int Retries = 0;
  base::Error Err;  // the first error recorded for the request; empty when none
  // Called on the upstream response before its head reaches the client, with the request
  // being served; it may read and replace the body (see ReverseProxy::ResponseHookFunc). An
  // error discards the response and is answered like a transport error.
  std::function<asio::awaitable<base::Status>(http::ClientResponse&, const http::Request&)> ModifyResponse;
};

// Attaches `info` to the request (through its context). The record is not owned: it must
// stay alive while the request runs (the front door keeps it in the request state).
void WithInfo(http::Request& r, Info* info);

// The record attached to the request, or `scratch` (a throwaway record) when none is.
Info& infoFrom(const http::Request& r, Info& scratch);
// The same through the request's context (what an outgoing request carries).
Info& infoFrom(http::Context* ctx, Info& scratch);

}  // namespace vorn::proxy
