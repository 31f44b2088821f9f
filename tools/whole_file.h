// Writing a file whole, for a reader that may look at any moment (the node
// exporter's textfile collector reading what tarnwick-metrics or tarnwickctl
// metrics writes).
#pragma once

#include <string>

namespace tarnwick::tools {

// Writes `text` to `path` through a new file beside it (mode 0644, a random
// name ".BASE.XXXXXX"), renamed over it, so that a reader finds the old text
// or the new one and nothing planted in the folder is written through. False
// and *error set (naming the file and the reason) when it cannot be done;
// nothing is left beside `path` then.
bool WriteWhole(const std::string& path, const std::string& text, std::string* error);

}  // namespace tarnwick::tools
