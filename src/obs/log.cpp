// The JSON logger: level names, line rendering (time, level, msg, attributes) and the
// process-wide default logger.
#include "obs/log.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/check.h"
#include "base/json_string.h"
#include "base/strings.h"

namespace vorn::obs {

namespace {

void appendLevel(std::string& out, Level l) {
  // The base name is the highest named level not above l; the rest is a signed step.
  const char* name;
  int64_t base;
  if (l < LevelInfo) {
    name = "DEBUG", base = LevelDebug;
  } else if (l < LevelWarn) {
    name = "INFO", base = LevelInfo;
  } else if (l < LevelError) {
    name = "WARN", base = LevelWarn;
  } else {
    name = "ERROR", base = LevelError;
  }
  out += name;
  int64_t step = int64_t{l} - base;  // 64-bit: INT_MIN - (-4) must not overflow
  if (step != 0) fmt::format_to(std::back_inserter(out), "{:+d}", step);
}

// `"s"` for an s that needs no escaping, written into room reserved by the caller.
char* putPlainString(char* d, std::string_view s) {
  *d++ = '"';
  std::memcpy(d, s.data(), s.size());
  d += s.size();
  *d++ = '"';
  return d;
}

bool plain(std::string_view s) { return base::JSONPlainPrefix(s, base::kJSONText) == s.size(); }

// Shortest text that reads back as the same double: plain decimal for magnitudes in
// [1e-6, 1e21), exponent form outside ("1e-7", "1e+21"); non-finite values as strings.
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (sci) {
    // to_chars writes at least two exponent digits ("1e-07"); one is enough.
    size_t e = text.find('e');
    if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void appendValue(std::string& out, const Value& v) {
  switch (v.index()) {
    case 0: base::AppendJSONString(out, std::get<std::string_view>(v), base::kJSONText); break;
    case 1: appendInt(out, std::get<int64_t>(v)); break;
    case 2: appendInt(out, std::get<uint64_t>(v)); break;
    case 3: appendFloat(out, std::get<double>(v)); break;
    case 4: out += std::get<bool>(v) ? "true" : "false"; break;
    case 5: appendInt(out, static_cast<int64_t>(std::get<base::Duration>(v).count())); break;
    case 6: {
      const auto& e = std::get<base::Error>(v);
      if (e.Empty()) {
        out += "null";
      } else {
        base::AppendJSONString(out, e.Message(), base::kJSONText);
      }
      break;
    }
  }
}

// `,"key":value` per attribute. The common shapes (a plain key with a plain string or an
// integer) are written with one reservation each; the rest go through the general path.
void appendAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    if (plain(a.key)) {
      const auto* sv = std::get_if<std::string_view>(&a.value);
      const auto* iv = std::get_if<int64_t>(&a.value);
      if ((sv != nullptr && plain(*sv)) || iv != nullptr) {
        size_t old = out.size();
        size_t room = 4 + a.key.size() + (sv != nullptr ? sv->size() + 2 : 20);
        out.resize_and_overwrite(old + room, [&](char* p, size_t) {
          char* d = p + old;
          *d++ = ',';
          d = putPlainString(d, a.key);
          *d++ = ':';
          if (sv != nullptr) d = putPlainString(d, *sv);
          else d = std::to_chars(d, d + 20, *iv).ptr;
          return static_cast<size_t>(d - p);
        });
        continue;
      }
    }
    out.push_back(',');
    base::AppendJSONString(out, a.key, base::kJSONText);
    out.push_back(':');
    appendValue(out, a.value);
  }
}

// Lines are built in a per-thread buffer, so a record costs no allocation once the buffer has
// grown. A sink that logs from inside Write would re-enter; such a nested record gets its own
// buffer.
constexpr size_t kKeepBuffer = size_t{64} * 1024;
thread_local std::string tlsLine;
thread_local bool tlsLineBusy = false;

}  // namespace

base::Result<Level> ParseLevel(std::string_view s) {
  auto bad = [&] { return base::Failf("unknown log level {}", base::Quote(s)); };
  size_t sign = s.find_first_of("+-");
  std::string_view name = s.substr(0, sign);
  Level level;
  if (base::EqualFoldASCII(name, "debug")) {
    level = LevelDebug;
  } else if (base::EqualFoldASCII(name, "info")) {
    level = LevelInfo;
  } else if (base::EqualFoldASCII(name, "warn")) {
    level = LevelWarn;
  } else if (base::EqualFoldASCII(name, "error")) {
    level = LevelError;
  } else {
    return bad();
  }
  if (sign == std::string_view::npos) return level;
  std::string_view digits = s.substr(sign + 1);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return bad();
  int64_t n = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return bad();
  int64_t v = s[sign] == '+' ? level + n : level - n;  // n < 2^63 and |level| small: no overflow
  if (v < INT_MIN || v > INT_MAX) return bad();
  return static_cast<Level>(v);
}

