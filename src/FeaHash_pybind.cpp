// The registration of the Python class FeaHash: its constructors and
// methods on the module, called by the module entry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tamsel/FeaHash.h"

namespace tamsel {

namespace py = pybind11;

// The casters in pybind11/stl.h copy between Python lists and vectors, so editing a returned list
// of hashes leaves the C++ side unchanged.
void FeaHash_pybind(py::module_& m) {
  // Keep the order of the FeaRegister overloads: pybind11 tries them as registered, first without
  // implicit conversions and then with them, and takes the first that accepts the arguments. An
  // empty list fits each vector overload, so it goes to the float one, which is registered first.
  py::class_<FeaHash>(m, "FeaHash")
      .def(py::init<>())
      .def(py::init<const std::string&>())
      .def("SlotRegister", &FeaHash::SlotRegister)
      .def("FeaHash2FeaName", &FeaHash::FeaHash2FeaName)
      .def("FeaRegister",
           py::overload_cast<const std::string&, const std::string&>(
               &FeaHash::FeaRegister))
      .def("FeaRegister", py::overload_cast<const std::string&, int32_t>(
                              &FeaHash::FeaRegister))
      .def("FeaRegister", py::overload_cast<const std::string&, const float&>(
                              &FeaHash::FeaRegister))
      .def("FeaRegister",
           py::overload_cast<const std::string&, const std::vector<float>&>(
               &FeaHash::FeaRegister))
      .def("FeaRegister", py::overload_cast<const std::string&,
                                            const std::vector<std::string>&>(
                              &FeaHash::FeaRegister))
      .def("FeaRegister",
           py::overload_cast<const std::string&, const std::vector<int32_t>&>(
               &FeaHash::FeaRegister));
}

}  // namespace tamsel
