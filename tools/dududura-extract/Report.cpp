#include "Report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

namespace dududura_extract {

namespace {

// Writes `text` at `out` with tab, newline, carriage return and backslash as
// two-character escapes, so that a value stays one field of one row; returns
// the end. `out` has room for twice the text.
char* WriteEscaped(char* out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\t':
        *out++ = '\\';
        *out++ = 't';
        break;
      case '\n':
        *out++ = '\\';
        *out++ = 'n';
        break;
      case '\r':
        *out++ = '\\';
        *out++ = 'r';
        break;
      case '\\':
        *out++ = '\\';
        *out++ = '\\';
        break;
      default:
        *out++ = c;
    }
  }
  return out;
}

template <typename Number>
char* WriteNumber(char* out, Number number) {
  const fmt::format_int digits(number);
  std::memcpy(out, digits.data(), digits.size());
  return out + digits.size();
}

template <typename Number>
char* WriteNumber(char* out, Number number, char after) {
  out = WriteNumber(out, number);
  *out++ = after;
  return out;
}

// A row of the vocabulary: 16 bytes, as there can be many. The id is kept in
// the row, so that sorting looks at the value only when two ids are equal.
struct VocabRow {
  int64_t id;
  uint32_t slot;      // in schema order
  uint32_t position;  // of the value in the slot's vocabulary
};

class RowOrder {
 public:
  explicit RowOrder(const std::vector<Tally::Slot>& slots) : slots_(slots) {}
  bool operator()(const VocabRow& a, const VocabRow& b) const {
    if (a.id != b.id) return a.id < b.id;
    const Vocabulary& x = VocabOf(a);
    const Vocabulary& y = VocabOf(b);
    const uint64_t x_count = x.Count(a.position);
    const uint64_t y_count = y.Count(b.position);
    if (x_count != y_count) return x_count > y_count;
    const std::string_view x_text = x.Text(a.position);
    const std::string_view y_text = y.Text(b.position);
    if (x_text != y_text) return x_text < y_text;
    return a.slot < b.slot;  // one value in two slots of one id
  }
  const Vocabulary& VocabOf(const VocabRow& row) const {
    return slots_[row.slot].vocab;
  }

 private:
  const std::vector<Tally::Slot>& slots_;
};

const char* TypeName(int8_t type) {
  switch (type) {
    case tamsel::kDiscreteSlot:
      return "discrete";
    case tamsel::kContinuousSlot:
      return "continuous";
    case tamsel::kVectorSlot:
      return "vector";
    default:
      return "other";
  }
}

}  // namespace

uint64_t SuggestedBucketSize(uint64_t distinct) {
  if (distinct <= 1) return 1;
  // A value shares its bucket unless each of the other values falls
  // elsewhere: the share is 1 - (1 - 1/B)^(n - 1).
  const double others = static_cast<double>(distinct - 1);
  const double bound = std::log(0.99);
  const auto small_enough = [&](uint64_t buckets) {
    return others * std::log1p(-1.0 / static_cast<double>(buckets)) >= bound;
  };
  auto buckets =
      static_cast<uint64_t>(std::ceil(-1.0 / std::expm1(bound / others)));
  buckets = std::max<uint64_t>(buckets, 2);
  while (buckets > 2 && small_enough(buckets - 1)) --buckets;
  while (!small_enough(buckets)) ++buckets;
  return buckets;
}

