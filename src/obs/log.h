// The structured JSON logger: one JSON object per line with "time" (RFC 3339, nanoseconds,
// trailing zeros dropped), "level", "msg" and the record's attributes in the order given.
// Interface fixed here; implementation in log.cpp.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"

namespace vorn::obs {

// Levels are signed integers: debug -4, info 0, warn 4, error 8; names with +n/-n steps.
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// debug, info, warn, error in any case, optionally followed by +n or -n.
base::Result<Level> ParseLevel(std::string_view s);
// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower name with "+n" ("INFO+2", "DEBUG-2").
std::string LevelString(Level l);

// One attribute value. Durations are written as integer nanoseconds, errors as their text.
using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, base::Duration, base::Error>;

struct Attr {
  std::string_view key;
  Value value;
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, long v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, long long v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, unsigned v) : key(k), value(uint64_t{v}) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(uint64_t{v}) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(uint64_t{v}) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, base::Duration v) : key(k), value(v) {}
  Attr(std::string_view k, const base::Error& v) : key(k), value(v) {}
};

// A logger writes each record as one line in one Write call to its sink. Copies share the
// sink; a logger is safe to use from any thread. Records below the minimum level are not
// formatted.
class Logger {
 public:
  Logger();  // discards everything
  Logger(std::shared_ptr<base::Writer> out, Level min);

  // Inline so that a record below the minimum level costs one comparison.
  bool Enabled(Level l) const { return l >= min_ && impl_ != nullptr; }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (l >= min_) write(l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For records whose attributes are chosen at run time (optional keys).
  void LogAttrs(Level l, std::string_view msg, std::span<const Attr> attrs) const {
    if (l >= min_) write(l, msg, attrs);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LevelDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LevelInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LevelWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LevelError, msg, attrs); }

  // A logger whose records carry these attributes first (after "msg"), e.g. "service".
  Logger With(std::initializer_list<Attr> attrs) const;

  // A logger that drops every record.
  static Logger Discard();

 private:
  struct Impl;
  void write(Level l, std::string_view msg, std::span<const Attr> attrs) const;
  std::shared_ptr<const Impl> impl_;  // null for a discarding logger
  Level min_ = INT_MAX;               // copy of impl_'s minimum; INT_MAX when discarding
};

// The process-wide default logger (initially one that writes synchronously to standard
// error at level info). Setting one also routes VORN_BUG reports to the default logger.
void SetDefault(Logger l);
Logger Default();

// Appends t as a log line's "time" value (without quotes): RFC 3339 in UTC with up to nine
// fractional digits, trailing zeros dropped, e.g. 2026-12-16T08:14:47.12Z.
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace vorn::obs
