#include "Report.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>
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

// Writes `number` and then `after` at `out`; returns the end.
template <typename Number>
char* WriteNumber(char* out, Number number, char after) {
  const fmt::format_int digits(number);
  std::memcpy(out, digits.data(), digits.size());
  out += digits.size();
  *out++ = after;
  return out;
}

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

// The buckets that the distinct values of a discrete slot fall into, and
// those that more than one falls into.
struct BucketsHeld {
  uint64_t used = 0;
  uint64_t shared = 0;
};
BucketsHeld CountValueBuckets(const Tally::Slot& slot) {
  BucketsHeld held;
  if (!slot.value_buckets.empty()) {
    held.used = slot.value_buckets.Used();
    held.shared = slot.value_buckets.Shared();
    return held;
  }
  // Too few values for the counting to mark their buckets: those are found
  // from their hashes and sorted.
  std::vector<size_t> buckets;
  buckets.reserve(slot.keys.size());
  slot.keys.ForEach(
      [&](uint64_t hash) { buckets.push_back(slot.BucketOf(hash)); });
  std::sort(buckets.begin(), buckets.end());
  for (size_t at = 0; at < buckets.size();) {
    size_t end = at + 1;
    while (end < buckets.size() && buckets[end] == buckets[at]) ++end;
    ++held.used;
    if (end - at > 1) ++held.shared;
    at = end;
  }
  return held;
}

// The figures of a slot's distinct values.
SlotStats Summarize(const Tally::Slot& slot) {
  SlotStats stats;
  if (!slot.discrete) {
    stats.buckets_used = slot.keys.size();
    return stats;
  }
  stats.distinct_values = slot.keys.size();
  stats.suggested_bucket_size = SuggestedBucketSize(stats.distinct_values);
  const BucketsHeld held = CountValueBuckets(slot);
  stats.buckets_used = held.used;
  // A value collides unless it is alone in its bucket.
  stats.colliding_values = stats.distinct_values - (held.used - held.shared);
  return stats;
}

// A row of the vocabulary: the value at `position` in the vocabulary of the
// slot at `slot`. Small, so that the rows of many values cost little memory
// and are cheap to sort.
struct VocabRow {
  int64_t id;
  uint32_t slot;  // in schema order
  uint32_t position;
};

// The order of the rows: by id, then count (most first), then value, then
// slot (one value in two slots of one id). Ids mostly differ, so that the
// values themselves are seldom looked at.
class RowOrder {
 public:
  explicit RowOrder(const std::vector<Tally::Slot>& slots) : slots_(slots) {}
  const Vocabulary& VocabOf(const VocabRow& row) const {
    return slots_[row.slot].vocab;
  }
  bool operator()(const VocabRow& a, const VocabRow& b) const {
    if (a.id != b.id) return a.id < b.id;
    const uint64_t a_count = VocabOf(a).Count(a.position);
    const uint64_t b_count = VocabOf(b).Count(b.position);
    if (a_count != b_count) return a_count > b_count;
    const std::string_view a_value = VocabOf(a).Text(a.position);
    const std::string_view b_value = VocabOf(b).Text(b.position);
    if (a_value != b_value) return a_value < b_value;
    return a.slot < b.slot;
  }

 private:
  const std::vector<Tally::Slot>& slots_;
};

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

// Sorts the rows of one slot, from `begin` to `end`, in place: the ids are
// grouped by their high bits into about half as many groups as there are
// rows; each row is swapped into the part of its group, the parts laid out
// by the count of the rows of each group; then the rows of each group, a
// few, are sorted by id, and those of each id by the rest of the order.
void SortSlotRows(VocabRow* begin, VocabRow* end, const RowOrder& order) {
  const auto size = static_cast<size_t>(end - begin);
  constexpr size_t kFewRows = 1024;
  if (size < kFewRows) {
    std::sort(begin, end, order);
    return;
  }
  const auto id_less = [](const VocabRow& a, const VocabRow& b) {
    return a.id < b.id;
  };
  const auto [lowest, highest] = std::minmax_element(begin, end, id_less);
  const uint64_t first = static_cast<uint64_t>(lowest->id);
  const uint64_t span = static_cast<uint64_t>(highest->id) - first;
  const auto bits = [](uint64_t n) { return 64 - __builtin_clzll(n | 1); };
  const int shift = std::max(0, bits(span) - bits(size) + 1);
  const auto group = [first, shift](const VocabRow& row) {
    return static_cast<size_t>((static_cast<uint64_t>(row.id) - first) >>
                               shift);
  };
  // Where each group's part starts, and where its next row goes. A slot
  // holds fewer than 2^32 values.
  const size_t groups = static_cast<size_t>(span >> shift) + 1;
  std::vector<uint32_t> starts(groups + 1, 0);
  for (const VocabRow* row = begin; row != end; ++row) {
    ++starts[group(*row) + 1];
  }
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  for (size_t g = 0; g < groups; ++g) {
    while (next[g] < starts[g + 1]) {
      VocabRow& row = begin[next[g]];
      const size_t row_group = group(row);
      if (row_group == g) {
        ++next[g];
      } else {
        std::swap(row, begin[next[row_group]++]);
      }
    }
  }
  for (size_t g = 0; g < groups; ++g) {
    if (starts[g + 1] - starts[g] > 1) {
      std::sort(begin + starts[g], begin + starts[g + 1], id_less);
    }
  }
  SortEachId(begin, end, order);
}

