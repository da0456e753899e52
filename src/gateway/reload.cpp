// Swapping in a new generation and retiring what it replaced.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/gateway.h"

namespace vorn::gateway {

// Closes replaced pools, and after them replaced identity providers, once their retirement
// time has come, on a thread of its own.
class retirer {
 public:
  retirer() : thread_([this] { loop(); }) {}
  ~retirer() { CloseAll(); }

  void Add(http::Clock::time_point due, std::vector<std::shared_ptr<proxy::Pool>> pools,
           std::vector<std::shared_ptr<vorn::identity::Provider>> providers = {},
           std::shared_ptr<ratelimit::RedisClient> redis = nullptr) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back({due, std::move(pools), std::move(providers), std::move(redis)});
    }
    cv_.notify_all();
  }

  // Closes everything still waiting, now, and ends the thread.
  void CloseAll() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& e : pending_) e.close();
    pending_.clear();
  }

 private:
  struct entry {
    http::Clock::time_point due;
    std::vector<std::shared_ptr<proxy::Pool>> pools;
    std::vector<std::shared_ptr<vorn::identity::Provider>> providers;
    std::shared_ptr<ratelimit::RedisClient> redis;  // requests still running fall back locally after Close
    void close() {
      for (auto& p : pools) p->Close();
      for (auto& p : providers) p->Close();
      if (redis) redis->Close();
    }
  };

  void loop() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      auto now = http::Clock::now();
      std::vector<entry> ready;
      auto next = http::Clock::time_point::max();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
          ready.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          next = std::min(next, it->due);
          ++it;
        }
      }
      if (!ready.empty()) {
        lk.unlock();
        for (auto& e : ready) e.close();
        ready.clear();  // the last references of retired pools may go here
        lk.lock();
        continue;
      }
      if (next == http::Clock::time_point::max()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entry> pending_;
  bool stopped_ = false;
  std::thread thread_;
};

base::Status Gateway::Reload(std::shared_ptr<const config::Gateway> cfg) {
  auto previous = Current();
  auto next = compile(std::move(cfg), previous.get());
  if (!next) return base::Fail(next.error());
  Swap(*next);
  if (!previous) return {};
  std::vector<std::shared_ptr<proxy::Pool>> replaced;
  for (const auto& [name, pool] : previous->pools) {
    auto it = (*next)->pools.find(name);
    if (it == (*next)->pools.end() || it->second != pool) replaced.push_back(pool);
  }
  std::vector<std::shared_ptr<vorn::identity::Provider>> providers;
  for (const auto& [name, prov] : previous->providers) {
    auto it = (*next)->providers.find(name);
    if (it == (*next)->providers.end() || it->second != prov) providers.push_back(prov);
    // A provider whose name is gone takes its readiness series with it.
    if (it == (*next)->providers.end()) metrics_->RemoveGauge("vorn_idp_ready", {"provider", name});
  }
  std::shared_ptr<ratelimit::RedisClient> redis;
  if (previous->redis && previous->redis != (*next)->redis) redis = previous->redis;
  if (replaced.empty() && providers.empty() && !redis) return {};
  // Their connections serve nobody once idle: only requests already running use a replaced
  // pool. Frequent reloads would otherwise keep a set of idle upstream connections per
  // replaced pool open until they time out.
  for (const auto& p : replaced) p->StopPooling();
  if (!retirer_) retirer_ = std::make_shared<retirer>();
  retirer_->Add(http::Clock::now() + retireDelay_, std::move(replaced), std::move(providers), std::move(redis));
  return {};
}

void Gateway::closeRetiring() {
  if (retirer_) retirer_->CloseAll();
}

}  // namespace vorn::gateway
