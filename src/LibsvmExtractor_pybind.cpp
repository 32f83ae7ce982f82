// The registration of the Python class LibsvmExtractor: its constructors and
// methods on the module, called by the module entry.
#include <pybind11/pybind11.h>

#include "tamsel/LibsvmExtractor.h"

namespace tamsel {

namespace py = pybind11;

void LibsvmExtractor_pybind(py::module_& m) {
  py::class_<LibsvmExtractor>(m, "LibsvmExtractor")
      .def(py::init<>())
      .def(py::init<const std::string&, const std::string&, bool>())
      .def("Extract", py::overload_cast<const std::string&>(
                          &LibsvmExtractor::Extract, py::const_));
}

}  // namespace tamsel
