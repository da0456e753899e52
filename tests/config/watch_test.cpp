// The reload watcher: what changes a fingerprint, and the watch loop's decisions (ticks,
// hangups, a file that changes while a reload runs).
#include "config/watch.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/async.h"

namespace vorn::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vorn-watch-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  std::string path;
};

TEST(Fingerprint, FollowsContentNotTimes) {
  TempDir d;
  std::string a = d.file("a.json", "{}"), b = d.file("b.pem", "key");
  const Digest base = fingerprint({a, b});
  EXPECT_EQ(fingerprint({a, b}), base);
  fs::last_write_time(a, fs::last_write_time(a) + 10s);
  EXPECT_EQ(fingerprint({a, b}), base) << "touched only";
  d.file("b.pem", "kez");
  EXPECT_NE(fingerprint({a, b}), base);
  d.file("b.pem", "key");
  EXPECT_EQ(fingerprint({a, b}), base);
  // A missing file, an empty one and the order of the list all count.
  fs::remove(b);
  const Digest missing = fingerprint({a, b});
  EXPECT_NE(missing, base);
  d.file("b.pem", "");
  EXPECT_NE(fingerprint({a, b}), missing);
  d.file("b.pem", "key");
  EXPECT_NE(fingerprint({b, a}), base);
  // Content handed over equals the file read.
  Fingerprinter f;
  f.AddContent(a, "{}");
  f.Add(b);
  EXPECT_EQ(f.Done(), base);
}

TEST(WatchedFiles, ListsWhatTheDocumentNames) {
  Gateway g;
  g.server.ssl_handoff = "internal";
  g.server.tls.cert_file = "cert.pem";
  g.server.tls.key_file = "key.pem";
  Service s;
  s.tls.ca_file = "svc-ca.pem";
  Plugin p;
  p.name = "auth";
  p.config.auth.emplace();
  p.config.auth->public_key_file = "svc.pub";
  s.plugins.push_back(p);
  Route r;
  p.config.auth->public_key_file = "route.pub";
  r.plugins.push_back(p);
  s.routes.push_back(r);
  g.services.push_back(s);
  EXPECT_EQ(watchedFiles("gw.json", g),
            (std::vector<std::string>{"gw.json", "cert.pem", "key.pem", "svc-ca.pem", "svc.pub", "route.pub"}));
  g.server.ssl_handoff = "external";
  EXPECT_EQ(watchedFiles("gw.json", g).size(), 4u);
}

// Runs Watch on a thread until the test ends.
struct Watcher {
  std::stop_source stop;
  std::thread t;
  template <typename F>
  Watcher(std::vector<std::string> files, Hangups* h, F reload) {
    t = std::thread([this, files, h, reload] { Watch(stop.get_token(), 20ms, h, [files] { return files; }, reload); });
  }
  ~Watcher() {
    stop.request_stop();
    t.join();
  }
};

// A file rewritten while a reload runs is reloaded once more: the watcher stores the
// fingerprint of what the reload read, not of what is on disk after it.
TEST(Watch, AChangeDuringAReloadIsNotLost) {
  TempDir d;
  std::string doc = d.file("gw.json", "v1");
  std::atomic<int> reloads{0};
  std::atomic<bool> sawV3{false};
  Watcher w({doc}, nullptr, [&] {
    Fingerprinter f;
    std::ifstream in(doc);
    std::string read((std::istreambuf_iterator<char>(in)), {});
    f.AddContent(doc, read);
    if (read == "v3") sawV3 = true;
    if (reloads.fetch_add(1) == 0) d.file("gw.json", "v3");  // changes under the first reload
    return std::pair{f.Done(), std::vector<std::string>{doc}};
  });
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(reloads.load(), 0) << "nothing changed yet";
  d.file("gw.json", "v2");
  ASSERT_TRUE(test::Eventually([&] { return sawV3.load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reloads.load(), 2) << "one reload per content actually seen";
}

TEST(Watch, HangupsReloadUnchangedFilesAndMerge) {
  TempDir d;
  std::string doc = d.file("gw.json", "v1");
  Hangups h;
  h.Notify();  // before the watcher runs: held, not lost
  h.Notify();  // merged with the pending one
  std::atomic<int> reloads{0};
  Watcher w({doc}, &h, [&] {
    reloads++;
    return std::pair{fingerprint({doc}), std::vector<std::string>{doc}};
  });
  ASSERT_TRUE(test::Eventually([&] { return reloads.load() == 1; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(reloads.load(), 1);
  h.Notify();
  ASSERT_TRUE(test::Eventually([&] { return reloads.load() == 2; }));
}

}  // namespace
}  // namespace vorn::config