std::string LevelString(Level l) {
  std::string s;
  appendLevel(s, l);
  return s;
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(ns);
  // The calendar part changes once a second: each thread keeps the last one it wrote.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local char cached[19];  // "2006-01-02T15:04:05"
  if (secs.count() != cachedSec) {
    auto day = floor<days>(secs);
    year_month_day ymd{sys_days{day}};
    hh_mm_ss hms{secs - day};
    auto put = [](char* p, unsigned v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    };
    put(cached, static_cast<unsigned>(int(ymd.year())), 4);
    cached[4] = '-';
    put(cached + 5, unsigned(ymd.month()), 2);
    cached[7] = '-';
    put(cached + 8, unsigned(ymd.day()), 2);
    cached[10] = 'T';
    put(cached + 11, static_cast<unsigned>(hms.hours().count()), 2);
    cached[13] = ':';
    put(cached + 14, static_cast<unsigned>(hms.minutes().count()), 2);
    cached[16] = ':';
    put(cached + 17, static_cast<unsigned>(hms.seconds().count()), 2);
    cachedSec = secs.count();
  }
  out.append(cached, sizeof cached);
  auto frac = (ns - secs).count();
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    size_t n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  out.push_back('Z');
}

struct Logger::Impl {
  std::shared_ptr<base::Writer> out;
  Level min;
  std::string attrs;  // pre-rendered ",\"k\":v..." of With
};

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<base::Writer> out, Level min) {
  if (out == nullptr) return;
  impl_ = std::make_shared<const Impl>(Impl{std::move(out), min, {}});
  min_ = min;
}

Logger Logger::Discard() { return Logger(); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  if (impl_ == nullptr) return *this;
  std::string rendered = impl_->attrs;
  appendAttrs(rendered, std::span<const Attr>(attrs.begin(), attrs.size()));
  Logger l;
  l.impl_ = std::make_shared<const Impl>(Impl{impl_->out, impl_->min, std::move(rendered)});
  l.min_ = min_;
  return l;
}

void Logger::write(Level l, std::string_view msg, std::span<const Attr> attrs) const {
  if (impl_ == nullptr) return;
  auto now = std::chrono::system_clock::now();
  std::string nested;
  bool reuse = !tlsLineBusy;
  std::string& line = reuse ? tlsLine : nested;
  if (reuse) tlsLineBusy = true;
  line.clear();
  line += "{\"time\":\"";
  AppendLogTime(line, now);
  line += "\",\"level\":\"";
  appendLevel(line, l);
  line += "\",\"msg\":";
  base::AppendJSONString(line, msg, base::kJSONText);
  line += impl_->attrs;
  appendAttrs(line, attrs);
  line += "}\n";
  (void)impl_->out->Write(line);  // the sink reports its own trouble; a log call cannot fail
  if (reuse) {
    if (line.capacity() > kKeepBuffer) std::string().swap(line);  // give back a huge record's memory
    tlsLineBusy = false;
  }
}

namespace {

struct DefaultHolder {
  std::mutex mu;
  Logger logger{std::make_shared<base::FdWriter>(2), LevelInfo};
};

// Never destroyed: threads may still log while static objects are torn down at exit.
DefaultHolder& defaultHolder() {
  static auto* h = new DefaultHolder;
  return *h;
}

void logBug(std::string_view where, std::string_view cond, std::string_view msg) {
  Default().Error("invariant broken", {{"bug", msg}, {"where", where}, {"condition", cond}});
}

}  // namespace

void SetDefault(Logger l) {
  base::SetBugLog(&logBug);  // VORN_BUG reports go to the process's logger from now on
  auto& h = defaultHolder();
  std::lock_guard lock(h.mu);
  std::swap(h.logger, l);
  // The previous logger (now in l) is released outside the lock.
}

Logger Default() {
  auto& h = defaultHolder();
  std::lock_guard lock(h.mu);
  return h.logger;
}

}  // namespace vorn::obs
