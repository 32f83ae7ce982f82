// Turns one flat JSON record into one libsvm line: the label text, then one
// "id:value " pair per feature hash (or dense index) in ascending id order.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "tamsel/FeaExtractor.h"
#include "tamsel/FeaHash.h"
#include "tamsel/FeaValue.h"

#ifdef TAMSEL_PYBIND
#include <pybind11/pybind11.h>
#endif

namespace tamsel {

class LibsvmExtractor : public FeaExtractor {
 public:
  LibsvmExtractor();
  LibsvmExtractor(const std::string& feahash_conf, const std::string& label,
                  bool index);

  // Extraction only reads the extractor, so one extractor may serve several
  // threads at once.
  std::string Extract(const std::string& flat_json) const;
  std::string Extract(const nlohmann::json& flat_json) const;
  std::string ExtractLabel(const nlohmann::json& flat_json) const;

  const FeaHash& GetFeaHash() const;

 protected:
  // The feature value of one field, owned by the caller. `field` names the
  // record field in the errors raised for its value.
  FeaValue JsonVal2FeaVal(int8_t type, const nlohmann::json& json_val,
                          const std::string& field) const;

 private:
  std::string label;
  FeaHash fea_hash;
  bool index = false;
};

#ifdef TAMSEL_PYBIND
void LibsvmExtractor_pybind(pybind11::module_& m);
#endif

}  // namespace tamsel
