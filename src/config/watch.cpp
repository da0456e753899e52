// The reload watcher: fingerprints, the watched file list and the watch loop.
#include "config/watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace vorn::config {

// Holds the digest context behind a pointer so the header needs no OpenSSL types; the context
// lives from construction to destruction.
struct Fingerprinter::rep {
  EVP_MD_CTX* ctx = nullptr;
};

Fingerprinter::Fingerprinter() : r_(new rep) {
  r_->ctx = EVP_MD_CTX_new();
  // A context that cannot be created or set to SHA-256 ends the process, so every later digest
  // call has a ready context.
  if (r_->ctx == nullptr || EVP_DigestInit_ex2(r_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Fingerprinter::~Fingerprinter() {
  EVP_MD_CTX_free(r_->ctx);
  delete r_;
}

void Fingerprinter::AddContent(const std::string& path, std::optional<std::string_view> content) {
  EVP_DigestUpdate(r_->ctx, path.data(), path.size());
  // The zero byte separates path from content, so path "ab" with content "c" and path "a" with
  // content "bc" hash differently.
  EVP_DigestUpdate(r_->ctx, "", 1);
  if (!content) {
    // An unreadable file adds a fixed marker instead of content, so a file appearing or vanishing
    // changes the digest.
    EVP_DigestUpdate(r_->ctx, "missing", 7);
    return;
  }
  // The same byte limit as Add, so content passed in and the same file read from disk fingerprint
  // alike.
  std::string_view c = content->substr(0, kFingerprintBytes);
  EVP_DigestUpdate(r_->ctx, c.data(), c.size());
}

void Fingerprinter::Add(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    AddContent(path, std::nullopt);
    return;
  }
  // The path and separator are written here, not through AddContent, because the content is
  // streamed in chunks below.
  EVP_DigestUpdate(r_->ctx, path.data(), path.size());
  EVP_DigestUpdate(r_->ctx, "", 1);
  // A read error ends this file's contribution.
  char buf[65536];
  size_t left = kFingerprintBytes;
  while (left > 0) {
    // Each read takes at most 64 KiB and never passes the remaining budget; a 100 KiB file reads
    // 65536 bytes, then 36864, then a zero read ends the loop.
    size_t n = std::fread(buf, 1, std::min(left, sizeof buf), f.get());
    if (n == 0) break;
    EVP_DigestUpdate(r_->ctx, buf, n);
    left -= n;
  }
}

Digest Fingerprinter::Done() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(r_->ctx, d.data(), &n) != 1) std::abort();
  return d;
}

Digest fingerprint(const std::vector<std::string>& paths) {
  Fingerprinter f;
  for (const auto& p : paths) f.Add(p);
  return f.Done();
}

std::vector<std::string> watchedFiles(const std::string& configPath, const Gateway& doc) {
  // The document is always first; add skips empty settings, and repeated paths are kept.
  std::vector<std::string> out{configPath};
  auto add = [&](const std::string& p) {
    if (!p.empty()) out.push_back(p);
  };
  const Server& s = doc.server;
  // The server certificate and key are watched only when ssl_handoff is "internal".
  if (s.ssl_handoff == "internal") {
    add(s.tls.cert_file);
    add(s.tls.key_file);
  }
  add(s.client_tls.ca_file);
  add(s.client_tls.crl_file);
  for (const auto& p : doc.identity_providers) add(p.ca_file);
  auto keyFiles = [&](const std::vector<Plugin>& plugins) {
    for (const auto& p : plugins)
      if (p.config.auth) add(p.config.auth->public_key_file);
  };
  for (const auto& svc : doc.services) {
    add(svc.tls.ca_file);
    add(svc.tls.cert_file);
    add(svc.tls.key_file);
    keyFiles(svc.plugins);
    for (const auto& r : svc.routes) keyFiles(r.plugins);
  }
  return out;
}

void Hangups::Notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Hangups::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

void Watch(std::stop_token stop, base::Duration interval, Hangups* hangups,
           const std::function<std::vector<std::string>()>& files,
           const std::function<std::pair<Digest, std::vector<std::string>>()>& reload) {
  std::vector<std::string> list = files();
  Digest stored = fingerprint(list);
  Hangups local;  // waited on when no hangups are given
  // Nothing notifies the local Hangups, so without shared hangups only ticks and stop wake the
  // loop.
  Hangups& h = hangups != nullptr ? *hangups : local;
  auto next = std::chrono::steady_clock::now() + interval;
  while (!stop.stop_requested()) {
    bool hup = false;
    {
      std::unique_lock lk(h.mu_);
      // The predicate is checked under mu_, so a Notify made before the wait began is still seen.
      h.cv_.wait_until(lk, stop, next, [&] { return h.pending_; });
      if (stop.stop_requested()) return;
      // Clearing the flag under the same lock merges every hangup received so far into one reload.
      hup = std::exchange(h.pending_, false);
    }
    if (!hup) {
      // Ticks that fell due while a reload ran are skipped, not queued.
      auto now = std::chrono::steady_clock::now();
      if (now < next) continue;  // woken early without a request
      next = now + interval;
      if (fingerprint(list) == stored) continue;
    }
    // A hangup reload also replaces the stored baseline, so the next tick compares against what
    // this reload read.
    std::tie(stored, list) = reload();
  }
}

}  // namespace vorn::config
