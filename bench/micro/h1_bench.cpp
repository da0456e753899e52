// HTTP/1.1 wire work per request: parsing a typical request head into the Request the
// handler sees (the connection reuses its Request, so steady-state storage is kept), and
// writing a small response head; nanoseconds per request.
#include <string>

#include <benchmark/benchmark.h>

#include "http/h1_parser.h"

namespace {

using namespace vorn::http;

// What curl or a browser-like client sends.
const std::string kSmallHead =
    "GET /api/v1/users/42?fields=name,email HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

const std::string kBrowserHead =
    "GET /api/v1/orders?page=2&sort=desc HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Authorization: Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Origin: https://app.example.com\r\n"
    "Referer: https://app.example.com/orders\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=abcdef0123456789; theme=dark\r\n"
    "X-Request-Id: 01HV7Z8Y9X0W1V2U3T4S5R6Q7P\r\n"
    "\r\n";

void parseInto(benchmark::State& state, const std::string& head) {
  h1::RequestHead h;
  Request r;
  h1::HeadError err;
  for (auto _ : state) {
    h1::HeadScan scan;
    auto n = h1::FindHeadEnd(head, scan);
    bool ok = n && h1::ParseRequestHead(std::string_view(head).substr(0, *n), h, err) && h1::BuildRequest(h, r, err);
    if (!ok) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_H1ParseSmallHead(benchmark::State& state) { parseInto(state, kSmallHead); }
void BM_H1ParseBrowserHead(benchmark::State& state) { parseInto(state, kBrowserHead); }
BENCHMARK(BM_H1ParseSmallHead);
BENCHMARK(BM_H1ParseBrowserHead);

void BM_H1WriteResponseHead(benchmark::State& state) {
  Header h;
  h.Add("Content-Type", "application/json");
  h.Add("X-Request-Id", "01HV7Z8Y9X0W1V2U3T4S5R6Q7P");
  h.Add("X-Trace-Id", "4bf92f3577b34da6a3ce929d0e0e4736");
  std::string out;
  h1::ResponseFraming f;
  f.contentLength = 27;
  for (auto _ : state) {
    out.clear();
    h1::AppendResponseHead(out, 200, h, f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_H1WriteResponseHead);

void BM_H1ChunkedDecode(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 16; i++) body += "400\r\n" + std::string(1024, 'x') + "\r\n";
  body += "0\r\n\r\n";
  for (auto _ : state) {
    h1::ChunkedDecoder d;
    std::string_view in = body;
    size_t total = 0;
    while (!d.Done()) {
      auto s = d.Next(in, 1 << 20, 4096);
      total += s->data.size();
      in.remove_prefix(s->consumed);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_H1ChunkedDecode);

}  // namespace