namespace {

// The buckets a slot's distinct values fall into, and those that more than
// one of them falls into.
struct BucketsHeld {
  size_t used = 0;
  size_t shared = 0;
};

// With every value's bucket, sorted.
template <typename ForEachBucket>
BucketsHeld CountBySorting(size_t values, ForEachBucket for_each_bucket) {
  std::vector<uint32_t> buckets;  // bucket numbers fit in 32 bits
  buckets.reserve(values);
  for_each_bucket(
      [&](size_t bucket) { buckets.push_back(static_cast<uint32_t>(bucket)); });
  std::sort(buckets.begin(), buckets.end());
  BucketsHeld held;
  for (size_t begin = 0; begin < buckets.size();) {
    size_t end = begin + 1;
    while (end < buckets.size() && buckets[end] == buckets[begin]) ++end;
    ++held.used;
    held.shared += end - begin > 1 ? 1 : 0;
    begin = end;
  }
  return held;
}

// With every value's bucket: marked, when marks for `buckets` buckets take
// little room and time beside the `values` values; else sorted.
template <typename ForEachBucket>
BucketsHeld CountBuckets(size_t values, size_t buckets,
                         ForEachBucket for_each_bucket) {
  // Two bits a bucket, at most 64 bytes a value.
  if (buckets > 256 * values) return CountBySorting(values, for_each_bucket);
  BucketMarks marks;
  marks.Start(buckets);
  for_each_bucket([&](size_t bucket) { marks.Mark(bucket); });
  return {marks.Used(), marks.Shared()};
}

// Calls `work(part)` for each part in 0..parts-1, each on a thread of its
// own but the last, which runs on this one; rethrows what any of them threw.
template <typename Work>
void InParts(size_t parts, const Work& work) {
  std::vector<std::exception_ptr> failures(parts);
  const auto run = [&](size_t part) {
    try {
      work(part);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t part = 0; part + 1 < parts; ++part) {
    threads.emplace_back(run, part);
  }
  run(parts - 1);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure != nullptr) std::rethrow_exception(failure);
  }
}

// Calls `work(i)` for each i from 0 to sizes.size() - 1 on up to `threads`
// threads, the largest first, each to the next thread free.
template <typename Work>
void LargestFirst(const std::vector<size_t>& sizes, size_t threads,
                  const Work& work) {
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<size_t> next{0};
  InParts(std::clamp<size_t>(threads, 1, std::max<size_t>(order.size(), 1)),
          [&](size_t) {
            for (size_t at; (at = next.fetch_add(1)) < order.size();) {
              work(order[at]);
            }
          });
}

SlotStats Summarize(const Tally::Slot& slot) {
  SlotStats stats;
  if (!slot.discrete) {
    stats.buckets_used = slot.BucketsUsed();
    return stats;
  }
  stats.distinct_values = slot.seen.size();
  stats.suggested_bucket_size = SuggestedBucketSize(stats.distinct_values);
  const auto for_each_bucket = [&](auto visit) {
    slot.seen.ForEach([&](uint64_t hash) { visit(slot.BucketOf(hash)); });
  };
  // The counting marks the values' buckets once the values are many for the
  // buckets; with fewer, the summary finds the bucket of each value.
  const BucketsHeld held =
      !slot.value_buckets.empty()
          ? BucketsHeld{slot.value_buckets.Used(), slot.value_buckets.Shared()}
          : CountBuckets(stats.distinct_values, slot.buckets, for_each_bucket);
  stats.buckets_used = held.used;
  // A value collides unless it is alone in its bucket.
  stats.colliding_values = stats.distinct_values - (held.used - held.shared);
  return stats;
}

}  // namespace

std::vector<SlotStats> SummarizeSlots(const Tally& tally, int threads) {
  const std::vector<Tally::Slot>& slots = tally.Slots();
  std::vector<SlotStats> stats(slots.size());
  std::vector<size_t> sizes;
  for (const Tally::Slot& slot : slots) sizes.push_back(slot.seen.size());
  LargestFirst(sizes, static_cast<size_t>(std::max(threads, 1)),
               [&](size_t slot) { stats[slot] = Summarize(slots[slot]); });
  return stats;
}

