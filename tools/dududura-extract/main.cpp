// dududura-extract: JSON-lines records to libsvm lines, on every core.
#include <signal.h>

#include "Command.h"
#include "Options.h"

int main(int argc, char** argv) {
  dududura_extract::Options options;
  const int status = dududura_extract::ParseCommandLine(argc, argv, options);
  if (status >= 0) return status;
  const int run_status = dududura_extract::Run(options);
  if (run_status == dududura_extract::kExitOutputClosed) {
    // Everything is cleaned up: end quietly, the way `cat` or `grep` end
    // when their reader goes.
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  return run_status;
}
