// Lexical cleaning of object paths (worker/object_path.h).
#include "worker/object_path.h"

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::worker {

// Splits the path at slashes and keeps the elements on a stack, joined again at the end.
// "/a/./b//../c" pushes a and b, pops b, pushes c and gives "/a/c". Only the text is looked at, so
// symbolic links play no part.
std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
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
        // A relative path may climb above its start, so "../../a" keeps both.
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
  return out.empty() ? "." : out;
}

}  // namespace tarnwick::worker
