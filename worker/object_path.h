// Object paths as the library builds them. Private to the library.
#pragma once

#include <string>

namespace tarnwick::worker {

// Lexically cleans a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it, no trailing slash.
std::string CleanPath(const std::string& path);

}  // namespace tarnwick::worker
