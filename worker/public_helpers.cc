// The definitions of small helpers the public headers declare: a handler's
// error from an exception, a payload that owns its bytes, and path cleaning.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "worker/job.h"
#include "worker/worker.h"

namespace tarnwick::worker {

// Turns a caught exception into an Error by throwing it again and sorting it by type, so the
// pointer must hold an exception. The other helpers here stand alone and share no state.
Error Job::ErrorFrom(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::New(std::string("handler failed: ") + x.what());
  } catch (...) {
    return Error::New("handler failed");
  }
}

Payload::Payload(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  // Read from the shared copy, not from the parameter, which has been moved from; owner_ then
  // keeps that copy alive for data_.
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // With <=, an empty path or a trailing slash gives one last empty element, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  // "a/.." leaves no elements and gives ".", while "/.." gives "/".
  return out.empty() ? "." : out;
}

}  // namespace tarnwick::worker
