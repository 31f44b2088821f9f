// The library's side of Job: where frames' memory comes from, and what an
// exception that escaped a handler becomes.
#include <cstddef>
#include <exception>
#include <string>

#include "tarnwick/worker/job.h"
#include "worker/frame_pool.h"

namespace tarnwick::worker::detail {

void* JobPromise::AllocateFrame(size_t n) { return FramePool<kRecycleFrames>::Allocate(n); }

void JobPromise::FreeFrame(void* p, size_t n) noexcept { FramePool<kRecycleFrames>::Free(p, n); }

Error JobPromise::ErrorFrom(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::WithCode(ErrorCode::kInternal, std::string("handler failed: ") + x.what());
  } catch (...) {
    return Error::WithCode(ErrorCode::kInternal, "handler failed");
  }
}

}  // namespace tarnwick::worker::detail
