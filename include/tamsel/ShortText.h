// Comparing and copying texts of at most 16 bytes without a call: two
// loads or stores of a fixed width, which overlap when the text is shorter
// than both together. Short texts are most of the values of a column, and a
// call to memcmp or memcpy costs more than the bytes themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tamsel {

constexpr size_t kShortText = 16;

namespace short_text {

template <typename Word>
Word Load(const char* from) {
  Word word;
  std::memcpy(&word, from, sizeof word);
  return word;
}

template <typename Word>
bool SameAt(const char* a, const char* b, size_t size) {
  return Load<Word>(a) == Load<Word>(b) &&
         Load<Word>(a + size - sizeof(Word)) ==
             Load<Word>(b + size - sizeof(Word));
}

template <typename Word>
void CopyAt(char* to, const char* from, size_t size) {
  std::memcpy(to, from, sizeof(Word));
  std::memcpy(to + size - sizeof(Word), from + size - sizeof(Word),
              sizeof(Word));
}

}  // namespace short_text

// Whether the `size` bytes at `a` and at `b` are equal; `size` is at most
// kShortText.
inline bool SameShortText(const char* a, const char* b, size_t size) {
  if (size >= 8) return short_text::SameAt<uint64_t>(a, b, size);
  if (size >= 4) return short_text::SameAt<uint32_t>(a, b, size);
  if (size == 0) return true;
  // Bytes 0, size / 2 and size - 1 cover a text of 1 to 3 bytes.
  return a[0] == b[0] && a[size / 2] == b[size / 2] &&
         a[size - 1] == b[size - 1];
}

// Whether the first `size` bytes at `a` and at `b` are equal, `size` being
// at most kShortText, when both may be read for kShortText bytes: without a
// branch, as what it compares decides a branch of its caller's that no
// history predicts.
inline bool SameShortTextInRoom(const char* a, const char* b, size_t size) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "the first byte of a word must be its lowest");
  // The bytes of each half below `size`, by the size.
  static constexpr auto kLow = [] {
    std::array<uint64_t, kShortText + 1> masks{};
    for (size_t bytes = 1; bytes <= kShortText; ++bytes) {
      masks[bytes] =
          bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    }
    return masks;
  }();
  const uint64_t low =
      short_text::Load<uint64_t>(a) ^ short_text::Load<uint64_t>(b);
  const uint64_t high =
      short_text::Load<uint64_t>(a + 8) ^ short_text::Load<uint64_t>(b + 8);
  const uint64_t high_mask = kLow[size < 8 ? 0 : size - 8];
  return ((low & kLow[size]) | (high & high_mask)) == 0;
}

// Copies the `size` bytes at `from` to `to`; `size` is at most kShortText.
inline void CopyShortText(char* to, const char* from, size_t size) {
  if (size >= 8) {
    short_text::CopyAt<uint64_t>(to, from, size);
  } else if (size >= 4) {
    short_text::CopyAt<uint32_t>(to, from, size);
  } else if (size != 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// Copies the `size` bytes at `from` to `to`, without a call when they are
// few.
inline void CopyText(char* to, const char* from, size_t size) {
  if (size <= kShortText) {
    CopyShortText(to, from, size);
  } else {
    std::memcpy(to, from, size);
  }
}

}  // namespace tamsel
