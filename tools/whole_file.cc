#include "tools/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/errno_text.h"

namespace tarnwick::tools {
// The folder may be writable by others (a textfile folder often is) while
// this runs as root, so no name in it is trusted. The new file comes from
// mkostemp: a random name opened with O_CREAT|O_EXCL, which fails on any
// name already there, a symbolic link included, rather than open it (and
// mkostemp then tries another). rename() replaces whatever is at `path`, a
// link too, without following it. mkostemp rather than O_TMPFILE and
// linkat(): linkat still needs a fresh name to link to, needs /proc (or a
// capability) to name the file, and O_TMPFILE is not on every file system.
// A file left by a crash is a dot file not ending in ".prom", which the
// collector passes over.
bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    *error = "--output " + path + ": not a file name";
    return false;
  }
  std::string tmp = dir + "." + base + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file in " + (dir.empty() ? std::string("./") : dir) + ": " +
             ErrnoText(errno);
    return false;
  }
  auto fail = [&](const std::string& what, int err) {
    *error = what + ": " + ErrnoText(err);
    unlink(tmp.c_str());
    return false;
  };
  // mkostemp makes the file 0600; the collector runs as its own user.
  if (fchmod(fd, 0644) != 0) {
    const int err = errno;
    close(fd);
    return fail("cannot set the mode of " + tmp, err);
  }
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return fail("cannot write " + tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  // On disk before the rename, so that a crash cannot leave `path` empty.
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return fail("cannot write " + tmp, err);
  }
  if (close(fd) != 0) {
    const int err = errno;
    return fail("cannot write " + tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail("cannot rename " + tmp + " to " + path, err);
  }
  return true;
}

}  // namespace tarnwick::tools
