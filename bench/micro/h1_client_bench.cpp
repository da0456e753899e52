// The upstream half of HTTP/1.1 per request: writing the request head a proxy forwards and
// parsing a typical upstream response head; nanoseconds per request.
#include <string>

#include <benchmark/benchmark.h>

#include "http/h1_client.h"

namespace {

using namespace vorn::http;

const std::string kResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 1432\r\n"
    "Date: Wed, 16 Dec 2026 09:00:00 GMT\r\n"
    "Cache-Control: no-store\r\n"
    "Vary: Accept-Encoding\r\n"
    "X-Request-Id: 01HV7Z8Y9X0W1V2U3T4S5R6Q7P\r\n"
    "Set-Cookie: session=abcdef0123456789; Path=/; HttpOnly\r\n"
    "\r\n";

void BM_H1ClientParseResponseHead(benchmark::State& state) {
  h1::ResponseHead h;
  for (auto _ : state) {
    h1::HeadScan scan;
    auto n = h1::FindResponseHeadEnd(kResponseHead, scan, 64 << 10);
    if (!n || !h1::ParseResponseHead(std::string_view(kResponseHead).substr(0, *n), false, h))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kResponseHead.size()));
}
BENCHMARK(BM_H1ClientParseResponseHead);

void BM_H1ClientWriteRequestHead(benchmark::State& state) {
  Header h;
  h.Add("Accept", "application/json, text/plain, */*");
  h.Add("Authorization", "Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl");
  h.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0");
  h.Add("X-Forwarded-For", "192.0.2.1");
  h.Add("X-Forwarded-Proto", "https");
  h.Add("X-Request-Id", "01HV7Z8Y9X0W1V2U3T4S5R6Q7P");
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!h1::AppendRequestHead(out, "GET", "/api/v1/orders?page=2&sort=desc", "orders.internal:8080", h,
                               h1::RequestFraming::NoBody()))
      state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_H1ClientWriteRequestHead);

}  // namespace
