#include "tarnwick/testing/bus_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "client/connection.h"

namespace tarnwick::testing {
namespace {

constexpr const char kDaemon[] = "/usr/bin/dbus-daemon";
constexpr const char kBroker[] = "/usr/bin/dbus-broker";
constexpr const char kBusEnv[] = "TARNWICK_TEST_BUS";
constexpr const char kDirPrefix[] = "tarnwick-bus-";
// An unowned dir this old with nobody listening on its socket is left over.
constexpr auto kStaleAge = std::chrono::seconds(60);
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kTermGrace = std::chrono::seconds(2);
// The daemon's own per-connection queue limit (127 MiB); raised when large messages are allowed.
constexpr uint64_t kDefaultQueueBytes = 127ull * 1024 * 1024;
// The largest message the protocol allows, which is dbus-broker's fixed limit.
constexpr uint64_t kBrokerMessageLimit = 128ull * 1024 * 1024;
// dbus-broker's per-user quotas as dbus-broker-launch passes them; its built-in defaults (16 MiB,
// 64 fds) are far below what a session bus allows.
constexpr uint64_t kBrokerMaxBytes = 512ull * 1024 * 1024;
constexpr uint64_t kBrokerMaxFds = 4096;
constexpr uint64_t kBrokerMaxMatches = 16384;
constexpr uint64_t kBrokerMaxObjects = 16777216;

// The policy dbus-broker takes with AddListener: per-uid batches, uid-range batches, security
// contexts, whether to audit, and the bus type. A batch is (connect, priority, own rules, send
// rules, receive rules).
constexpr char kBrokerPolicySignature[] =
    "(a(u(bta(btbs)a(btssssuutt)a(btssssuutt)))a(buu(bta(btbs)a(btssssuutt)a(btssssuutt)))a(ss)bs)";
// The batch that applies to every uid.
constexpr uint32_t kAnyUid = 4294967295u;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Why dbus-broker cannot run with these options (dbus-daemon configuration it
// has no equivalent for), or nothing.
std::string BrokerRefuses(const PrivateBusOptions& options) {
  if (!options.extra_config.empty()) {
    return "dbus-broker takes no dbus-daemon configuration (extra_config)";
  }
  if (!options.servicedirs.empty()) {
    return "dbus-broker activates no services of its own (servicedirs)";
  }
  if (options.system_bus) {
    return "dbus-broker reads a system bus's policy files only through dbus-broker-launch "
           "(system_bus)";
  }
  if (options.max_message_size != 0 && options.max_message_size < kBrokerMessageLimit) {
    return "dbus-broker's message size limit is fixed at 128 MiB (max_message_size)";
  }
  return "";
}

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

// A stock system bus's default policy (as /usr/share/dbus-1/system.conf has it), then the
// given policy files, read as that bus reads its policy folder.
std::string SystemPolicy(const std::vector<std::string>& policy_files) {
  std::string c =
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <deny own=\"*\"/>\n"
      "    <deny send_type=\"method_call\"/>\n"
      "    <allow send_type=\"signal\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
      "    <allow receive_type=\"method_call\"/>\n"
      "    <allow receive_type=\"method_return\"/>\n"
      "    <allow receive_type=\"error\"/>\n"
      "    <allow receive_type=\"signal\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\" "
      "send_interface=\"org.freedesktop.DBus\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"\n"
      "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"\n"
      "           send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
      "    <deny send_destination=\"org.freedesktop.DBus\" "
      "send_interface=\"org.freedesktop.DBus\"\n"
      "          send_member=\"UpdateActivationEnvironment\"/>\n"
      "  </policy>\n"
      "  <policy user=\"root\">\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"\n"
      "           send_interface=\"org.freedesktop.DBus.Monitoring\"/>\n"
      "  </policy>\n";
  for (const auto& f : policy_files) c += "  <include>" + XmlEscape(f) + "</include>\n";
  return c;
}

std::string MakeConfig(const std::string& dir, const PrivateBus::Options& options) {
  std::string c =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>" +
      std::string(options.system_bus ? "system" : "session") +
      "</type>\n"
      "  <listen>unix:path=" +
      XmlEscape(dir) +
      "/bus</listen>\n"
      "  <auth>EXTERNAL</auth>\n";
  if (options.system_bus) {
    // Nothing of the test bed's generous limits either: a stock system bus's own.
    c += SystemPolicy(options.policy_files);
    c += "  <limit name=\"max_replies_per_connection\">128</limit>\n"
         "  <limit name=\"max_message_size\">33554432</limit>\n";
    if (!options.extra_config.empty()) c += options.extra_config + "\n";
    c += "</busconfig>\n";
    return c;
  }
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
  if (options.system_limits) {
    // As dbus-daemon's own system.conf has them.
    c += "  <limit name=\"max_replies_per_connection\">128</limit>\n"
         "  <limit name=\"max_message_size\">33554432</limit>\n";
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `why`, followed by what the bus wrote to its log, if anything.
std::string WithLog(const std::string& why, const std::string& log_path) {
  std::string output = ReadFile(log_path);
  return output.empty() ? why : why + "; its output: " + output;
}

// Starts `args[0]` with standard input from /dev/null, standard output and error to `out`, and
// `fds` as descriptors 3, 4, ...; every other descriptor is closed. The child dies with the
// calling thread. With `no_core`, a crash of the child writes no core file. Returns the pid, or -1
// with errno set.
pid_t Spawn(const std::vector<std::string>& args, int out, const std::vector<int>& fds,
            bool no_core) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  constexpr size_t kMaxFds = 4;  // keeps 3 + fds.size() below 10, where the fds are moved first
  if (fds.size() > kMaxFds) {
    errno = EINVAL;
    return -1;
  }
  int moved[kMaxFds] = {-1, -1, -1, -1};
  const int nfds = static_cast<int>(fds.size());
  Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) return -1;
  const pid_t parent = getpid();
  rlimit rl{};
  const int max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                         : 65536;

  pid_t pid = fork();
  if (pid != 0) return pid;
  // Die with the test process, so a crashed test leaves no bus behind.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  if (no_core) {
    rlimit zero{0, 0};
    setrlimit(RLIMIT_CORE, &zero);
  }
  // Move the fds out of the way first, in case any of them is 0..3+n already.
  const int in = fcntl(devnull.get(), F_DUPFD, 10);
  const int output = fcntl(out, F_DUPFD, 10);
  if (in < 0 || output < 0) _exit(127);
  for (int i = 0; i < nfds; ++i) {
    moved[i] = fcntl(fds[static_cast<size_t>(i)], F_DUPFD, 10);
    if (moved[i] < 0) _exit(127);
  }
  if (dup2(in, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
  for (int i = 0; i < nfds; ++i) {
    if (dup2(moved[i], 3 + i) < 0) _exit(127);
  }
  if (syscall(SYS_close_range, static_cast<unsigned>(3 + nfds), ~0u, 0u) < 0) {
    for (int fd = 3 + nfds; fd < max_fd; ++fd) close(fd);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

BusKind SelectedBus() {
  const char* v = getenv(kBusEnv);
  if (v != nullptr && std::strcmp(v, "dbus-broker") == 0) return BusKind::kDbusBroker;
  return BusKind::kDbusDaemon;
}

const char* BusName(BusKind kind) {
  return kind == BusKind::kDbusBroker ? "dbus-broker" : "dbus-daemon";
}

// dbus-broker's controller: our end of the private connection the broker was started with. It
// hands the broker its listening socket and policy, then answers the broker's calls (each with an
// empty method return) and copies the broker's log into the log file, on a thread of its own,
// until it is destroyed. The broker exits when this connection closes, so it lives as long as the
// bus. Not thread-safe: the sd-bus connection is used by Start's thread until Run, and by the
// controller's thread alone after it.
class PrivateBus::Controller {
 public:
  // Takes all three descriptors, whatever the outcome. Returns null and fills *error when the
  // connection cannot be set up.
  static std::unique_ptr<Controller> Connect(int fd, int log_socket, int log_file,
                                             std::string* error) {
    std::unique_ptr<Controller> c(new Controller(log_socket, log_file));
    if (c->stop_.get() < 0) {
      close(fd);
      *error = Errno("eventfd", errno);
      return nullptr;
    }
    // A peer-to-peer connection: no Hello, EXTERNAL authentication, and descriptors passed
    // along (AddListener sends one).
    client::Connection::SetupError failed;
    c->conn_ = client::Connection::ToPeer(fd, &failed);
    if (!c->conn_) {
      const std::string call = failed.call;
      *error = Errno(call == "sd_bus_new" || call == "sd_bus_set_fd"
                         ? call
                         : "cannot set up the connection to dbus-broker",
                     -failed.error);
      return nullptr;
    }
    c->conn_->SetHandler(&Controller::OnMessage);
    return c;
  }

  ~Controller() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t n = write(stop_.get(), &one, sizeof one);
      (void)n;
      thread_.join();
    }
  }

  // Makes the broker serve clients on `socket`, a listening unix socket; the broker takes its own
  // copy. Blocks until the broker answered, 10 s at most.
  bool AddListener(int socket, std::string* error) {
    client::MessagePtr call;
    client::MessagePtr reply;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = conn_->NewMethodCall(&call, "", "/org/bus1/DBus/Broker", "org.bus1.DBus.Broker",
                                 "AddListener");
    sd_bus_message* m = call.get();
    // One batch for every uid: may connect, own any name, send and receive anything.
    if (r >= 0) {
      r = sd_bus_message_append(
          m, "ohv", "/org/bus1/DBus/Listener/0", socket, kBrokerPolicySignature,
          // per-uid batches: connect, priority, own, send, receive
          1u, kAnyUid, 1, uint64_t{1},  //
          1u, 1, uint64_t{1}, 1, "",    // own: any name (as prefix "")
          1u, 1, uint64_t{1}, "", "", "", "", 0u, 0u, uint64_t{0}, UINT64_MAX,  // send
          1u, 1, uint64_t{1}, "", "", "", "", 0u, 0u, uint64_t{0}, UINT64_MAX,  // receive
          0u,                                                                   // uid-range batches
          0u,                                                                   // security contexts
          0,                                                                    // no auditing
          "session");
    }
    if (r >= 0) r = conn_->Call(m, uint64_t{10'000'000}, &e, &reply);
    if (r < 0) {
      *error = "AddListener: " + std::string(e.name ? std::string(e.name) + ": " : "") +
               (e.message ? e.message : std::strerror(-r));
    }
    sd_bus_error_free(&e);
    return r >= 0;
  }

  // Starts the thread that serves the connection from now on.
  void Run() {
    thread_ = std::thread([this] { Loop(); });
  }

  // Copies what the broker logged so far into the log file; true while the log is open. Called
  // by the controller's thread, or before Run.
  bool CopyLog() {
    if (log_socket_.get() < 0) return false;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(log_socket_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        ssize_t w = write(log_file_.get(), buf, static_cast<size_t>(n));
        (void)w;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      log_socket_.Reset();  // end of the log, or broken
      return false;
    }
  }

 private:
  Controller(int log_socket, int log_file)
      : log_socket_(log_socket),
        log_file_(log_file),
        stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // The broker calls the controller for what a bus's driver cannot do alone (ReloadConfig). A
  // test bus has nothing to reload: every call succeeds with an empty return.
  static bool OnMessage(sd_bus_message* m) {
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return false;
    sd_bus_reply_method_return(m, "");
    return true;
  }

  void Loop() {
    bool logging = log_socket_.get() >= 0;
    for (;;) {
      // Once the broker is gone (or was killed) only the log and the stop are waited for.
      while (conn_->Process() > 0) {
      }
      pollfd p[2] = {{stop_.get(), POLLIN, 0}, {logging ? log_socket_.get() : -1, POLLIN, 0}};
      if (conn_->Wait(client::Connection::Clock::time_point::max(), p) < 0 && conn_->connected()) {
        return;
      }
      if (p[0].revents != 0) return;
      if (p[1].revents != 0) logging = CopyLog();
    }
  }

  std::unique_ptr<client::Connection> conn_;
  Fd log_socket_;
  Fd log_file_;
  Fd stop_;
  std::thread thread_;
};

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(Options options) {
  const char* selected = getenv(kBusEnv);
  if (!options.bus && selected != nullptr && *selected != '\0' &&
      std::strcmp(selected, "dbus-daemon") != 0 && std::strcmp(selected, "dbus-broker") != 0) {
    return {nullptr,
            Error::WithCode(ErrorCode::kInvalidArgument,
                            std::string(kBusEnv) + "=" + selected +
                                ": no such bus (dbus-daemon, the default, or dbus-broker)")};
  }
  const BusKind kind = options.bus ? *options.bus : SelectedBus();
  if (kind == BusKind::kDbusBroker) {
    if (std::string why = BrokerRefuses(options); !why.empty()) {
      return {nullptr, Error::WithCode(ErrorCode::kInvalidArgument, why)};
    }
  }
  SweepStaleDirs();
  char tmpl[] = "/tmp/tarnwick-bus-XXXXXX";
  if (!mkdtemp(tmpl)) return {nullptr, Error::New(Errno("mkdtemp", errno))};
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->dir_ = tmpl;  // From here on the destructor removes the dir.
  bus->kind_ = kind;
  {
    std::ofstream owner(bus->dir_ + "/owner");
    owner << getpid() << "\n";
  }
  std::string why;
  const bool ok = bus->kind_ == BusKind::kDbusBroker ? bus->StartBroker(options, &why)
                                                     : bus->StartDaemon(options, &why);
  // The destructor stops a bus that did not start and removes the dir.
  if (!ok) return {nullptr, Error::New(why)};
  return {std::move(bus), Error()};
}

bool PrivateBus::StartDaemon(const Options& options, std::string* error) {
  const std::string config = config_path();
  {
    std::ofstream out(config);
    out << MakeConfig(dir_, options);
    out.close();
    if (!out) {
      *error = "cannot write " + config;
      return false;
    }
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) < 0) {
    *error = Errno("pipe2", errno);
    return false;
  }
  Fd address_in(pipefd[0]), address_out(pipefd[1]);
  Fd log(open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) {
    *error = Errno("open", errno);
    return false;
  }
  const pid_t pid = Spawn({kDaemon, "--config-file=" + config, "--nofork", "--nopidfile",
                           "--nosyslog", "--print-address=3"},
                          log.get(), {address_out.get()}, false);
  if (pid < 0) {
    *error = Errno("fork", errno);
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  address_out.Reset();
  std::string why;
  if (!ReadAddress(address_in.get(), &address_, &why)) {
    *error = WithLog(why, log_path());
    return false;
  }
  if (options.system_bus) {
    // Every user may reach it, as a system bus: through the folder (made for its owner alone)
    // to the socket, which a peer must be able to write to connect.
    const std::string socket = dir_ + "/bus";
    if (chmod(dir_.c_str(), 0755) < 0 || chmod(socket.c_str(), 0666) < 0) {
      *error = Errno("chmod " + socket, errno);
      return false;
    }
  }
  return true;
}

bool PrivateBus::StartBroker(const Options& options, std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    *error = Errno("socketpair", errno);
    return false;
  }
  Fd controller(pair[0]), broker_controller(pair[1]);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    *error = Errno("socketpair", errno);
    return false;
  }
  Fd log_socket(pair[0]), broker_log(pair[1]);
  Fd log(open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (log.get() < 0) {
    *error = Errno("open", errno);
    return false;
  }

  // The broker's socket. It must not block: the broker accepts on it from its event loop and
  // would otherwise hang in accept() and never see SIGTERM.
  const std::string socket_path = dir_ + "/bus";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + socket_path;
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0 ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(listener.get(), SOMAXCONN) < 0) {
    *error = Errno("listening socket " + socket_path, errno);
    return false;
  }
  // Connecting takes write access to the socket. As dbus-daemon does, anyone may: the dir guards
  // it (a test that lets another user in opens the dir).
  if (chmod(socket_path.c_str(), 0777) < 0) {
    *error = Errno("chmod " + socket_path, errno);
    return false;
  }

  // The machine's id, as dbus-daemon reports it too; a made-up one where the machine has none.
  sd_id128_t id;
  if (sd_id128_get_machine(&id) < 0 && sd_id128_randomize(&id) < 0) id = SD_ID128_NULL;
  char id_text[SD_ID128_STRING_MAX];
  sd_id128_to_string(id, id_text);

  auto quota = [](uint64_t set, uint64_t fallback) {
    return std::to_string(set != 0 ? set : fallback);
  };
  const pid_t pid = Spawn({kBroker, "--controller=3", "--log", "4", "--machine-id", id_text,
                           "--max-bytes=" + quota(options.max_bytes, kBrokerMaxBytes),
                           "--max-fds=" + quota(options.max_fds, kBrokerMaxFds),
                           "--max-matches=" + quota(options.max_matches, kBrokerMaxMatches),
                           "--max-objects=" + quota(options.max_objects, kBrokerMaxObjects)},
                          log.get(), {broker_controller.get(), broker_log.get()}, true);
  if (pid < 0) {
    *error = Errno("fork", errno);
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  broker_controller.Reset();
  broker_log.Reset();

  std::string why;
  controller_ =
      Controller::Connect(controller.release(), log_socket.release(), log.release(), &why);
  if (!controller_) {
    *error = WithLog(why, log_path());
    return false;
  }
  if (!controller_->AddListener(listener.get(), &why)) {
    controller_->CopyLog();
    *error = WithLog("dbus-broker did not start serving: " + why, log_path());
    return false;
  }
  controller_->Run();
  address_ = "unix:path=" + socket_path;
  return true;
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
  // After the broker is gone: its last log lines are copied, and nothing is left for it to ask.
  controller_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tarnwick::testing