namespace {

// The id with its sign bit flipped, which orders as the id does, unsigned.
uint64_t IdKey(const VocabRow& row) {
  return static_cast<uint64_t>(row.id) ^ (uint64_t{1} << 63);
}

// Rows of a part this small are sorted by comparison.
constexpr ptrdiff_t kFewRows = 256;

bool IdLess(const VocabRow& a, const VocabRow& b) { return a.id < b.id; }

// Moves each row from `begin` to `end` to the part of its digit, the `bits`
// bits at `shift` of its key (IdKey less `base`), in place and in cycles;
// returns how many rows each digit has.
std::vector<size_t> SplitByDigit(VocabRow* begin, VocabRow* end, uint64_t base,
                                 int shift, int bits) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const auto digit = [base, shift, mask](const VocabRow& row) {
    return static_cast<size_t>(((IdKey(row) - base) >> shift) & mask);
  };
  const size_t digits = size_t{1} << bits;
  std::vector<size_t> counts(digits, 0);
  for (const VocabRow* row = begin; row != end; ++row) ++counts[digit(*row)];
  std::vector<VocabRow*> next(digits);
  std::vector<VocabRow*> part_end(digits);
  VocabRow* start = begin;
  for (size_t d = 0; d < digits; ++d) {
    next[d] = start;
    start += counts[d];
    part_end[d] = start;
  }
  for (size_t d = 0; d < digits; ++d) {
    while (next[d] != part_end[d]) {
      VocabRow row = *next[d];
      for (size_t home = digit(row); home != d; home = digit(row)) {
        std::swap(row, *next[home]++);
      }
      *next[d]++ = row;
    }
  }
  return counts;
}

void SortById(VocabRow* begin, VocabRow* end, uint64_t base, int shift,
              int bits);

// Sorts the `count` rows from `part`, which share one digit whose lowest bit
// is at `shift`, by the bits below it, 8 at a time.
void SortBelowDigit(VocabRow* part, size_t count, uint64_t base, int shift) {
  if (shift == 0 || count <= 1) return;
  const int bits = std::min(shift, 8);
  SortById(part, part + count, base, shift - bits, bits);
}

// Sorts the rows from `begin` to `end`, whose keys agree above the digit of
// `bits` bits at `shift`, by id: a radix sort from the highest digit down,
// in place, which unlike a comparison sort does not branch on every
// comparison of ids.
void SortById(VocabRow* begin, VocabRow* end, uint64_t base, int shift,
              int bits) {
  if (end - begin <= kFewRows) {
    std::sort(begin, end, IdLess);
    return;
  }
  const std::vector<size_t> counts =
      SplitByDigit(begin, end, base, shift, bits);
  VocabRow* part = begin;
  for (const size_t count : counts) {
    SortBelowDigit(part, count, base, shift);
    part += count;
  }
}

// Sorts the rows of each id, from `begin` to `end` in id order, by the rest
// of the order (values sharing a bucket, in hash mode).
void SortEachId(VocabRow* const begin, VocabRow* const end,
                const RowOrder& order) {
  // What the rows compare, their values' counts and texts, lies all over
  // memory: that of the rows sharing their id some way ahead is fetched
  // first, so that the misses overlap.
  constexpr size_t kAhead = 64;
  const auto size = static_cast<size_t>(end - begin);
  const auto shares_id = [&](size_t at) {
    return (at != 0 && begin[at - 1].id == begin[at].id) ||
           (at + 1 != size && begin[at + 1].id == begin[at].id);
  };
  size_t fetched = 0;
  for (size_t first = 0; first != size;) {
    for (; fetched < std::min(size, first + kAhead); ++fetched) {
      if (shares_id(fetched)) {
        order.VocabOf(begin[fetched]).PrefetchValue(begin[fetched].position);
      }
    }
    size_t same_end = first + 1;
    while (same_end != size && begin[same_end].id == begin[first].id) {
      ++same_end;
    }
    if (same_end - first > 1) {
      std::sort(begin + first, begin + same_end, order);
    }
    first = same_end;
  }
}

