// journal-stream: runs a program with its standard output and standard error
// connected to the journal's stream socket, as systemd connects a service's
// (StandardOutput=journal): the stream's header lines first, then
// JOURNAL_STREAM set to the stream's "<device>:<inode>".
//
//   journal-stream [--socket PATH] IDENTIFIER PROGRAM [ARG...]
//
// The default socket is /run/systemd/journal/stdout. Exit status 127 when
// the stream cannot be set up or the program cannot be run.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "journal-stream: %s: %s\n", what, std::strerror(errno));
  return 127;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = "/run/systemd/journal/stdout";
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: journal-stream [--socket PATH] IDENTIFIER PROGRAM [ARG...]\n");
    return 2;
  }
  const char* identifier = argv[i];
  char** program = argv + i + 1;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return Fail(path);
  }
  std::strcpy(addr.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(path);
  // The header systemd writes for a service: identifier, unit id (none),
  // default priority (info), the "<N>" prefix read, and no forwarding to
  // syslog, kmsg or the console.
  if (!WriteAll(fd, std::string(identifier) + "\n\n6\n1\n0\n0\n0\n")) return Fail("header");
  shutdown(fd, SHUT_RD);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail("fstat");
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (setenv("JOURNAL_STREAM", stream.c_str(), 1) != 0) return Fail("setenv");
  if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) return Fail("dup2");
  close(fd);
  execvp(program[0], program);
  const int err = errno;
  // Standard error is the stream now: the journal gets this.
  std::fprintf(stderr, "journal-stream: cannot run %s: %s\n", program[0], std::strerror(err));
  return 127;
}
