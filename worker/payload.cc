// A payload that owns its bytes (include/tarnwick/worker/worker.h).
#include <memory>
#include <utility>

#include "tarnwick/worker/worker.h"

namespace tarnwick::worker {

Payload::Payload(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

}  // namespace tarnwick::worker
