// Route transformations: template expansion (header text and escaped path), query
// re-encoding, and the JSON member edit of a 1 KiB and a 64 KiB object, each beside a plain
// copy of the same bytes as the floor. Bytes processed are the input sizes.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gateway/transform.h"

namespace {

using vorn::gateway::newPathTmpl;
using vorn::gateway::newReqTransform;
using vorn::gateway::newRespTransform;
using vorn::gateway::newTmpl;
using vorn::gateway::wildcardValue;

// Two values carry percent escapes, so expansion has escaped bytes to handle; the third field is
// true only for rest, the last segment of the path template.
const std::vector<wildcardValue> kVals = {
    {"tenant", "acme-corp", false},
    {"id", "order%2042", false},
    {"rest", "reports/2024/q1%3Fdraft.pdf", true},
};

void BM_TemplateExpandHeader(benchmark::State& state) {
  // The template is parsed once outside the loop, so only expansion is timed.
  const auto t = newTmpl("tenant={tenant}; order={id}");
  for (auto _ : state) {
    std::string out = t.expand(kVals);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateExpandHeader);

void BM_TemplateExpandPath(benchmark::State& state) {
  const auto t = newPathTmpl("/api/v2/{tenant}/orders/{id}/files/{rest}");
  for (auto _ : state) {
    std::string out = t.expandPath(kVals);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateExpandPath);

// Seven parameters, among them a percent-escaped value and a plus sign.
const std::string kQuery = "page=3&size=50&sort=created_at&order=desc&filter=status%3Aopen&q=red+shoes&debug=1";

void BM_QueryRules(benchmark::State& state) {
  vorn::config::PluginConfig pc;
  pc.remove_query = {"debug"};
  pc.rename_query = {{"q", "search"}};
  // Removes debug, renames q to search and appends tenant taken from the {tenant} wildcard value.
  pc.add_query = {{"tenant", "{tenant}"}};
  const auto t = newReqTransform(pc);
  for (auto _ : state) {
    std::string out = t.editQuery(kQuery, kVals);
    benchmark::DoNotOptimize(out);
  }
  // Bytes count the input query, the same measure as BM_QueryCopy, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kQuery.size()));
}
BENCHMARK(BM_QueryRules);

void BM_QueryCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = kQuery;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kQuery.size()));
}
BENCHMARK(BM_QueryCopy);

// An object of about `size` bytes: flat members with strings, numbers and nested values,
// one "secret" among them.
std::string object(size_t size) {
  std::string s = "{\"id\":12345,\"secret\":\"s3cr3t\",\"owner\":{\"name\":\"Ada\",\"roles\":[\"admin\",\"dev\"]}";
  // Each appended member stays under 80 bytes at these sizes, so the margin keeps the result at
  // most size: for 1,024 the loop stops once s reaches 944 bytes, ending between 945 and 1,024
  // with the closing brace.
  for (int i = 0; s.size() + 80 < size; ++i)
    s += ",\"field_" + std::to_string(i) + "\":{\"v\":" + std::to_string(i * 7) + ",\"label\":\"value number " +
         std::to_string(i) + "\",\"ok\":true}";
  s += "}";
  return s;
}

void BM_EditJSON(benchmark::State& state) {
  const std::string body = object(static_cast<size_t>(state.range(0)));
  vorn::config::PluginConfig pc;
  pc.remove_json = {"secret"};
  pc.rename_json = {{"id", "order_id"}};
  // The added value is the JSON literal "vorn" with its quotes, not bare text.
  pc.add_json = {{"gateway", {"\"vorn\""}}};
  const auto t = newRespTransform(pc);
  std::string out;
  for (auto _ : state) {
    // Both the remove and the rename rule hit members the object holds, secret and id.
    bool changed = t.editJSON(body, out);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// 1 << 10 is 1,024 bytes and 64 << 10 is 65,536.
BENCHMARK(BM_EditJSON)->Arg(1 << 10)->Arg(64 << 10);

void BM_EditJSONCopyFloor(benchmark::State& state) {
  const std::string body = object(static_cast<size_t>(state.range(0)));
  // out lives outside the loop as in BM_EditJSON, so both write into one string kept across
  // iterations.
  std::string out;
  for (auto _ : state) {
    out.assign(body);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EditJSONCopyFloor)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
