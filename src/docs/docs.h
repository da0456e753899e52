// The API documentation server: an OpenAPI 3.0.0 document derived from the gateway
// configuration (one path per route path, one operation per route method, with the route's
// authentication and rate limits), served as JSON at "/openapi.json", and a fixed page at
// "/docs" that renders it with Swagger UI, loading Swagger UI and its start-up script from
// "/docs/..." paths (embedded files, no network). The admin router mounts ServeSpec,
// ServePage and ServeAsset on those paths.
//
// Threads: Rebuild is called by start-up and the reload watcher; ServeSpec and ServePage by
// any number of admin request threads at once. The document is swapped whole under a
// reader-writer lock, so a reader sees the old or the new document, never a mixture.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/types.h"
#include "docs/json.h"
#include "http/request.h"

namespace vorn::docs {

namespace asio = boost::asio;

class Server {
 public:
  // An empty documentation server: both paths answer, "/openapi.json" with an empty body
  // until the first Rebuild.
  static std::shared_ptr<Server> New();

  // Builds the document from an accepted configuration, serialises it and replaces the
  // served one. Does not keep a reference to `gw`.
  void Rebuild(const config::Gateway& gw);

  // The current serialised document (empty before the first Rebuild); never null.
  std::shared_ptr<const std::string> Spec() const;

  // "/openapi.json", any method: 200, "Content-Type: application/json", the document.
  asio::awaitable<void> ServeSpec(http::ResponseWriter& w, http::Request& r);
  // "/docs", any method: 200, "Content-Type: text/html; charset=utf-8", the page, with a
  // Content-Security-Policy that lets it load only from its own origin.
  asio::awaitable<void> ServePage(http::ResponseWriter& w, http::Request& r);
  // One of AssetPaths() (the files the page loads), any method: 200 with the file's content
  // type; any other path: 404.
  asio::awaitable<void> ServeAsset(http::ResponseWriter& w, http::Request& r);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::string> spec_ = std::make_shared<const std::string>();
};

// Same as Server::New.
std::shared_ptr<Server> New();

// The document as a value tree (what Rebuild serialises).
Value buildSpec(const config::Gateway& gw);

// The page served at "/docs".
std::string_view PageHTML();

// The paths of the files the page loads ("/docs/swagger-ui.css", ...), all served by
// Server::ServeAsset.
std::span<const std::string_view> AssetPaths();

}  // namespace vorn::docs
