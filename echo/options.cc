#include "options.h"

namespace tarnwick::echo {

CommandLine::CommandLine() {
  // Each definition stores its default into the target at once.
  flags_.String("log-level", &options_.log_level, "error", "set log level");
  flags_.Bool("remote-content", &options_.remote_content, false,
              "connect as a remote content worker");
  flags_.Duration("sleep", &options_.echo.sleep, Duration::zero(),
                  "sleep time in seconds before echoing the response");
  flags_.Int64("loop", &options_.echo.loop, 1, "number of loop echoes before finish echoing.");
}

}  // namespace tarnwick::echo