// Sorts the rows from `begin` to `end` in the vocabulary's order on `parts`
// threads.
void SortRows(VocabRow* const begin, VocabRow* const end, const RowOrder& order,
              size_t parts) {
  const size_t size = static_cast<size_t>(end - begin);
  uint64_t lowest = UINT64_MAX;
  uint64_t highest = 0;
  for (const VocabRow* row = begin; row != end; ++row) {
    lowest = std::min(lowest, IdKey(*row));
    highest = std::max(highest, IdKey(*row));
  }
  if (size <= static_cast<size_t>(kFewRows) || lowest == highest) {
    std::sort(begin, end, IdLess);
    SortEachId(begin, end, order);
    return;
  }
  // The ids of a schema's slots mostly lie in a range far narrower than
  // their 64 bits: the first digit is the top of the range, as wide as 12
  // bits, so that one pass splits the rows into small parts. Those are
  // shared out among the threads, each about as many rows.
  const int width = 64 - __builtin_clzll(highest - lowest);
  const int bits = std::min(width, 12);
  const int shift = width - bits;
  const std::vector<size_t> counts =
      SplitByDigit(begin, end, lowest, shift, bits);
  std::vector<size_t> starts(counts.size() + 1, 0);
  for (size_t d = 0; d < counts.size(); ++d) {
    starts[d + 1] = starts[d] + counts[d];
  }
  std::vector<size_t> first_digit(parts + 1);
  for (size_t part = 0; part <= parts; ++part) {
    const size_t first_row = size * part / parts;
    first_digit[part] = static_cast<size_t>(
        std::lower_bound(starts.begin(), starts.end(), first_row) -
        starts.begin());
  }
  InParts(parts, [&](size_t part) {
    for (size_t d = first_digit[part]; d < first_digit[part + 1]; ++d) {
      VocabRow* const digit_begin = begin + starts[d];
      SortBelowDigit(digit_begin, counts[d], lowest, shift);
      SortEachId(digit_begin, digit_begin + counts[d], order);
    }
  });
}

// Sorts the rows of one slot, from `begin` to `end`, whose ids lie from
// `lowest` to `highest`. When the ids between are not many more than the
// rows, as in a slot whose values fill much of its buckets, the rows are
// placed by the count of the rows of each smaller id, in two passes; else
// they are sorted by digits.
void SortSlotRows(VocabRow* begin, VocabRow* end, int64_t lowest,
                  int64_t highest, const RowOrder& order) {
  const auto count = static_cast<size_t>(end - begin);
  const uint64_t span =
      static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
  if (count <= static_cast<size_t>(kFewRows) || span >= 4 * count) {
    SortRows(begin, end, order, 1);
    return;
  }
  const auto offset = [lowest](const VocabRow& row) {
    return static_cast<size_t>(static_cast<uint64_t>(row.id) -
                               static_cast<uint64_t>(lowest));
  };
  // A slot holds fewer than 2^32 values.
  std::vector<uint32_t> starts(static_cast<size_t>(span) + 2, 0);
  for (const VocabRow* row = begin; row != end; ++row)
    ++starts[offset(*row) + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  const std::unique_ptr<VocabRow[]> sorted(new VocabRow[count]);
  for (const VocabRow* row = begin; row != end; ++row) {
    sorted[starts[offset(*row)]++] = *row;
  }
  std::copy(sorted.get(), sorted.get() + count, begin);
  SortEachId(begin, end, order);
}

// The rows of the vocabulary, in one array whose items are not initialized:
// the threads that fill it take its pages.
struct Rows {
  std::unique_ptr<VocabRow[]> items;
  size_t size = 0;
  VocabRow* begin() const { return items.get(); }
  VocabRow* end() const { return items.get() + size; }
};

// Where the rows of each slot go among all: from `begin`, a place for each of
// its values.
struct SlotRows {
  size_t begin = 0;
  size_t kept = 0;  // the rows of the values seen often enough
};

// Lays the slots' rows out by the ranges of their ids when no two ranges
// meet (the schema's slot ids see to that, unless two slots share one), and
// returns true; else in schema order.
bool LayOutByIdRange(const std::vector<Tally::Slot>& slots,
                     std::vector<SlotRows>& slot_rows) {
  std::vector<size_t> by_range;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].vocab.size() != 0) by_range.push_back(i);
  }
  const auto vocab = [&](size_t slot) -> const Vocabulary& {
    return slots[slot].vocab;
  };
  std::sort(by_range.begin(), by_range.end(), [&](size_t a, size_t b) {
    return vocab(a).LowestId() < vocab(b).LowestId();
  });
  bool apart = true;
  for (size_t k = 1; k < by_range.size(); ++k) {
    apart &= vocab(by_range[k - 1]).HighestId() < vocab(by_range[k]).LowestId();
  }
  if (!apart) std::sort(by_range.begin(), by_range.end());
  size_t begin = 0;
  for (const size_t slot : by_range) {
    slot_rows[slot].begin = begin;
    begin += vocab(slot).size();
  }
  return apart;
}

