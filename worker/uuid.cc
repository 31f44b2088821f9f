// Message ids: random version-4 UUIDs, their bytes drawn from a pool that
// the kernel fills a page at a time.
#include <systemd/sd-id128.h>

#include <sys/mman.h>
#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "internal/sync/mutex.h"
#include "internal/thread_annotations.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_message.h"  // ErrnoError

namespace tarnwick::worker {

namespace {

// Random bytes for message ids, taken from the kernel a page at a time
// instead of with a system call per id (an echo makes one id per Transmit).
// The page is one the kernel wipes in a forked child (MADV_WIPEONFORK): a
// child finds it empty and fills its own, so parent and child never hand
// out the same bytes. Where such a page cannot be had, every id is drawn
// on its own as before.
//
// Thread-safety: Take may be called from any thread; the page is the
// pool's lock's.
class RandomPool {
 public:
  // Fills `out` with 16 random bytes; false when the pool cannot serve.
  bool Take(uint8_t* out) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    if (page_ == nullptr && !Map()) return false;
    if (page_->left < 16) {
      const ssize_t n = getrandom(page_->bytes, sizeof page_->bytes, 0);
      if (n < 16) return false;
      page_->left = static_cast<size_t>(n);
    }
    // Handed out from the end of what is left; bytes handed out are not kept.
    page_->left -= 16;
    uint8_t* taken = page_->bytes + page_->left;
    std::memcpy(out, taken, 16);
    std::memset(taken, 0, 16);
    return true;
  }

 private:
  struct Page {
    size_t left;  // unused bytes, at the start of `bytes`; 0 in a new child
    uint8_t bytes[4096 - sizeof(size_t)];
  };
  static_assert(sizeof(Page) == 4096);

  bool Map() REQUIRES(mu_) {
    if (unavailable_) return false;
    void* p =
        mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      unavailable_ = true;
      return false;
    }
    if (madvise(p, sizeof(Page), MADV_WIPEONFORK) != 0) {
      munmap(p, sizeof(Page));
      unavailable_ = true;
      return false;
    }
    page_ = static_cast<Page*>(p);  // zero: empty
    return true;
  }

  sync::Mutex mu_;
  Page* page_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_) = nullptr;  // kept for the life of the process
  bool unavailable_ GUARDED_BY(mu_) = false;
};

RandomPool random_pool;

}  // namespace

Result<std::string> NewUUID() {
  sd_id128_t id;
  if (random_pool.Take(id.bytes)) {
    // A version 4 (random) UUID, as sd_id128_randomize makes it.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  } else if (const int r = sd_id128_randomize(&id); r < 0) {
    return {"", ErrnoError(r)};
  }
  char text[SD_ID128_UUID_STRING_MAX];
  return {sd_id128_to_uuid_string(id, text), Error()};
}

}  // namespace tarnwick::worker
