#include "tools/ctl/worker_bus.h"

#include <cerrno>

#include "tarnwick/ipc/interfaces.h"
#include "tools/ctl/command_line.h"
#include "tools/errno_text.h"

namespace tarnwick::ctl {
using tools::ErrnoText;

WorkerBus::WorkerBus(std::unique_ptr<client::Connection> conn, const tools::BusChoice& choice)
    : conn_(std::move(conn)),
      choice_(choice),
      name_(ipc::WorkerBusName(choice.directive)),
      path_(std::string(ipc::kWorkerObjectPathPrefix) + "/" + choice.directive) {}

std::unique_ptr<WorkerBus> WorkerBus::Connect(const tools::BusChoice& choice, Failure* failure) {
  const std::string address = choice.Address();
  client::Connection::SetupError setup;
  std::unique_ptr<client::Connection> conn = client::Connection::ToBus(address, &setup);
  if (conn) {
    const auto deadline =
        client::Connection::Clock::now() + std::chrono::microseconds(choice.timeout_usec);
    if (!conn->AwaitHello(deadline, &setup)) conn.reset();
  }
  if (!conn) {
    *failure = {kExitNoBus, "cannot connect to the bus at " + address + ": " +
                                (setup.error == -ETIMEDOUT && *setup.call == '\0'
                                     ? "no answer within " + choice.timeout_text + " s (--timeout)"
                                     : ErrnoText(setup.error))};
    return nullptr;
  }
  return std::unique_ptr<WorkerBus>(new WorkerBus(std::move(conn), choice));
}

Failure WorkerBus::Call(const std::string& destination, const std::string& path,
                        std::string_view iface, std::string_view member, const Append& append,
                        client::MessagePtr* reply, const std::string& what) {
  client::MessagePtr call;
  int r = conn_->NewMethodCall(&call, destination.empty() ? name_ : destination, path,
                               std::string(iface), std::string(member));
  if (r >= 0 && append) r = append(call.get());
  if (r < 0) return {kExitFailed, what + ": cannot make the call: " + ErrnoText(r)};
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = conn_->Call(call.get(), choice_.timeout_usec, &error, reply);
  if (r >= 0) return {};
  const std::string name = client::Str(error.name), text = client::Str(error.message);
  sd_bus_error_free(&error);
  Failure f{kExitFailed, what + ": "};
  if (sd_bus_is_open(conn_->bus()) <= 0) {
    f.status = kExitNoBus;
    f.text += "the connection to the bus was lost: " + ErrnoText(r);
  } else if (r == -ETIMEDOUT && (name.empty() || name == SD_BUS_ERROR_TIMEOUT)) {
    f.text += "no answer within " + choice_.timeout_text + " s (--timeout)";
  } else {
    // A call to a name that nobody owns: ServiceUnknown from the bus that
    // cannot deliver it (dbus-broker also NameHasNoOwner).
    if (name == ipc::kServiceUnknownErrorName || name == ipc::kNameHasNoOwnerErrorName) {
      f.status = kExitNoWorker;
    }
    f.text += name.empty() ? ErrnoText(r) : name + ": " + text;
  }
  return f;
}

}  // namespace tarnwick::ctl
