#include "tamsel/BiDict.h"

#include <spdlog/spdlog.h>

#include <absl/strings/string_view.h>

#include <cstdio>
#include <cstring>

namespace tamsel {

BiDict::BiDict(const std::vector<std::string>& schema, const std::string& name)
    : name_(name), schema_(schema) {
  // The names depend on the columns alone, so they are formed once here.
  pair_names_.reserve(schema_.size() * schema_.size());
  // Row by row, with the diagonal included, so that PairName can compute a position; a column
  // paired with itself gets a name but no dictionary here.
  for (const std::string& from : schema_) {
    for (const std::string& to : schema_) {
      pair_names_.push_back(from + "2" + to);
      if (from != to) dicts_[pair_names_.back()];
    }
  }
}

int32_t BiDict::Register(const std::vector<std::string>& record) {
  const size_t columns = schema_.size();
  if (record.size() != columns) {
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
    throw "The element number of record should be same with         schema "
          "field number.";
  }
  // A single column has no pairs and so no dictionaries, which RequireDicts would reject; such a
  // record is accepted and stores nothing.
  if (columns >= 2) RequireDicts();
  for (size_t i = 0; i < columns; ++i) {
    for (size_t j = 0; j < columns; ++j) {
      if (j == i) continue;
      InnerDict& inner = dicts_[PairName(i, j)];
      // Repeated values are kept, and the first one registered stays at the front, where MapFirst
      // reads it.
      inner[record[i]].push_back(record[j]);
    }
  }
  return 0;
}

const BiDict::ValueList* BiDict::Find(const std::string& from,
                                      const std::string& to,
                                      const std::string& key) const {
  // Lookups are frequent: form the inner dictionary's name without a heap
  // string when it is short.
  char name_buffer[64];
  // Declared outside the branch because dict_name may view it until the end of the call.
  std::string long_name;
  absl::string_view dict_name;
  const size_t length = from.size() + 1 + to.size();
  // The view carries its length, so no terminator is needed: "uid" and "item" give "uid2item", 3 +
  // 1 + 4 = 8 characters.
  if (length <= sizeof name_buffer) {
    std::memcpy(name_buffer, from.data(), from.size());
    name_buffer[from.size()] = '2';
    std::memcpy(name_buffer + from.size() + 1, to.data(), to.size());
    dict_name = absl::string_view(name_buffer, length);
  } else {
    long_name = from + "2" + to;
    dict_name = long_name;
  }
  const auto inner = dicts_.find(dict_name);
  if (inner == dicts_.end()) {
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
    throw std::string("No dict can mapping from " + from + " to " + to);
  }
  const auto values = inner->second.find(key);
  if (values == inner->second.end()) {
    spdlog::error(std::string("In inner dict '" + std::string(dict_name) +
                              "', no key " + key));
    return nullptr;
  }
  return &values->second;
}

std::vector<std::string> BiDict::Map(std::string from, std::string to,
                                     const std::string& key) const {
  const ValueList* values = Find(from, to, key);
  if (values == nullptr) return {};
  return std::vector<std::string>(values->begin(), values->end());
}

const std::string* BiDict::MapFirst(const std::string& from,
                                    const std::string& to,
                                    const std::string& key) const {
  const ValueList* values = Find(from, to, key);
  // Register creates a list only to append to it, so a list that is found has a front.
  return values == nullptr ? nullptr : &values->front();
}

std::string BiDict::Persistence(const std::string& path) const {
  for (const auto& inner : dicts_) {
    for (const auto& entry : inner.second) {
      std::printf("dbg: %s: key=%s, val=%s\n", inner.first.c_str(),
                  entry.first.c_str(), entry.second.front().c_str());
    }
  }
  // Only the default dump name is defined; nothing is written either way.
  return path.empty() ? "./" + name_ + ".txt" : std::string();
}

std::string BiDict::Indexs2DictName(int32_t index1, int32_t index2) const {
  RequireDicts();
  return PairName(static_cast<size_t>(index1), static_cast<size_t>(index2));
}

void BiDict::RequireDicts() const {
  if (schema_.empty() || dicts_.empty()) {
    throw "No schema or dict has been registered/initialized.";
  }
}

const std::string& BiDict::PairName(size_t index1, size_t index2) const {
  // With three columns, the pair (1, 2) is at 1 * 3 + 2 = 5; both indexes must be below the column
  // count.
  return pair_names_[index1 * schema_.size() + index2];
}

}  // namespace tamsel
