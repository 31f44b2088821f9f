#include "testing/bus_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tarnwick::testing {
namespace {

constexpr const char kDaemon[] = "/usr/bin/dbus-daemon";
constexpr const char kDirPrefix[] = "tarnwick-bus-";
// An unowned dir this old with nobody listening on its socket is left over.
constexpr auto kStaleAge = std::chrono::seconds(60);
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kTermGrace = std::chrono::seconds(2);
// The daemon's own per-connection queue limit (127 MiB); raised when large messages are allowed.
constexpr uint64_t kDefaultQueueBytes = 127ull * 1024 * 1024;

void SetError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string XmlEscape(const std::string& in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MakeConfig(const std::string& dir, const PrivateBus::Options& options) {
  std::string c =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=" +
      XmlEscape(dir) +
      "/bus</listen>\n"
      "  <auth>EXTERNAL</auth>\n";
  for (const auto& d : options.servicedirs)
    c += "  <servicedir>" + XmlEscape(d) + "</servicedir>\n";
  c += "  <policy context=\"default\">\n"
       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       "    <allow eavesdrop=\"true\"/>\n"
       "    <allow own=\"*\"/>\n"
       "    <allow receive_sender=\"*\"/>\n"
       "  </policy>\n";
  // Tests open many connections and keep hundreds of calls in flight on one connection; the
  // daemon's built-in limits (e.g. 128 pending replies per connection) are too tight for that.
  c += "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
       "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
       "  <limit name=\"max_names_per_connection\">50000</limit>\n"
       "  <limit name=\"max_completed_connections\">100000</limit>\n"
       "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
       "  <limit name=\"max_connections_per_user\">100000</limit>\n"
       "  <limit name=\"max_pending_service_starts\">10000</limit>\n";
  if (options.max_message_size > 0) {
    // Room for a few maximal messages queued on one connection in each direction.
    uint64_t queue = std::max(kDefaultQueueBytes, options.max_message_size * 4);
    c += "  <limit name=\"max_message_size\">" + std::to_string(options.max_message_size) +
         "</limit>\n";
    c += "  <limit name=\"max_incoming_bytes\">" + std::to_string(queue) + "</limit>\n";
    c += "  <limit name=\"max_outgoing_bytes\">" + std::to_string(queue) + "</limit>\n";
  }
  if (!options.extra_config.empty()) c += options.extra_config + "\n";
  c += "</busconfig>\n";
  return c;
}

// Waits for the child; returns true when it was reaped before the deadline.
bool ReapWithin(pid_t pid, std::chrono::steady_clock::duration grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ReapBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the address line the daemon prints on `fd`, up to the deadline.
bool ReadAddress(int fd, std::string* address, std::string* error) {
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  std::string buffer;
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      *address = buffer.substr(0, nl);
      if (address->empty()) {
        *error = "dbus-daemon printed an empty address";
        return false;
      }
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "dbus-daemon did not print its address within 10 s";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = Errno("poll", errno);
      return false;
    }
    if (r == 0) continue;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *error = Errno("read", errno);
      return false;
    }
    if (n == 0) {
      *error = "dbus-daemon exited before printing its address (see its stderr)";
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool Listening(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // Cannot tell: keep it.
  bool listening = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return listening;
}

// A test process killed outright (a crash, a test runner's timeout) cannot remove its bus dir; its
// daemon dies with it. Such dirs are removed by the next bus started: those whose owner process is
// gone, and (from before owners were written down) old ones without a listening daemon.
void SweepStaleDirs() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kDirPrefix, 0) != 0) continue;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    const std::string dir = it->path().string();
    bool stale = false;
    std::ifstream owner_file(dir + "/owner");
    pid_t owner = 0;
    if (owner_file >> owner && owner > 0) {
      stale = kill(owner, 0) < 0 && errno == ESRCH;
    } else {
      auto mtime = fs::last_write_time(dir, entry_ec);
      stale = !entry_ec && fs::file_time_type::clock::now() - mtime > kStaleAge &&
              !Listening(dir + "/bus");
    }
    if (stale) fs::remove_all(dir, entry_ec);
  }
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::Start(Options options, std::string* error) {
  SweepStaleDirs();
  char tmpl[] = "/tmp/tarnwick-bus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    SetError(error, Errno("mkdtemp", errno));
    return nullptr;
  }
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->dir_ = tmpl;  // From here on the destructor removes the dir.
  {
    std::ofstream owner(bus->dir_ + "/owner");
    owner << getpid() << "\n";
  }

  const std::string config = bus->config_path();
  {
    std::ofstream out(config);
    out << MakeConfig(bus->dir_, options);
    out.close();
    if (!out) {
      SetError(error, "cannot write " + config);
      return nullptr;
    }
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) < 0) {
    SetError(error, Errno("pipe2", errno));
    return nullptr;
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = open(bus->log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (devnull < 0 || log < 0) {
    SetError(error, Errno("open", errno));
    for (int fd : {pipefd[0], pipefd[1], devnull, log}) {
      if (fd >= 0) close(fd);
    }
    return nullptr;
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string config_arg = "--config-file=" + config;
  const char* argv[] = {kDaemon,      config_arg.c_str(),  "--nofork", "--nopidfile",
                        "--nosyslog", "--print-address=3", nullptr};
  const pid_t parent = getpid();
  rlimit rl{};
  const int max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                         : 65536;

  pid_t pid = fork();
  if (pid < 0) {
    SetError(error, Errno("fork", errno));
    close(pipefd[0]);
    close(pipefd[1]);
    close(devnull);
    close(log);
    return nullptr;
  }
  if (pid == 0) {
    // Die with the test process, so a crashed test leaves no daemon behind.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // Move the fds out of the way first, in case any of them is 0..3 already.
    const int in = fcntl(devnull, F_DUPFD, 10);
    const int out = fcntl(log, F_DUPFD, 10);
    const int address = fcntl(pipefd[1], F_DUPFD, 10);
    if (in < 0 || out < 0 || address < 0) _exit(127);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(address, 3) < 0) {
      _exit(127);
    }
    if (syscall(SYS_close_range, 4u, ~0u, 0u) < 0) {
      for (int fd = 4; fd < max_fd; ++fd) close(fd);
    }
    execv(kDaemon, const_cast<char* const*>(argv));
    _exit(127);
  }

  close(pipefd[1]);
  close(devnull);
  close(log);
  bus->pid_ = pid;
  bus->reaped_ = false;
  std::string why;
  bool ok = ReadAddress(pipefd[0], &bus->address_, &why);
  close(pipefd[0]);
  if (!ok) {
    std::ifstream in(bus->log_path());
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SetError(error, output.empty() ? why : why + "; its output: " + output);
    return nullptr;  // The destructor stops the daemon and removes the dir.
  }
  return bus;
}

void PrivateBus::Kill() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  ReapBlocking(pid_);
  reaped_ = true;
}

PrivateBus::~PrivateBus() {
  if (!reaped_) {
    kill(pid_, SIGTERM);
    if (!ReapWithin(pid_, kTermGrace)) {
      kill(pid_, SIGKILL);
      ReapBlocking(pid_);
    }
    reaped_ = true;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tarnwick::testing
