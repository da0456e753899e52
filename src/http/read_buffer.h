// The bytes a connection has read and not yet consumed, with room behind them to read more:
// the server's HTTP/1.1 connections and the upstream client's connections read through one.
// Threads: owned by one connection, used on its executor only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace vorn::http {

class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(size_t capacity) { Reset(capacity); }

  // Drops what is buffered and starts over with `capacity` bytes of room.
  void Reset(size_t capacity) {
    buf_.reset(new char[capacity]);
    cap_ = capacity;
    begin_ = end_ = 0;
  }

  // The unread bytes.
  std::string_view Data() const { return {buf_.get() + begin_, end_ - begin_}; }
  size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  size_t Capacity() const { return cap_; }

  // Marks the first n unread bytes as used.
  void Consume(size_t n) { begin_ += n; }
  void Clear() { begin_ = end_ = 0; }

  // The room behind the unread bytes, and how much of it a read filled. A pending read
  // writes into Room(): nothing may move the buffer (MakeRoom, Shrink, Reset) until it ends.
  std::span<char> Room() { return {buf_.get() + end_, cap_ - end_}; }
  void Commit(size_t n) { end_ += n; }

  // Copies `s` behind the unread bytes, growing the buffer as needed.
  void Append(std::string_view s) {
    if (s.empty()) return;
    if (cap_ - end_ < s.size()) grow(end_ + s.size());
    std::memcpy(buf_.get() + end_, s.data(), s.size());
    end_ += s.size();
  }

  // Makes room at the end for a read: moves the unread bytes to the front when the end is
  // reached, then doubles the buffer up to `limit` bytes. False when `limit` bytes are
  // buffered already.
  bool MakeRoom(size_t limit) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ < cap_) return true;
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      return true;
    }
    if (cap_ >= limit) return false;
    grow(std::min(limit, std::max<size_t>(cap_ * 2, 1)));
    return true;
  }

  // Gives back what a large message made the buffer grow to: back to `capacity` bytes when
  // the unread bytes fit.
  void Shrink(size_t capacity) {
    if (cap_ <= capacity || Size() > capacity) return;
    std::unique_ptr<char[]> nb(new char[capacity]);
    if (!Empty()) std::memcpy(nb.get(), buf_.get() + begin_, Size());
    end_ = Size();
    begin_ = 0;
    buf_ = std::move(nb);
    cap_ = capacity;
  }

 private:
  void grow(size_t capacity) {
    std::unique_ptr<char[]> nb(new char[capacity]);
    if (end_ > begin_) std::memcpy(nb.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(nb);
    cap_ = capacity;
  }

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace vorn::http
