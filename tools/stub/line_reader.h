// dispatcher-stub's input: standard input as command lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick::stub {

// Lines read from a descriptor. Each byte is looked at once: a line that comes in many reads
// (megabytes of a note or of \xHH data) is searched for its end only in what each read added.
// It is held once, in the buffer it was read into, and handed out from there; the buffer grows
// with realloc, which moves a large buffer's pages instead of copying them.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its '\n'; at the end of input, the last one even without a '\n'. It
  // stays valid until the next Fill. Nothing when no whole line has been read yet.
  std::optional<std::string_view> Next();
  // Reads once (it may block) what is there; the end of input, or an error other than an
  // interruption, closes it.
  void Fill();
  bool open() const { return open_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;  // a pipe's worth
  const int fd_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t start_ = 0;    // where the next line starts
  size_t scanned_ = 0;  // buffer_[start_, scanned_) holds no '\n'
  bool open_ = true;
};

}  // namespace tarnwick::stub
