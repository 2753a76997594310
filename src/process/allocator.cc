/*
 * Sets two independent process-wide library policies, one in glibc and one in Abseil.
 */
#include "process/allocator.h"

#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <cstdlib>

namespace ombrel::runtime {

void ReturnLargeBlocksToTheSystem() {
  // An empty value also counts as set.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void SkipLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace ombrel::runtime