// The rows of the values of `slots` seen at least `min_count` times, in the
// vocabulary's order, found and sorted on up to `threads` threads. When the
// slots' ids lie in ranges apart, each slot's rows are sorted alone, the
// slots on the threads at once; else all the rows are sorted together.
Rows SortedRows(const std::vector<Tally::Slot>& slots, uint64_t min_count,
                const RowOrder& order, size_t threads) {
  std::vector<size_t> sizes;
  for (const Tally::Slot& slot : slots) sizes.push_back(slot.vocab.size());
  std::vector<SlotRows> slot_rows(slots.size());
  const bool apart = LayOutByIdRange(slots, slot_rows);
  Rows rows;
  for (const size_t size : sizes) rows.size += size;
  rows.items.reset(new VocabRow[rows.size]);
  LargestFirst(sizes, threads, [&](size_t slot) {
    const Vocabulary& vocab = slots[slot].vocab;
    VocabRow* const begin = rows.begin() + slot_rows[slot].begin;
    VocabRow* end = begin;
    // Every value is seen once at least: the counts are read only when some
    // may be left out.
    const bool every_value = min_count <= 1;
    for (size_t at = 0; at < vocab.size(); ++at) {
      if (every_value || vocab.Count(at) >= min_count) {
        *end++ = {vocab.Id(at), static_cast<uint32_t>(slot),
                  static_cast<uint32_t>(at)};
      }
    }
    slot_rows[slot].kept = static_cast<size_t>(end - begin);
    if (apart) {
      SortSlotRows(begin, end, vocab.LowestId(), vocab.HighestId(), order);
    }
  });
  if (min_count > 1) {
    // The rows of each slot move down to follow those before, in order.
    std::vector<size_t> by_place(slots.size());
    std::iota(by_place.begin(), by_place.end(), size_t{0});
    std::sort(by_place.begin(), by_place.end(), [&](size_t a, size_t b) {
      return slot_rows[a].begin < slot_rows[b].begin;
    });
    VocabRow* kept_end = rows.begin();
    for (const size_t slot : by_place) {
      const VocabRow* const first = rows.begin() + slot_rows[slot].begin;
      kept_end = std::copy(first, first + slot_rows[slot].kept, kept_end);
    }
    rows.size = static_cast<size_t>(kept_end - rows.begin());
  }
  if (!apart) SortRows(rows.begin(), rows.end(), order, threads);
  return rows;
}

// What each row of a slot holds between its id and its bucket: the feature
// name and the slot id, with the tabs around them.
std::vector<std::string> SlotFields(const std::vector<Tally::Slot>& slots) {
  std::vector<std::string> fields;
  for (const Tally::Slot& slot : slots) {
    const std::string& name = slot.slot->GetName();
    std::string field(2 * name.size() + 24, '\0');
    char* out = field.data();
    *out++ = '\t';
    out = WriteEscaped(out, name);
    *out++ = '\t';
    out = WriteNumber(out, slot.slot->GetSlotID(), '\t');
    field.resize(static_cast<size_t>(out - field.data()));
    fields.push_back(std::move(field));
  }
  return fields;
}