// Calls `work(i)` for each i below `count`, on up to `threads` threads, this
// one among them, each taking the next i once it is done with one; rethrows
// what any call threw.
template <typename Work>
void OnThreads(size_t count, int threads, const Work& work) {
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (failure == nullptr) failure = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> started;
  try {
    for (int thread = 1; thread < threads && size_t(thread) < count; ++thread) {
      started.emplace_back(run);
    }
  } catch (const std::system_error&) {
    // Fewer threads do the same work.
  }
  run();
  for (std::thread& thread : started) thread.join();
  if (failure != nullptr) std::rethrow_exception(failure);
}

// What each row of a slot holds between its id and its bucket: the feature
// name and the slot id, with the tabs around them; by slot in schema order.
std::vector<std::string> SlotFields(const std::vector<Tally::Slot>& slots) {
  std::vector<std::string> slot_fields;
  for (const Tally::Slot& slot : slots) {
    const std::string& name = slot.slot->GetName();
    std::string fields(2 * name.size() + 24, '\0');
    char* out = fields.data();
    *out++ = '\t';
    out = WriteEscaped(out, name);
    *out++ = '\t';
    out = WriteNumber(out, slot.slot->GetSlotID(), '\t');
    fields.resize(static_cast<size_t>(out - fields.data()));
    slot_fields.push_back(std::move(fields));
  }
  return slot_fields;
}

// The rows of the vocabulary in the order they are written, in one array
// whose items are left uninitialized: the threads that make them take its
// pages.
struct Rows {
  std::unique_ptr<VocabRow[]> items;
  size_t size = 0;
  VocabRow* begin() const { return items.get(); }
  VocabRow* end() const { return items.get() + size; }
};

// The rows of the values of `slots` seen at least `min_count` times, made and
// sorted on up to `threads` threads. When the slots' ids lie in ranges apart,
// as the schema's slot ids see to unless two slots share one, the rows of
// each slot are laid out by its range and sorted alone, the slots on the
// threads at once, the largest first; else all the rows are sorted together.
Rows SortedRows(const std::vector<Tally::Slot>& slots, uint64_t min_count,
                const RowOrder& order, int threads) {
  std::vector<size_t> by_range;
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot].vocab.size() != 0) by_range.push_back(slot);
  }
  const auto vocab = [&](size_t slot) -> const Vocabulary& {
    return slots[slot].vocab;
  };
  std::sort(by_range.begin(), by_range.end(), [&](size_t a, size_t b) {
    return vocab(a).LowestId() < vocab(b).LowestId();
  });
  bool apart = true;
  for (size_t at = 1; at < by_range.size(); ++at) {
    apart &=
        vocab(by_range[at - 1]).HighestId() < vocab(by_range[at]).LowestId();
  }
  if (!apart) std::sort(by_range.begin(), by_range.end());
  // Where the rows of each slot go: from `begins[slot]`, a place for each
  // of its values; `kept[slot]` of them are kept.
  std::vector<size_t> begins(slots.size(), 0);
  std::vector<size_t> kept(slots.size(), 0);
  Rows rows;
  for (const size_t slot : by_range) {
    begins[slot] = rows.size;
    rows.size += vocab(slot).size();
  }
  rows.items.reset(new VocabRow[rows.size]);
  std::vector<size_t> by_size = by_range;
  std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) {
    return vocab(a).size() > vocab(b).size();
  });
  OnThreads(by_size.size(), threads, [&](size_t at) {
    const auto slot = static_cast<uint32_t>(by_size[at]);
    const Vocabulary& values = vocab(slot);
    VocabRow* const begin = rows.begin() + begins[slot];
    VocabRow* end = begin;
    for (size_t position = 0; position < values.size(); ++position) {
      if (values.Count(position) >= min_count) {
        *end++ = {values.Id(position), slot, static_cast<uint32_t>(position)};
      }
    }
    kept[slot] = static_cast<size_t>(end - begin);
    if (apart) SortSlotRows(begin, end, order);
  });
  if (min_count > 1) {
    // The rows kept of each slot move down to follow those before.
    VocabRow* kept_end = rows.begin();
    for (const size_t slot : by_range) {
      const VocabRow* const first = rows.begin() + begins[slot];
      kept_end = std::copy(first, first + kept[slot], kept_end);
    }
    rows.size = static_cast<size_t>(kept_end - rows.begin());
  }
  if (!apart) std::sort(rows.begin(), rows.end(), order);
  return rows;
}

