// dududura-extract: JSON-lines records to libsvm lines, on every core.
#include "Command.h"
#include "Options.h"

int main(int argc, char** argv) {
  dududura_extract::Options options;
  const int status = dududura_extract::ParseCommandLine(argc, argv, options);
  if (status >= 0) return status;
  return dududura_extract::Run(options);
}
