// The process's allocator and lock policies.
#pragma once

namespace ombrel::runtime {

// Makes blocks of 128 KiB and more come from (and go back to) the system
// directly. glibc's default raises that threshold each time such a block is
// freed, after which the buffers of the next large result come from the
// heap and stay resident once freed: the plugin's resident size would keep
// the peak of the largest result it ever served. An operator's
// MALLOC_MMAP_THRESHOLD_ setting is left as it is.
void ReturnLargeBlocksToTheSystem();

// Turns off Abseil's lock-order graph. Debian's Abseil is built with it on:
// every lock taken by gRPC then updates a process-wide graph of lock pairs
// under a global lock, work a release build does not want on each call.
// Locking itself is unchanged.
void SkipLockOrderChecks();

}  // namespace ombrel::runtime
