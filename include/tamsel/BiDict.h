// An in-memory table of string records with named columns, looked up from any
// column to any other through one inner dictionary per ordered column pair.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tamsel {

class BiDict {
 public:
  explicit BiDict(const std::vector<std::string>& schema,
                  const std::string& name = "default");

  int32_t Register(const std::vector<std::string>& record);
  std::vector<std::string> Map(std::string from, std::string to,
                               const std::string& key) const;
  // Like Map, but answers the first value alone without copying the list;
  // null (after the same missing-key log line) when the key is unknown.
  const std::string* MapFirst(const std::string& from, const std::string& to,
                              const std::string& key) const;
  std::string Persistence(const std::string& path) const;

 protected:
  std::string Indexs2DictName(int32_t index1, int32_t index2) const;

 private:
  // Nearly every key holds a single value: keep it inline, with no heap list.
  using ValueList = absl::InlinedVector<std::string, 1>;
  using InnerDict = absl::flat_hash_map<std::string, ValueList>;

  // Throws unless some inner dictionary exists (registration needs one).
  void RequireDicts() const;
  // The inner dictionary name of the columns at two positions, formed once.
  const std::string& PairName(size_t index1, size_t index2) const;
  const ValueList* Find(const std::string& from, const std::string& to,
                        const std::string& key) const;

  std::string name_;
  std::vector<std::string> schema_;
  // The inner dictionary name of each pair of positions, row by row.
  std::vector<std::string> pair_names_;
  absl::flat_hash_map<std::string, InnerDict> dicts_;
};

}  // namespace tamsel
