// The profiling endpoints. The CPU profile is gperftools' sampling profiler (the pprof
// format, 100 samples a second by default); its wait is a timer in the request's coroutine,
// so no worker thread is held. The trace samples each thread's CPU time from /proc every
// 10 ms and writes Chrome trace events (chrome://tracing, Perfetto). The symbol lookup
// answers the pprof tool's protocol from the dynamic symbols and the executable's own
// symbol table, for at most kMaxSymbols addresses a request.
//
// Threads: the admin listener shares its workers with the public one, so every piece of
// work that takes more than a moment (symbol lookups, /proc sampling, the profiler's file,
// malloc_info) runs on the process-wide control thread, and the request's coroutine
// resumes on its own executor with the result.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gperftools/profiler.h>

#include "base/io.h"
#include "base/json_string.h"
#include "gateway/admin.h"
#include "proxy/control.h"

namespace vorn::gateway {

using namespace asio::experimental::awaitable_operators;

namespace pprof {

namespace {

// The longest profile or trace: the admin server's write time-out must not cut the answer.
constexpr long kMaxSeconds = 59;
constexpr auto kTraceInterval = std::chrono::milliseconds(10);
// A symbol request names at most this many addresses; its body holds at most 32 bytes per
// address ("0x" and 16 hex digits and "+" take 19).
constexpr size_t kMaxSymbols = 4096;
constexpr size_t kMaxSymbolBody = kMaxSymbols * 32;

// Runs `f` on the control thread; the caller resumes on its own executor with the result.
// The caller waits for it, so `f` may hold references into the caller's frame.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offWorker(F f) {
  using T = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      proxy::ControlExecutor(),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure to the end
      [f = std::move(f)]() mutable -> asio::awaitable<T> { co_return f(); }, asio::use_awaitable);
}

// One CPU profile or trace at a time (the profiler is process-wide).
std::atomic<bool> busy{false};
struct busyGuard {
  bool held = !busy.exchange(true);
  ~busyGuard() {
    if (held) busy.store(false);
  }
};

// "seconds" of the query: the default when absent, nullopt when not a positive integer.
std::optional<long> secondsParam(std::string_view query, long def) {
  auto v = queryParam(query, "seconds");
  if (!v) return def;
  if (v->empty() || v->size() > 9) return std::nullopt;
  long n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

// Refuses a bad duration; true when the caller may go on.
asio::awaitable<bool> checkSeconds(http::ResponseWriter& w, const std::optional<long>& secs) {
  if (!secs) {
    co_await writePlain(w, 400, "bad seconds: want a positive whole number\n");
    co_return false;
  }
  if (*secs > kMaxSeconds) {
    co_await writePlain(w, 400, "profile duration exceeds server's WriteTimeout\n");
    co_return false;
  }
  co_return true;
}

// Waits `d` or until the request ends; true when the whole time passed.
asio::awaitable<bool> sleepFor(http::Request& r, std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto res = co_await (t.async_wait(asio::use_awaitable) || r.Ctx->Wait());
  co_return res.index() == 0 && !r.Ctx->Done();
}

std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// The executable's function symbols (.symtab), read once, with the load address of a
// position-independent executable added.
class elfSymbols {
 public:
  static const elfSymbols& Get() {
    static const elfSymbols s;
    return s;
  }
  const char* Lookup(uintptr_t pc) const {
    auto it = std::upper_bound(syms_.begin(), syms_.end(), pc, [](uintptr_t a, const sym& s) { return a < s.addr; });
    if (it == syms_.begin()) return nullptr;
    --it;
    if (pc >= it->addr + std::max<uintptr_t>(it->size, 1)) return nullptr;
    return names_.data() + it->name;
  }

 private:
  struct sym {
    uintptr_t addr;
    uintptr_t size;
    size_t name;
  };

  elfSymbols() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;  // the first entry is the executable
          return 1;
        },
        &bias);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    read(static_cast<const char*>(map), static_cast<size_t>(st.st_size), bias);
    ::munmap(map, static_cast<size_t>(st.st_size));
  }

  void read(const char* base, size_t size, uintptr_t bias) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, base, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > size) return;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), base + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& s : sh) {
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
      const auto& strs = sh[s.sh_link];
      if (s.sh_offset + s.sh_size > size || strs.sh_offset + strs.sh_size > size) continue;
      for (size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym e;
        std::memcpy(&e, base + s.sh_offset + off, sizeof e);
        if (ELF64_ST_TYPE(e.st_info) != STT_FUNC || e.st_value == 0 || e.st_name >= strs.sh_size) continue;
        const char* n = base + strs.sh_offset + e.st_name;
        size_t len = strnlen(n, strs.sh_size - e.st_name);
        syms_.push_back({e.st_value + bias, e.st_size, names_.size()});
        names_.append(n, len);
        names_ += '\0';
      }
    }
    std::sort(syms_.begin(), syms_.end(), [](const sym& a, const sym& b) { return a.addr < b.addr; });
  }

  std::vector<sym> syms_;
  std::string names_;
};

