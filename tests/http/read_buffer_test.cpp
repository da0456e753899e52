// The connection read buffer: room is made by compacting before growing, growth stops at the
// limit, and shrinking keeps the unread bytes.
#include "http/read_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

void fill(ReadBuffer& b, std::string_view s) {
  auto room = b.Room();
  ASSERT_GE(room.size(), s.size());
  std::copy(s.begin(), s.end(), room.begin());
  b.Commit(s.size());
}

TEST(ReadBuffer, CompactsBeforeGrowingAndStopsAtTheLimit) {
  ReadBuffer b(8);
  fill(b, "abcdefgh");
  EXPECT_TRUE(b.Room().empty());
  b.Consume(5);
  ASSERT_TRUE(b.MakeRoom(16));  // the unread "fgh" moves to the front
  EXPECT_EQ(b.Capacity(), 8u);
  EXPECT_EQ(b.Data(), "fgh");
  fill(b, "ijklm");
  ASSERT_TRUE(b.MakeRoom(12));  // full from the front: grows, at most to the limit
  EXPECT_EQ(b.Capacity(), 12u);
  EXPECT_EQ(b.Data(), "fghijklm");
  fill(b, "nopq");
  EXPECT_FALSE(b.MakeRoom(12));  // the limit is buffered
  EXPECT_EQ(b.Data(), "fghijklmnopq");
  b.Consume(b.Size());
  ASSERT_TRUE(b.MakeRoom(12));  // empty: reads start at the front again
  EXPECT_EQ(b.Room().size(), 12u);
}

TEST(ReadBuffer, ShrinksOnlyWhenTheUnreadBytesFit) {
  ReadBuffer b(4);
  b.Append("0123456789abcdef");  // grows to hold it
  b.Consume(10);
  b.Shrink(4);  // six unread bytes do not fit into four
  EXPECT_EQ(b.Data(), "abcdef");
  b.Consume(3);
  b.Shrink(4);
  EXPECT_EQ(b.Capacity(), 4u);
  EXPECT_EQ(b.Data(), "def");
  ReadBuffer empty;
  EXPECT_TRUE(empty.MakeRoom(4));  // no storage yet: the first room is allocated
  EXPECT_FALSE(empty.Room().empty());
}

}  // namespace
}  // namespace vorn::http
