// The duration syntax ("300ms", "1.5h", "2h45m", "-1m30s", "0") and its canonical text
// form ("0s", "100ms", "1.5s", "1m30s", "2h45m0s"); boolean words; byte sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::base {

using Duration = std::chrono::nanoseconds;

// Parses the duration syntax: optional sign, then one or more decimal numbers each with an
// optional fraction and a unit among ns, us, µs, μs, ms, s, m, h; the bare "0" is allowed.
// Values outside the signed 64-bit nanosecond range fail. Messages quote the input:
// `invalid duration "x"`, `missing unit in duration "5"`, `unknown unit "d" in duration "5d"`.
Result<Duration> ParseDuration(std::string_view s);

// The canonical text form.
std::string FormatDuration(Duration d);

// Exactly 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

// The size syntax: "unlimited" (any case) is -1; else 1 to 15 digits, optional white space,
// an optional unit B, K/KB/KIB, M/MB/MIB, G/GB/GIB in any case (powers of 1024); at most
// 2^62 bytes. Surrounding white space is ignored.
Result<int64_t> ParseByteSize(std::string_view s);

}  // namespace vorn::base