// One sample of one thread: its CPU time so far in nanoseconds.
int64_t threadCPU(std::string_view tid) {
  std::string s = readFile(fmt::format("/proc/self/task/{}/schedstat", tid));
  if (!s.empty()) return std::strtoll(s.c_str(), nullptr, 10);
  // Without scheduler statistics: utime and stime (fields 14 and 15) in clock ticks.
  s = readFile(fmt::format("/proc/self/task/{}/stat", tid));
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  const char* c = s.c_str() + p + 2;
  for (int field = 3; field < 14 && *c != '\0'; ++field) {
    c = std::strchr(c, ' ');
    if (c == nullptr) return 0;
    ++c;
  }
  char* end = nullptr;
  long long ut = std::strtoll(c, &end, 10);
  long long stime = std::strtoll(end, nullptr, 10);
  return (ut + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

std::vector<std::string> threadIDs() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d))  // NOLINT(concurrency-mt-unsafe): this stream is read by this thread only
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// The trace's state between samples.
struct traceSampler {
  const int pid = ::getpid();
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last = start;
  std::map<std::string, int64_t> cpuOf;  // by thread id, at the last sample
  std::string events;                    // each ending in ",\n"

  // Reads every thread's CPU time and adds the busy time since the last sample; returns the
  // time of this sample.
  std::chrono::steady_clock::time_point Sample() {
    const auto now = std::chrono::steady_clock::now();
    const int64_t fromUs = std::chrono::duration_cast<std::chrono::microseconds>(last - start).count();
    const int64_t spanUs = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
    for (const auto& tid : threadIDs()) {
      int64_t cpu = threadCPU(tid);
      auto [it, fresh] = cpuOf.try_emplace(tid, -1);
      if (fresh) {
        std::string comm = readFile(fmt::format("/proc/self/task/{}/comm", tid));
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        events += fmt::format(R"({{"name":"thread_name","ph":"M","pid":{},"tid":{},"args":{{"name":)", pid, tid);
        // Thread names go out byte for byte, every control character as \u00XX.
        base::AppendJSONString(events, comm, {.invalidUTF8 = base::InvalidUTF8::Keep, .shortEscapes = false});
        events += "}},\n";
      } else if (cpu > it->second) {
        // Busy time of this interval, drawn from its start.
        const int64_t busyUs = std::min<int64_t>((cpu - it->second) / 1000, spanUs);
        if (busyUs > 0)
          events += fmt::format(R"({{"name":"running","cat":"cpu","ph":"X","pid":{},"tid":{},"ts":{},"dur":{}}},)"
                                "\n",
                                pid, tid, fromUs, busyUs);
      }
      it->second = cpu;
    }
    last = now;
    return now;
  }
};

}  // namespace

std::string SymbolName(uintptr_t pc) {
  Dl_info info{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): dladdr takes a code address
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) return demangle(info.dli_sname);
  if (const char* n = elfSymbols::Get().Lookup(pc)) return demangle(n);
  return {};
}

