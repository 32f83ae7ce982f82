// The schema reader on arbitrary file bytes: loading either succeeds or
// throws, never crashes, leaks or hangs; a loaded schema answers its reverse
// lookups; a failed load gets a diagnosis from the command-line tool.
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Diagnosis.h"
#include "tamsel/FeaHash.h"

namespace {

// The schema file: an in-memory file reached through its /proc path.
int SchemaFd() {
  static const int fd = memfd_create("schema", MFD_CLOEXEC);
  return fd;
}

std::string SchemaPath() {
  return "/proc/self/fd/" + std::to_string(SchemaFd());
}

void WriteSchema(const uint8_t* data, size_t size) {
  if (ftruncate(SchemaFd(), 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t count =
        pwrite(SchemaFd(), data + done, size - done, static_cast<off_t>(done));
    if (count <= 0) std::abort();
    done += static_cast<size_t>(count);
  }
}

// The hash-to-index dictionary numbers every bucket: a bucket size of two
// billion is a legitimate schema that needs gigabytes. Build it only for
// schemas with few buckets.
bool FewBuckets(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t total = 0;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // The third space-separated field, as the reader would convert it.
    size_t field = begin;
    for (int i = 0; i < 2 && field < end; ++i) {
      const size_t space = text.find(' ', field);
      field = space == std::string::npos || space >= end ? end : space + 1;
    }
    if (field < end) {
      const long long buckets = std::strtoll(text.c_str() + field, nullptr, 10);
      if (buckets > 0) total += buckets > (1 << 20) ? (1 << 20) : buckets;
    }
    begin = end + 1;
  }
  return total <= 256;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteSchema(data, size);
  const std::string path = SchemaPath();
  const bool reversible = FewBuckets(data, size);
  try {
    const tamsel::FeaHash schema(path, reversible);
    for (const tamsel::FeaSlot* slot : *schema.GetSlots()) {
      try {
        const int64_t hash = schema.ComposeFeaHash(slot->GetSlotID(), 0);
        schema.FeaHash2FeaName(hash);
        if (reversible) schema.FeaHash2FeaIndex(hash);
      } catch (...) {
        // Lookups may refuse a hash; they may not crash.
      }
    }
  } catch (...) {
    const std::string text = dududura_extract::CurrentExceptionText();
    dududura_extract::DescribeSchemaFailure(path, text);
  }
  return 0;
}
