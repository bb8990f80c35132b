// Faults that tests make happen inside the threaded request processing: an allocation that fails at
// a chosen point, or a thread the system refuses to start. Unarmed, each check is one relaxed load.
#pragma once

#include <cstdint>

namespace pellora {

enum class FaultSite : uint8_t {
  kPoolItem,      // a task run on a pool worker, before it starts
  kOrdered,       // the ordered steps of one note, on the caller
  kWriter,        // writing one note's rows
  kManifestDigest,  // the manifest digest's own thread, before it starts
  kThreadStart,   // starting a thread (refused rather than thrown)
  kCount,
};

// From now on, the `pass`-th check at `site` (counting from 0) and every later one fails: with
// std::bad_alloc, or for kThreadStart with a refused start. For tests only; not for concurrent use
// with a running request.
void arm_fault(FaultSite site, uint64_t pass);
// Every site passes again.
void disarm_faults();

// Throws std::bad_alloc when `site` is armed and its turn has come.
void maybe_inject_fault(FaultSite site);
// True when `site` is armed and its turn has come.
bool fault_due(FaultSite site);

}  // namespace pellora
