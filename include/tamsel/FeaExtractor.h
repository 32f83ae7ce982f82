// Base class of the extractors that turn one record into one training line.
#pragma once

namespace tamsel {

class FeaExtractor {
 public:
  FeaExtractor() = default;
};

}  // namespace tamsel
