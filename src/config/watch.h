// The reload watcher: a content fingerprint over the configuration document and the files
// it references, a periodic check of it, and SIGHUP requests, each leading to one reload
// attempt at a time.
//
// Threads: Watch runs on a thread of its own until its stop token fires. Hangups::Notify
// may be called from any thread (the signal thread).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "config/types.h"

namespace vorn::config {

using Digest = std::array<uint8_t, 32>;

// How much of each file the fingerprint reads.
inline constexpr size_t kFingerprintBytes = 8 << 20;

// One SHA-256 over each path in order: its bytes, a zero byte, then the first 8 MiB of the
// file or, when it cannot be opened, "missing".
class Fingerprinter {
 public:
  Fingerprinter();
  ~Fingerprinter();
  Fingerprinter(const Fingerprinter&) = delete;
  Fingerprinter& operator=(const Fingerprinter&) = delete;

  // Adds a file as it is now.
  void Add(const std::string& path);
  // Adds a file whose content has already been read (nullopt: it could not be).
  void AddContent(const std::string& path, std::optional<std::string_view> content);
  Digest Done();

 private:
  struct rep;
  rep* r_;
};

Digest fingerprint(const std::vector<std::string>& paths);

// The files a document depends on, in watch order: the document itself; the server
// certificate and key when TLS ends here; the client-certificate CA and CRL; each identity
// provider's CA; per service its TLS CA, certificate and key, then the public keys of its
// plugins and of its routes' plugins.
std::vector<std::string> watchedFiles(const std::string& configPath, const Gateway& doc);

// SIGHUP requests: at most one pending; more arriving while one is pending merge into it.
class Hangups {
 public:
  void Notify();
  // Takes the pending request, if any.
  bool Take();

 private:
  friend void Watch(std::stop_token, base::Duration, Hangups*, const std::function<std::vector<std::string>()>&,
                    const std::function<std::pair<Digest, std::vector<std::string>>()>&);
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// The watcher loop. `files` gives the watched list to start from; `reload` makes one attempt
// and returns the fingerprint of what that attempt read, with the list it covers (so a file
// changed while the attempt ran is seen at the next tick, and a rejected document is not
// retried until something changes). A tick compares the stored list's fingerprint with the
// stored value; a hangup (when `hangups` is given) reloads unconditionally. Returns when
// `stop` fires.
void Watch(std::stop_token stop, base::Duration interval, Hangups* hangups,
           const std::function<std::vector<std::string>()>& files,
           const std::function<std::pair<Digest, std::vector<std::string>>()>& reload);

}  // namespace vorn::config
