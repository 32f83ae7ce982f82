// Turns one flat JSON record into one libsvm line: the label text, then one
// "id:value " pair per feature hash (or dense index) in ascending id order.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "tamsel/FastRecordPath.h"
#include "tamsel/FeaExtractor.h"
#include "tamsel/FeaHash.h"
#include "tamsel/FeaValue.h"
#include "tamsel/FeatureSink.h"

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
  //
  // A record text goes down one of two roads with one result: the fast road
  // (FastRecordPath) takes the plainly ordinary records, the reference road
  // (the JSON library's document and the forms below) decides every other
  // record, with all its errors and log lines.
  std::string Extract(const std::string& flat_json) const;
  // The same line appended to `line`; on a failure `line` is left as it was.
  // A `sink` holds the fields and features of the record once it returns
  // (see FeatureSink).
  void Extract(std::string_view flat_json, std::string* line,
               FeatureSink* sink = nullptr) const;
  // The reference road alone, for comparing the two roads.
  std::string ExtractByReference(std::string_view flat_json,
                                 FeatureSink* sink = nullptr) const;
  std::string Extract(const nlohmann::json& flat_json,
                      FeatureSink* sink = nullptr) const;
  std::string ExtractLabel(const nlohmann::json& flat_json) const;

  const FeaHash& GetFeaHash() const;
  const FastRecordPath& GetFastRecordPath() const;

 protected:
  // The feature value of one field, owned by the caller. `field` names the
  // record field in the errors raised for its value.
  FeaValue JsonVal2FeaVal(int8_t type, const nlohmann::json& json_val,
                          const std::string& field) const;

 private:
  std::string label;
  FeaHash fea_hash;
  bool index = false;
  // Prepared from the three fields above once they are final.
  FastRecordPath fast_record_path;
};

#ifdef TAMSEL_PYBIND
void LibsvmExtractor_pybind(pybind11::module_& m);
#endif

}  // namespace tamsel
