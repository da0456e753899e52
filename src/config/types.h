// The configuration document's records: every key of the gateway document with its C++
// field. Records are plain values, filled by the reader, completed by applyDefaults and
// checked by validate; once accepted they are never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"

namespace vorn::config {

// Signed 64-bit nanoseconds; written in the document as a string ("5s").
using Duration = base::Duration;

// Signed 64-bit bytes; an integer (>= -1) or a string ("16MB") in the document; -1 unlimited,
// 0 unset.
struct ByteSize {
  int64_t bytes = 0;
  bool operator==(const ByteSize&) const = default;
};

// A JSON value kept as its exact text (add_json).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// Maps keep their keys in ascending byte order, the order rules are built in.
using StringMap = std::map<std::string, std::string>;

struct ServerTLS {
  std::string cert_file;
  std::string key_file;
};

struct ClientTLS {
  std::string ca_file;
  std::string crl_file;
  std::string mode;
  std::string header;
};

// A Redis server that instances share rate limits and the lockout through.
struct RedisTLS {
  std::string ca_file;      // empty: the system's roots
  std::string server_name;  // empty: the address's host
  bool operator==(const RedisTLS&) const = default;
};

struct Redis {
  std::string address{};       // host:port
  std::string password_env{};  // the environment variable holding the password, or empty
  std::optional<RedisTLS> tls{};
  Duration timeout{0};
  std::string key_prefix{};
  bool operator==(const Redis&) const = default;
};

// The failed-authentication lockout.
struct Lockout {
  std::string policy;  // "local" (empty) or "cluster"
};

struct Server {
  std::string listen;
  Duration read_header_timeout{0};
  Duration idle_timeout{0};
  Duration body_idle_timeout{0};
  Duration max_request_duration{0};
  int64_t max_header_bytes = 0;
  ByteSize max_body_bytes;
  int64_t max_concurrency = 0;
  Duration queue_timeout{0};
  std::vector<std::string> trusted_proxies;
  std::string client_ip_header;
  std::string ssl_handoff;
  ServerTLS tls;
  ClientTLS client_tls;
  bool h2c = false;
  bool reuse_port = false;
  std::optional<bool> access_log;  // absent means true
  std::optional<Redis> redis;
  Lockout lockout;

  bool AccessLog() const { return access_log.value_or(true); }
};

struct IdentityProvider {
  std::string name;
  std::string issuer;
  std::optional<bool> discovery;  // absent: on when issuer is set
  std::string jwks_url;
  std::string authorization_url;
  std::string token_url;
  std::string introspection_url;
  std::string end_session_url;
  std::string client_id;
  std::string client_secret;
  std::string ca_file;
  bool allow_http = false;
  Duration timeout{0};
  Duration refresh_interval{0};

  bool DiscoveryOn() const { return !issuer.empty() && discovery.value_or(true); }
};

struct CertMatch {
  std::string common_name;
  std::string dns_name;
  std::string uri;
  std::string email;
  std::string spki_sha256;
};

struct Consumer {
  std::string name;
  std::vector<std::string> groups;
  std::vector<std::string> api_keys;
  std::vector<CertMatch> certificates;
  StringMap metadata;
};

struct CircuitBreaker {
  int64_t threshold = 0;
  Duration timeout{0};
};

struct HealthCheck {
  std::string path;
  Duration interval{0};
  Duration timeout{0};
  int64_t healthy_threshold = 0;
  int64_t unhealthy_threshold = 0;
};

struct UpstreamTLS {
  std::string ca_file;
  std::string server_name;
  std::string cert_file;
  std::string key_file;
};

struct Auth {
  std::string type;
  std::string provider;
  std::string algorithm;
  std::vector<std::string> algorithms;
  std::vector<std::string> secrets;
  std::string public_key_file;
  std::string issuer;
  std::string audience;
  std::optional<bool> require_exp;  // absent means true at build
  Duration leeway{0};
  std::vector<std::string> keys;
  std::string header;
  std::vector<std::string> consumers;
  std::vector<std::string> consumer_groups;
  bool forward = false;
  std::vector<std::string> required_scopes;
  StringMap claim_headers;
  Duration cache_ttl{0};
  std::string redirect_url;
  std::string logout_path;
  std::string post_logout_redirect_url;
  std::vector<std::string> scopes;
  std::vector<std::string> session_secrets;
  Duration session_lifetime{0};
  std::string cookie_name;
  std::string cookie_domain;
  bool forward_access_token = false;
  bool allow_bearer = false;
};

struct PluginConfig {
  // cors
  std::vector<std::string> origins;
  std::vector<std::string> methods;
  std::vector<std::string> headers;
  bool credentials = false;
  int64_t max_age = 0;
  // rate-limiting
  int64_t second = 0;
  int64_t minute = 0;
  int64_t hour = 0;
  int64_t burst = 0;
  std::string limit_by;
  std::string policy;  // rate-limiting, "local" (empty) or "cluster"
  // auth
  std::optional<Auth> auth;
  // ip-filter
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // transformers
  std::string replace_uri;
  StringMap add_headers;
  std::vector<std::string> remove_headers;
  StringMap rename_headers;
  StringMap add_query;
  std::vector<std::string> remove_query;
  StringMap rename_query;
  std::vector<std::string> remove_json;
  StringMap rename_json;
  std::map<std::string, RawJSON> add_json;
  ByteSize max_json_bytes;
};

struct Plugin {
  std::string name{};
  PluginConfig config{};
};

struct Route {
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> methods;
  bool websocket = false;
  ByteSize max_body_bytes;
  std::vector<Plugin> plugins;
};

struct Service {
  std::string name;
  std::string url;
  std::vector<std::string> targets;
  Duration timeout{0};
  Duration connect_timeout{0};
  int64_t retries = 0;
  int64_t max_concurrency = 0;
  int64_t max_conns_per_target = 0;
  ByteSize max_body_bytes;
  bool preserve_host = false;
  CircuitBreaker circuit_breaker;
  HealthCheck health_check;
  UpstreamTLS tls;
  std::vector<Plugin> plugins;
  std::vector<Route> routes;

  // Not a document key: set by applyDefaults when targets was filled from url, so that
  // validation can tell "url alone" from "url and targets both given".
  bool targets_from_url = false;
};

struct Gateway {
  std::string version;
  Server server;
  std::vector<Plugin> plugins;
  std::vector<IdentityProvider> identity_providers;
  std::vector<Consumer> consumers;
  std::vector<Service> services;

  size_t RouteCount() const {
    size_t n = 0;
    for (const auto& s : services) n += s.routes.size();
    return n;
  }
};

}  // namespace vorn::config
