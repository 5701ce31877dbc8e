#include "base/heap.h"

#include <malloc.h>

namespace base {

void KeepFreedMemory() {
  // Fixed values also turn off glibc's moving thresholds, which a block
  // just over them (the view state's list of events) keeps pushing up and
  // down, handing the same pages back and forth.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace base
