// What the memory a job holds is counted at: the bound on job memory
// (Worker::SetMaxJobMemory) compares these figures, so they estimate the
// heap each piece really takes. Private to the library.
#pragma once

#include <cstddef>
#include <string>

#include "tarnwick/base/types.h"

namespace tarnwick::worker {

// The heap a string takes beyond its own object: none while its text fits
// in the object, else the text with its terminator and the allocator's
// header, in the allocator's steps.
inline size_t HeldSize(const std::string& s) {
  return s.size() < 16 ? 0 : (s.size() + 1 + 8 + 15) / 16 * 16;
}

// The memory a map holds: a node each entry (the tree's links and two
// string objects, with the allocator's header) and the texts that do not
// fit in their objects.
inline size_t HeldSize(const StringMap& map) {
  constexpr size_t kNodeBytes = 112;
  size_t n = 0;
  for (const auto& [k, v] : map) n += kNodeBytes + HeldSize(k) + HeldSize(v);
  return n;
}

}  // namespace tarnwick::worker
