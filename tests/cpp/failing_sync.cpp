// Loaded into a run of dududura-extract (LD_PRELOAD) to make a write-back
// fail: every fdatasync fails with EIO, while fsync succeeds, as the
// kernel's does once it has reported a failed write-back.
#include <cerrno>

extern "C" int fdatasync(int) {
  errno = EIO;
  return -1;
}
