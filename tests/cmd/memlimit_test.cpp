// The soft memory limit read from a cgroup file (real files in a temporary directory) and
// the operator's override.
#include "cmd/memlimit.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

// A writer that keeps all text written to it, so each case can check exactly what the logger
// emitted.
struct capture final : base::Writer {
  std::string text;
  base::Result<size_t> Write(std::string_view p) override {
    text.append(p);
    return p.size();
  }
};

class MemLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("vorn-memlimit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes content to memory.max in the fixture directory, replacing anything written earlier, and
  // returns the path.
  std::string file(const std::string& content) {
    auto p = dir_ / "memory.max";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

  std::filesystem::path dir_;
};

// An environment lookup that answers only for kMemoryLimitEnv, with `override`; nullopt means
// unset.
config::EnvLookup env(std::optional<std::string> override) {
  return [override](std::string_view name) -> std::optional<std::string> {
    if (name == kMemoryLimitEnv) return override;
    return std::nullopt;
  };
}

// The limit is nine tenths of the cgroup value, dividing before multiplying. For example,
// 1000000005 / 10 = 100000000, and times 9 that is 900000000; multiplying first would give
// 900000004. Dividing first also keeps the largest value in range: 922337203685477580 · 9 =
// 8301034833169298220. Surrounding whitespace and a '+' sign are accepted. "max", zero, negatives
// and any value whose result is zero set nothing.
TEST_F(MemLimitTest, FromCgroupFile) {
  struct {
    std::string content;
    std::optional<int64_t> limit;
  } cases[] = {
      {"1000000005\n", 900000000},  // division before multiplication
      {"  2147483648 \n", 1932735276},
      {"+100", 90},
      {"9223372036854775807\n", 8301034833169298220},  // no overflow at the top of the range
      {"max\n", std::nullopt},
      {"0\n", std::nullopt},
      {"-4096\n", std::nullopt},
      {"9", std::nullopt},  // nine tenths of 9 bytes, integer division: 0
      {"", std::nullopt},
      {"12 34", std::nullopt},
      {"1e9", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<capture>();
    auto got = applySoftMemoryLimit(obs::Logger(out, obs::LevelInfo), env(std::nullopt), file(c.content));
    EXPECT_EQ(got, c.limit) << c.content;
    if (c.limit && *c.limit > 0) {
      EXPECT_NE(out->text.find("\"msg\":\"memory limit set from cgroup\",\"bytes\":" + std::to_string(*c.limit) + "}"),
                std::string::npos)
          << out->text;
      // SoftMemoryLimit reports the value that was just set.
      EXPECT_EQ(SoftMemoryLimit(), *c.limit);
    } else {
      // A refused limit logs nothing.
      EXPECT_EQ(out->text, "") << c.content;
    }
  }
}

TEST_F(MemLimitTest, MissingFileIsSilent) {
  auto out = std::make_shared<capture>();
  EXPECT_EQ(applySoftMemoryLimit(obs::Logger(out, obs::LevelInfo), env(std::nullopt), (dir_ / "none").string()),
            std::nullopt);
  EXPECT_EQ(out->text, "");
}

// An override is read as a byte size, so "512MB" = 512 · 2^20 = 536870912. "unlimited", an
// unparsable value and zero all set nothing and skip the cgroup. An empty value counts as unset,
// so the cgroup's 900000000 applies.
TEST_F(MemLimitTest, OperatorOverrideWinsOverCgroup) {
  const std::string cg = file("1000000000\n");
  struct {
    std::optional<std::string> value;
    std::optional<int64_t> limit;  // nullopt: nothing set, and the cgroup not consulted
    bool fromCgroup;
  } cases[] = {
      {"512MB", 536870912, false},     {"1048576", 1048576, false}, {"unlimited", std::nullopt, false},
      {"lots", std::nullopt, false},   {"0", std::nullopt, false},  {"", 900000000, true},
      {std::nullopt, 900000000, true},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<capture>();
    EXPECT_EQ(applySoftMemoryLimit(obs::Logger(out, obs::LevelInfo), env(c.value), cg), c.limit)
        << c.value.value_or("(unset)");
    // Only a limit taken from the cgroup writes to the log.
    EXPECT_EQ(out->text.empty(), !c.fromCgroup) << out->text;
  }
}

}  // namespace
}  // namespace vorn::cmd