// Formats the rows from `begin` to `end` at the start of `text`, which grows
// when they may not fit and never shrinks, so that a text used again needs
// no new pages; returns the bytes written.
size_t FormatRows(const VocabRow* begin, const VocabRow* end,
                  const RowOrder& order,
                  const std::vector<std::string>& slot_fields,
                  std::string* text) {
  // In id order the values lie all over memory: what the rows a few ahead
  // keep is fetched, and their texts once that is there, so that the misses
  // overlap.
  constexpr ptrdiff_t kAhead = 8;
  size_t used = 0;
  for (const VocabRow* row = begin; row != end; ++row) {
    if (end - row > 2 * kAhead) {
      const VocabRow& ahead = row[2 * kAhead];
      order.VocabOf(ahead).PrefetchValue(ahead.position);
    }
    if (end - row > kAhead) {
      const VocabRow& ahead = row[kAhead];
      order.VocabOf(ahead).PrefetchText(ahead.position);
    }
    const Vocabulary& vocab = order.VocabOf(*row);
    const std::string_view value = vocab.Text(row->position);
    const std::string& fields = slot_fields[row->slot];
    // Three numbers of at most 20 digits, an escaped text, separators.
    const size_t most = 3 * 21 + fields.size() + 2 * value.size() + 1;
    if (text->size() < used + most) {
      text->resize(std::max(used + most, text->size() + text->size() / 2));
    }
    char* out = &(*text)[used];
    const fmt::format_int id(row->id);
    std::memcpy(out, id.data(), id.size());
    out += id.size();
    std::memcpy(out, fields.data(), fields.size());
    out += fields.size();
    out = WriteNumber(out, vocab.Bucket(row->position), '\t');
    out = WriteEscaped(out, value);
    *out++ = '\t';
    out = WriteNumber(out, vocab.Count(row->position), '\n');
    used = static_cast<size_t>(out - text->data());
  }
  return used;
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

std::vector<SlotStats> SummarizeSlots(const Tally& tally, int threads) {
  const std::vector<Tally::Slot>& slots = tally.Slots();
  std::vector<SlotStats> stats(slots.size());
  OnThreads(slots.size(), threads,
            [&](size_t slot) { stats[slot] = Summarize(slots[slot]); });
  return stats;
}

void WriteVocab(const Tally& tally, uint64_t min_count, OutputFile& out_file,
                int threads) {
  const RowOrder order(tally.Slots());
  const Rows rows = SortedRows(tally.Slots(), min_count, order, threads);
  const std::vector<std::string> slot_fields = SlotFields(tally.Slots());
  out_file.Write("id\tfeature\tslot\tbucket\tvalue\tcount\n");
  constexpr size_t kRowsPerPiece = 8192;
  const size_t pieces = (rows.size + kRowsPerPiece - 1) / kRowsPerPiece;
  FormatInOrder(
      pieces, static_cast<size_t>(std::max(threads, 1)),
      [&](size_t piece, std::string& text) {
        const size_t begin = piece * kRowsPerPiece;
        const size_t end = std::min(rows.size, begin + kRowsPerPiece);
        text.resize(FormatRows(rows.begin() + begin, rows.begin() + end, order,
                               slot_fields, &text));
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