// Appends the rows from `begin` to `end` to `text`.
void FormatRows(const std::vector<std::string>& slot_fields,
                const RowOrder& order, const VocabRow* begin,
                const VocabRow* end, std::string& text) {
  // In id order the values are all over memory: what the rows a few ahead
  // keep is fetched, and their texts once that is there, so that the misses
  // overlap.
  constexpr ptrdiff_t kAhead = 8;
  size_t used = text.size();
  for (const VocabRow* row = begin; row != end; ++row) {
    if (end - row > 2 * kAhead) {
      const VocabRow& ahead = row[2 * kAhead];
      order.VocabOf(ahead).PrefetchValue(ahead.position);
    }
    if (end - row > kAhead) {
      const VocabRow& ahead = row[kAhead];
      order.VocabOf(ahead).PrefetchText(ahead.position);
    }
    const std::string& fields = slot_fields[row->slot];
    const Vocabulary& vocab = order.VocabOf(*row);
    const std::string_view value = vocab.Text(row->position);
    // Three numbers of at most 20 digits, an escaped text, the separators;
    // the text grows by halves at least, not at each row.
    const size_t most = 3 * 21 + fields.size() + 2 * value.size() + 1;
    if (text.size() - used < most) {
      text.resize(std::max(used + most, text.size() + text.size() / 2));
    }
    char* out = &text[used];
    out = WriteNumber(out, row->id);
    std::memcpy(out, fields.data(), fields.size());
    out += fields.size();
    out = WriteNumber(out, vocab.Bucket(row->position), '\t');
    out = WriteEscaped(out, value);
    *out++ = '\t';
    out = WriteNumber(out, vocab.Count(row->position), '\n');
    used = static_cast<size_t>(out - text.data());
  }
  text.resize(used);
}

// Has `format(piece, text)` make each of `pieces` pieces of text on `parts`
// threads, and `write(text)` write them in order on this one as they come:
// the writing overlaps the formatting. Each thread formats into two buffers
// in turn, which stay in the cache and need no new pages. Rethrows what
// stopped either.
template <typename Format, typename Write>
void FormatInOrder(size_t pieces, size_t parts, const Format& format,
                   const Write& write) {
  if (pieces <= 1) {
    std::string text;
    for (size_t piece = 0; piece < pieces; ++piece) {
      format(piece, text);
      write(text);
    }
    return;
  }
  const size_t buffers = 2 * parts;
  std::vector<std::string> texts(buffers);
  // The piece each buffer holds once formatted, and the pieces written.
  std::vector<size_t> ready(buffers, SIZE_MAX);
  size_t written = 0;
  bool stopped = false;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable changed;
  const auto stop = [&](std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (failure == nullptr) failure = std::move(error);
      stopped = true;
    }
    changed.notify_all();
  };
  const auto format_from = [&](size_t first) {
    try {
      for (size_t piece = first; piece < pieces; piece += parts) {
        std::string& text = texts[piece % buffers];
        {
          // The buffer is free once the piece it held is written.
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock,
                       [&] { return stopped || piece < written + buffers; });
          if (stopped) return;
        }
        text.clear();
        format(piece, text);
        {
          std::lock_guard<std::mutex> lock(mutex);
          ready[piece % buffers] = piece;
        }
        changed.notify_all();
      }
    } catch (...) {
      stop(std::current_exception());
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t part = 0; part < parts; ++part) {
      threads.emplace_back(format_from, part);
    }
    for (size_t piece = 0; piece < pieces; ++piece) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(
            lock, [&] { return stopped || ready[piece % buffers] == piece; });
        if (stopped) break;
      }
      write(texts[piece % buffers]);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++written;
      }
      changed.notify_all();
    }
  } catch (...) {
    stop(std::current_exception());
  }
  for (std::thread& thread : threads) thread.join();
  if (failure != nullptr) std::rethrow_exception(failure);
}

}  // namespace

void WriteVocab(const Tally& tally, uint64_t min_count, OutputFile& out_file,
                int threads) {
  const std::vector<Tally::Slot>& slots = tally.Slots();
  // Threads are worth starting for many values only.
  constexpr size_t kRowsPerThread = 65536;
  size_t values = 0;
  for (const Tally::Slot& slot : slots) values += slot.vocab.size();
  const size_t parts = std::clamp<size_t>(
      values / kRowsPerThread, 1, static_cast<size_t>(std::max(threads, 1)));
  const RowOrder order(slots);
  const Rows rows = SortedRows(slots, min_count, order, parts);
  const std::vector<std::string> slot_fields = SlotFields(slots);
  out_file.Write("id\tfeature\tslot\tbucket\tvalue\tcount\n");
  constexpr size_t kRowsPerPiece = 8192;
  const size_t pieces = (rows.size + kRowsPerPiece - 1) / kRowsPerPiece;
  FormatInOrder(
      pieces, parts,
      [&](size_t piece, std::string& text) {
        const size_t begin = piece * kRowsPerPiece;
        const size_t end = std::min(rows.size, begin + kRowsPerPiece);
        FormatRows(slot_fields, order, rows.begin() + begin, rows.begin() + end,
                   text);
      },
      [&](const std::string& text) { out_file.Write(text); });
}

