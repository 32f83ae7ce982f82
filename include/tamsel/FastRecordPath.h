// The fast road of LibsvmExtractor: one simdjson DOM parse of the record and
// one walk over its fields, with the schema's keys looked up in a table made at
// construction. It takes only records it can prove to give the reference
// road's line; every other record it declines before it has logged or written
// anything, and the extractor hands that record to the reference road.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/FeaHash.h"
#include "tamsel/FeaSlot.h"
#include "tamsel/FeatureSink.h"

namespace tamsel {

// One slot as the fast road sees it. The id of bucket b is
// `first_id + id_step * b`: the feature hash, or its dense index.
struct FastRecordSlot {
  const FeaSlot* slot = nullptr;
  size_t position = 0;  // in schema order, as a FeatureSink numbers them
  int8_t type = kDiscreteSlot;
  int32_t bucket_size = 0;
  int64_t first_id = 0;
  int64_t id_step = 1;
  // False for slots whose values the reference road decides: bucket sizes
  // below 1, and buckets without a dense index when ids are indices.
  bool fast = false;
  // When the ids are feature hashes of a slot id of 1 or more, the decimal
  // text of an id is the slot id's text followed by the bucket code, the
  // bucket left-filled with zeros to `code_width`; `id_prefix` holds the slot
  // id's text then (empty otherwise).
  std::string id_prefix;
  int32_t code_width = 0;
  // The decimal texts of the ids of the first buckets (all of a continuous
  // slot and of most vector slots), written once here.
  struct IdText {
    char text[23];
    uint8_t length;
  };
  std::vector<IdText> first_id_texts;

  int64_t Id(int32_t bucket) const { return first_id + id_step * bucket; }
};

class FastRecordPath {
 public:
  // Prepares the key table and the ids of every slot of `fea_hash`, which
  // must outlive this object (a move of the FeaHash keeps its slots in place).
  // Logs nothing and throws nothing of its own.
  FastRecordPath(const FeaHash& fea_hash, const std::string& label, bool index);

  // Appends the libsvm line of `record` to `line` and returns true; or
  // returns false with `line` as it was when the record is not plainly
  // ordinary. Declined are: any text simdjson rejects (it validates the whole
  // document), a schema or label key given twice, empty arrays, arrays in
  // continuous slots, numbers or strings in vector slots, vectors whose length
  // differs from the bucket size, array elements the reference road would
  // reject or could not convert, continuous texts that are no float, and
  // fields of slots that are not `fast`. Safe to call from
  // several threads at once: the parser and scratch space are per thread.
  // A `sink` is begun and filled whether the record is taken or declined.
  bool Extract(std::string_view record, std::string* line,
               FeatureSink* sink = nullptr) const;

  // False when every record goes to the reference road: the schema has a
  // continuous slot whose bucket size is not 1, which logs on every record.
  bool Enabled() const { return enabled_; }

 private:
  // What a record key is for: the position of its slot in `slots_` (or -1),
  // and whether it is the label field.
  struct FieldRole {
    int32_t slot = -1;
    bool label = false;
  };
  // A key as FindKey compares it: its length and two words that hold all
  // its bytes when it has at most 16 (longer keys are compared in full).
  struct KeyWords {
    uint64_t head = 0;
    uint64_t tail = 0;
    size_t length = 0;
    bool operator==(const KeyWords& other) const {
      return head == other.head && tail == other.tail && length == other.length;
    }
  };
  struct Key {
    std::string name;
    FieldRole role;
    KeyWords words;
  };

  static KeyWords WordsOf(const char* key, size_t length);

  FieldRole& AddKey(const std::string& name);
  void PlaceKeys();
  // The role of a record key, or null for keys that nothing reads.
  const FieldRole* FindKey(std::string_view key) const;

  // `bucket_counts` is FeaHash::BucketCountsBySlotId when ids are dense
  // indices.
  static FastRecordSlot PrepareSlot(
      const FeaHash& fea_hash, const FeaSlot& slot, size_t position, bool index,
      const std::map<int64_t, int32_t>& bucket_counts);
  // The one place where this road turns a feature hash into a dense index.
  static int64_t DenseIndex(const FeaHash& fea_hash, int64_t fea_hash_value);

  bool enabled_ = true;
  // In ascending slot id (schema order among equal ids), so that the pairs
  // come out nearly sorted.
  std::vector<FastRecordSlot> slots_;
  // The keys that the schema and the label read, and an open-addressing
  // table of their positions in `keys_` (-1 where free), at most half full.
  std::vector<Key> keys_;
  std::vector<int32_t> key_places_;
  int key_shift_ = 63;
};

}  // namespace tamsel