asio::awaitable<void> Index(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.Path;
  if (name.starts_with("/debug/pprof/")) name.remove_prefix(13);
  if (name == "heap") {
    co_await Heap(w, r);
    co_return;
  }
  if (!name.empty()) {
    co_await writePlain(w, 404, "Unknown profile\n");
    co_return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Write(
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Profiles:<br>\n<table>\n"
      "<tr><td><a href=\"cmdline\">cmdline</a></td><td>the command line, arguments separated by NUL "
      "bytes</td></tr>\n"
      "<tr><td><a href=\"heap\">heap</a></td><td>the allocator's statistics (glibc malloc_info "
      "XML)</td></tr>\n"
      "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>CPU profile in the pprof format; "
      "?seconds=N (default 30, at most 59)</td></tr>\n"
      "<tr><td><a href=\"symbol\">symbol</a></td><td>program counters to function names (POST "
      "0x1+0x2)</td></tr>\n"
      "<tr><td><a href=\"trace?seconds=1\">trace</a></td><td>per-thread CPU time every 10 ms as Chrome "
      "trace events; ?seconds=N (default 1, at most 59)</td></tr>\n"
      "</table>\n</body>\n</html>\n");
}

asio::awaitable<void> Cmdline(http::ResponseWriter& w, http::Request&) {
  std::string cmd = readFile("/proc/self/cmdline");
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Write(cmd);
}

asio::awaitable<void> Profile(http::ResponseWriter& w, http::Request& r) {
  const auto secs = secondsParam(r.RawQuery, 30);
  if (!co_await checkSeconds(w, secs)) co_return;
  busyGuard guard;
  if (!guard.held) {
    co_await writePlain(w, 500, "could not enable CPU profiling: a profile or trace is already running\n");
    co_return;
  }
  std::string path = tempDir() + "/vorn-cpu-XXXXXX";
  // The error text, empty when the profiler runs.
  std::string failed = co_await offWorker([&path]() -> std::string {
    int fd = ::mkstemp(path.data());
    if (fd < 0)
      return fmt::format("could not enable CPU profiling: temporary file: {}\n",
                         std::error_code(errno, std::system_category()).message());
    ::close(fd);
    if (ProfilerStart(path.c_str()) != 0) return {};
    ::unlink(path.c_str());
    return "could not enable CPU profiling: the profiler refused to start\n";
  });
  if (!failed.empty()) {
    co_await writePlain(w, 500, failed);
    co_return;
  }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checkSeconds passed only a value
  const bool full = co_await sleepFor(r, std::chrono::seconds(*secs));
  std::string data = co_await offWorker([&path] {
    ProfilerStop();
    std::string out = readFile(path);
    ::unlink(path.c_str());
    return out;
  });
  if (!full) co_return;  // the client went away
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Write(data);
}

asio::awaitable<void> Symbol(http::ResponseWriter& w, http::Request& r) {
  std::string input;
  if (r.Method == "POST") {
    char buf[16384];
    for (;;) {
      auto n = co_await r.BodyStream->Read(buf);
      if (!n || *n == 0) break;
      input.append(buf, *n);
      if (input.size() > kMaxSymbolBody) {
        co_await writePlain(w, 413, "request body too large\n");
        co_return;
      }
    }
  } else {
    input = r.RawQuery;
  }
  std::vector<uintptr_t> pcs;
  size_t words = 0;
  for (std::string_view rest = input; !rest.empty();) {
    size_t plus = rest.find('+');
    std::string word(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (word.empty()) continue;
    if (++words > kMaxSymbols) {
      co_await writePlain(w, 400, fmt::format("too many addresses: at most {} per request\n", kMaxSymbols));
      co_return;
    }
    if (uintptr_t pc = std::strtoull(word.c_str(), nullptr, 0); pc != 0) pcs.push_back(pc);
  }
  std::string out = co_await offWorker([&pcs] {
    std::string text = "num_symbols: 1\n";
    for (uintptr_t pc : pcs) {
      std::string name = SymbolName(pc);
      if (!name.empty()) text += fmt::format("{:#x} {}\n", pc, name);
    }
    return text;
  });
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  (void)co_await w.Write(out);
}

asio::awaitable<void> Trace(http::ResponseWriter& w, http::Request& r) {
  const auto secs = secondsParam(r.RawQuery, 1);
  if (!co_await checkSeconds(w, secs)) co_return;
  busyGuard guard;
  if (!guard.held) {
    co_await writePlain(w, 500, "could not start the trace: a profile or trace is already running\n");
    co_return;
  }
  traceSampler s;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checkSeconds passed only a value
  const auto end = s.start + std::chrono::seconds(*secs);
  for (;;) {
    const auto now = co_await offWorker([&s] { return s.Sample(); });
    if (now >= end) break;
    if (!co_await sleepFor(r, std::min<std::chrono::nanoseconds>(kTraceInterval, end - now))) co_return;
  }
  std::string& events = s.events;
  if (!events.empty()) events.resize(events.size() - 2);  // the last ",\n"
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"trace.json\"");
  (void)co_await w.Write(fmt::format("{{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n{}\n]}}\n", events));
}

asio::awaitable<void> Heap(http::ResponseWriter& w, http::Request&) {
  std::string xml = co_await offWorker([] {
    char* buf = nullptr;
    size_t len = 0;
    std::string out;
    if (FILE* f = ::open_memstream(&buf, &len)) {
      ::malloc_info(0, f);
      std::fclose(f);
      out.assign(buf, len);
      std::free(buf);
    }
    return out;
  });
  w.Headers().Set("Content-Type", "text/xml; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Write(xml);
}

}  // namespace pprof

}  // namespace vorn::gateway
