#include "tools/stub/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnwick::stub {

LineReader::~LineReader() { std::free(buffer_); }

std::optional<std::string_view> LineReader::Next() {
  const void* eol =
      size_ > scanned_ ? std::memchr(buffer_ + scanned_, '\n', size_ - scanned_) : nullptr;
  size_t end;
  if (eol != nullptr) {
    end = static_cast<size_t>(static_cast<const char*>(eol) - buffer_);
  } else {
    scanned_ = size_;
    if (open_ || start_ == size_) return std::nullopt;
    end = size_;
  }
  const std::string_view line(buffer_ + start_, end - start_);
  start_ = scanned_ = std::min(end + 1, size_);
  return line;
}

void LineReader::Fill() {
  // What is left is the start of a line (at most one read's worth): moved to the front, so that
  // the buffer holds no line already handed out.
  if (start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, size_ - start_);
    size_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  size_t capacity = capacity_;
  if (capacity - size_ < kChunk) {
    capacity = std::max(size_ + kChunk, 2 * capacity);
  } else if (capacity > 16 * kChunk && size_ + kChunk < capacity / 4) {
    capacity = 2 * (size_ + kChunk);  // a long line was run: its memory goes back
  }
  if (capacity != capacity_) {
    char* grown = static_cast<char*>(std::realloc(buffer_, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    buffer_ = grown;
    capacity_ = capacity;
  }
  const ssize_t n = read(fd_, buffer_ + size_, capacity_ - size_);
  if (n > 0) size_ += static_cast<size_t>(n);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open_ = false;
}

}  // namespace tarnwick::stub
