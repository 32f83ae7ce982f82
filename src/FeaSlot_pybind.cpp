// The registration of the Python class FeaSlot: its constructors and
// methods on the module, called by the module entry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tamsel/FeaSlot.h"

namespace tamsel {

namespace py = pybind11;

void FeaSlot_pybind(py::module_& m) {
  py::class_<FeaSlot>(m, "FeaSlot")
      .def(py::init<const std::string&, int32_t, int32_t, int8_t>())
      .def("Info", &FeaSlot::Info)
      .def("ValRegister", &FeaSlot::ValRegister)
      .def("GetBucketID", &FeaSlot::GetBucketID);
}

}  // namespace tamsel
