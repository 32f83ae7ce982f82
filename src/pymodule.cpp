// The module entry of `dududura`: the interpreter version check, the module
// object and the registration of its three classes, in this order.
#include <pybind11/pybind11.h>

#include "tamsel/FeaHash.h"
#include "tamsel/FeaSlot.h"
#include "tamsel/LibsvmExtractor.h"

namespace tamsel {

PYBIND11_MODULE(dududura, m) {
  FeaSlot_pybind(m);
  FeaHash_pybind(m);
  LibsvmExtractor_pybind(m);
}

}  // namespace tamsel
