/*
 * Turns one raw feature value into the form its slot type needs: texts for a discrete slot (0),
 * one float for a continuous slot (1), floats for a vector slot (2). Scalar constructors fill the
 * matching member directly, while the list constructors all go through FromList. GetHash is built
 * on HashCount and HashAt, which callers can also use to walk the features without allocating a
 * vector.
 */
#include "tamsel/FeaValue.h"

#include "tamsel/RecordRules.h"
#include "tamsel/utils.h"

#include <fmt/format.h>
#include <locale.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace tamsel {

namespace {

// General notation with six significant digits, as a default-formatted
// output string stream writes it in the classic locale ("%g"). fmt ignores
// the process's locale, which a host program may have set to one with a
// decimal comma.
std::string GeneralText(double val) {
  std::string text;
  fmt::format_to(std::back_inserter(text), "{:g}", val);
  return text;
}

// std::stof in the classic locale: the same prefix rule, the same
// exceptions and texts, but a point is the decimal separator whatever
// LC_NUMERIC the host program has set.
float ParseFloat(const std::string& text) {
  // Created on the first call and kept for the life of the process, so later calls pay nothing for
  // it.
  static const locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtof_l reports range errors only through errno, so errno is cleared first; the caller's
  // value is put back when the parse sets none.
  const int saved_errno = errno;
  errno = 0;
  const float value = strtof_l(begin, &end, classic);
  const int error = errno;
  if (error == 0) errno = saved_errno;
  // Only a missing number fails here: " 2.5abc" gives 2.5, "abc" throws.
  if (end == begin) throw std::invalid_argument("stof");
  if (error == ERANGE) throw std::out_of_range("stof");
  return value;
}

std::string DiscreteText(int32_t val) { return std::to_string(val); }
std::string DiscreteText(const std::string& val) { return val; }
std::string DiscreteText(float val) { return GeneralText(val); }
std::string DiscreteText(double val) { return GeneralText(val); }

float VectorElement(int32_t val) { return static_cast<float>(val); }
float VectorElement(const std::string& val) { return ParseFloat(val); }
float VectorElement(float val) { return val; }
float VectorElement(double val) { return static_cast<float>(val); }

void LogScalarTypeError() {
  // The text is the library's own, odd spacing and spelling included: callers
  // and tests match it, so it stays as written.
  spdlog::error(
      "Current feature-value only belongs to         descrete or continuous "
      "feature.");
}

}  // namespace

FeaValue::FeaValue() = default;

// A type other than 0 or 1 is logged, not thrown. The object then holds no value and HashCount
// gives 0.
FeaValue::FeaValue(int32_t val, int16_t type) : type(type) {
  if (type == 0) {
    discrete_val.push_back(std::to_string(val));
  } else if (type == 1) {
    continuous_val = static_cast<float>(val);
  } else {
    LogScalarTypeError();
  }
}

// A discrete scalar gets fixed notation but a list element gets general notation, so 2.5 is hashed
// as "2.500000" and [2.5] as "2.5".
FeaValue::FeaValue(const float& val, int16_t type) : type(type) {
  if (type == 0) {
    discrete_val.push_back(FixedText(val));
  } else if (type == 1) {
    continuous_val = val;
  } else {
    LogScalarTypeError();
  }
}

// Narrowing comes before the text is made: 16777217.0 is hashed as "16777216.000000".
FeaValue::FeaValue(const double& val, int16_t type)
    : FeaValue(static_cast<float>(val), type) {}

FeaValue::FeaValue(const std::string& val, int16_t type) : type(type) {
  if (type == 0) {
    discrete_val.push_back(val);
  } else if (type == 1) {
    continuous_val = ParseFloat(val);
  } else {
    LogScalarTypeError();
  }
}

template <typename T>
void FeaValue::FromList(const std::vector<T>& val, int16_t type) {
  // Checked before any member is set. What is thrown is a plain C string, which a handler for
  // std::exception does not catch.
  if (type == 1) {
    spdlog::error(
        "A list value can not belong to a continuous feature: `type` 1 "
        "takes a single number.");
    throw "`type` parameter error";
  }
  this->type = type;
  if (type == 0) {
    discrete_val.reserve(val.size());
    for (const T& element : val) discrete_val.push_back(DiscreteText(element));
  } else if (type == 2) {
    vec_val.reserve(val.size());
    for (const T& element : val) vec_val.push_back(VectorElement(element));
  }
}

// The pointer must not be null. The elements are copied, so the list need not outlive the call.
FeaValue::FeaValue(const std::vector<int32_t>* val, int16_t type) {
  FromList(*val, type);
}
FeaValue::FeaValue(const std::vector<std::string>* val, int16_t type) {
  FromList(*val, type);
}
FeaValue::FeaValue(const std::vector<float>* val, int16_t type) {
  FromList(*val, type);
}
FeaValue::FeaValue(const std::vector<double>* val, int16_t type) {
  FromList(*val, type);
}

FeaValue::FeaValue(const std::vector<int32_t>& val, int16_t type)
    : FeaValue(&val, type) {}
FeaValue::FeaValue(const std::vector<std::string>& val, int16_t type)
    : FeaValue(&val, type) {}
FeaValue::FeaValue(const std::vector<float>& val, int16_t type)
    : FeaValue(&val, type) {}
FeaValue::FeaValue(const std::vector<double>& val, int16_t type)
    : FeaValue(&val, type) {}

std::vector<int64_t> FeaValue::GetHash() const {
  std::vector<int64_t> hashes(HashCount());
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = HashAt(i);
  return hashes;
}

size_t FeaValue::HashCount() const {
  switch (type) {
    case 0:
      return discrete_val.size();
    case 1:
      return 1;
    case 2:
      return vec_val.size();
    default:
      return 0;
  }
}

// The index must be below HashCount(); it is not checked here.
int64_t FeaValue::HashAt(size_t i) const {
  if (type == 0) return StringHash(discrete_val[i]);
  if (type == 1) return kContinuousHash;
  // Depends on length and position, not on the element: a vector of three gives 3, 4 and 5.
  return VectorElementHash(vec_val.size(), i);
}

int16_t FeaValue::GetType() const { return type; }

// Points into this object, so it is valid only as long as the object is.
const std::vector<float>* FeaValue::GetVecValue() const { return &vec_val; }

const std::vector<std::string>* FeaValue::GetDiscreteValue() const {
  return &discrete_val;
}

float FeaValue::GetContinuous() const { return continuous_val; }

int64_t FeaValue::StringHash(const std::string& text) {
  // The qualification matters: an unqualified call would find this member and recurse.
  return tamsel::StringHash(text);
}

}  // namespace tamsel
