// Request ids and W3C trace context: the Span of this gateway's hop, the "traceparent"
// parser, root spans, the outgoing header form, id texts, ULID request ids and the check
// of client-supplied request ids. Everything here is a pure function of its inputs and the
// process's random sources, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::obs {

inline constexpr size_t kTraceparentLen = 55;  // "00-" 32 hex "-" 16 hex "-" 2 hex
inline constexpr size_t kULIDLen = 26;
inline constexpr size_t kMaxRequestIDLen = 64;
inline constexpr size_t kMaxTracestateLen = 512;

struct Span {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};    // this hop's span id; never all zero once drawn
  std::array<uint8_t, 8> ParentID{};  // the caller's span id; all zero for a root span
  uint8_t Flags = 0;                  // as received; 0x01 (sampled) for a root span
  std::string State;                  // "tracestate" to pass on; may be empty

  // The outgoing header: always version 00, naming this hop's span as the parent.
  std::string Traceparent() const;
  // The same 55 characters written into caller storage (no allocation).
  void WriteTraceparent(std::span<char, kTraceparentLen> out) const;

  std::string TraceIDString() const;   // 32 lowercase hex digits
  std::string SpanIDString() const;    // 16
  std::string ParentIDString() const;  // 16, or "" for a root span
  bool IsRoot() const;                 // ParentID all zero
};

// Parses an incoming "traceparent". On acceptance the span holds the incoming trace id,
// parent id and all eight flag bits, and a fresh SpanID; State is empty.
std::optional<Span> ParseTraceparent(std::string_view header);

// A new root span: random trace and span ids, no parent, flags 0x01.
Span NewRootSpan();

// The span of an arriving request: the parsed "traceparent" with "tracestate" as its State
// (dropped when longer than 512 bytes), or a root span without state when the header is
// absent or malformed.
Span IncomingSpan(std::string_view traceparent, std::string_view tracestate);

// A new request id: a 26-character ULID (48-bit millisecond time, 80 secure random bits,
// Crockford Base32 upper case). Ids made in the same millisecond share the first 10
// characters.
std::string NewULID();
void WriteULID(std::span<char, kULIDLen> out);

// A client-supplied request id is acceptable when it has 1 to 64 characters, each an ASCII
// letter, digit, '-', '.' or '_'.
bool ValidRequestID(std::string_view id);

// The request id of an arriving request: the "X-Request-Id" value when acceptable, else a
// new ULID.
std::string IncomingRequestID(std::string_view header);

// Strict lowercase hex: exactly 2*dst.size() characters of 0-9a-f; false otherwise.
bool decodeHex(std::span<uint8_t> dst, std::string_view text);
// A span id from the fast generator, redrawn while zero.
std::array<uint8_t, 8> newSpanID();

}  // namespace vorn::obs
