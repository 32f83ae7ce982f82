// One run of dududura-extract: the checks and the set-up, the conversion,
// and the exit status.
#pragma once

#include "Options.h"

namespace dududura_extract {

int Run(const Options& options);

}  // namespace dududura_extract