std::string StatsJson(const Tally& tally,
                      const std::vector<SlotStats>& slot_stats) {
  nlohmann::ordered_json report;
  report["records"] = tally.Records();
  nlohmann::ordered_json& slots = report["slots"] = nlohmann::json::array();
  for (size_t i = 0; i < tally.Slots().size(); ++i) {
    const Tally::Slot& slot = tally.Slots()[i];
    const SlotStats& stats = slot_stats[i];
    nlohmann::ordered_json entry;
    entry["name"] = slot.slot->GetName();
    entry["slot_id"] = slot.slot->GetSlotID();
    entry["type"] = slot.slot->GetType();
    entry["bucket_size"] = slot.slot->GetBucketSize();
    entry["records"] = slot.records;
    // Distinct values and collisions are counted for discrete slots only.
    const nlohmann::ordered_json none;
    entry["distinct_values"] =
        slot.discrete ? nlohmann::ordered_json(stats.distinct_values) : none;
    entry["buckets_used"] = stats.buckets_used;
    entry["colliding_values"] =
        slot.discrete ? nlohmann::ordered_json(stats.colliding_values) : none;
    entry["suggested_bucket_size"] =
        slot.discrete ? nlohmann::ordered_json(stats.suggested_bucket_size)
                      : none;
    entry["ignored_values"] = stats.ignored_values;
    slots.push_back(std::move(entry));
  }
  // A feature name that is not UTF-8 shows U+FFFD where its bad bytes are.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::vector<std::string> StatsTable(const Tally& tally,
                                    const std::vector<SlotStats>& slot_stats) {
  size_t name_width = 4;
  for (const Tally::Slot& slot : tally.Slots()) {
    name_width = std::max(name_width, slot.slot->GetName().size());
  }
  const auto row = [&](std::string_view name, const auto&... columns) {
    return fmt::format(
        "{:<{}} {:>7} {:>10} {:>11} {:>10} {:>10} {:>10} {:>10} {:>6} {:>11}",
        name, name_width, columns...);
  };
  std::vector<std::string> lines;
  lines.push_back(row("slot", "slot_id", "type", "bucket_size", "records",
                      "distinct", "used", "colliding", "share", "suggested"));
  for (size_t i = 0; i < tally.Slots().size(); ++i) {
    const Tally::Slot& slot = tally.Slots()[i];
    const SlotStats& stats = slot_stats[i];
    const tamsel::FeaSlot& schema_slot = *slot.slot;
    if (!slot.discrete) {
      lines.push_back(row(schema_slot.GetName(), schema_slot.GetSlotID(),
                          TypeName(schema_slot.GetType()),
                          schema_slot.GetBucketSize(), slot.records, "-",
                          stats.buckets_used, "-", "-", "-"));
      continue;
    }
    const double share = stats.distinct_values == 0
                             ? 0.0
                             : 100.0 *
                                   static_cast<double>(stats.colliding_values) /
                                   static_cast<double>(stats.distinct_values);
    lines.push_back(row(schema_slot.GetName(), schema_slot.GetSlotID(),
                        "discrete", schema_slot.GetBucketSize(), slot.records,
                        stats.distinct_values, stats.buckets_used,
                        stats.colliding_values, fmt::format("{:.1f}%", share),
                        stats.suggested_bucket_size));
  }
  lines.push_back(fmt::format("{} records converted", tally.Records()));
  return lines;
}

}  // namespace dududura_extract
