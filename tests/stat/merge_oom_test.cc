// Out of memory in the merge: every allocation of a merge fails in turn
// (this program replaces the global operator new), and the entry is skipped
// instead of the exception ending the process; the node's stored entry
// stays usable and the next merge counts normally.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "config/config.h"
#include "stat/merge.h"
#include "store/registry.h"

namespace {

// Allocations left before the next one fails; -1: none fails.
thread_local int allocationsBeforeFailure = -1;

}  // namespace

void* operator new(size_t size) {
  if (allocationsBeforeFailure == 0) throw std::bad_alloc();
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

ProxyEntry Entry(int64_t tick, int64_t down) {
  ProxyEntry e;
  CopyField(e.host, "a-rather-long-host-name.example.com");
  CopyField(e.startTime, "2026-12-01 00:00:00");
  e.currentTickCount = tick;
  e.downloadCount = down;
  return e;
}

TEST(MergeOutOfMemoryTest, EachFailingAllocationSkipsTheEntryOnly) {
  SharedState shared("/nonexistent/davoruv.ini");
  DomainMap domains;
  auto domain = std::make_unique<DomainRecord>();
  domain->hostname = "a-rather-long-host-name.example.com";
  domain->groupId = 1;
  domain->stale = 0;
  DomainRecord* d = domain.get();
  domains[MakeDomainKey(d->hostname.c_str(), 1)] = std::move(domain);
  const MergeContext context{&domains, &shared, 1};

  int failures = 0;
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    NodeRecord node;
    node.id = 1;
    node.groupId = 1;
    NodeShares shares;
    // The first entry: allocation k of storing it fails, or none does.
    allocationsBeforeFailure = k;
    EXPECT_NO_THROW(MergeProxyEntry(&node, Entry(1000, 0), context, &shares));
    const bool failedFirst = allocationsBeforeFailure == 0;
    allocationsBeforeFailure = -1;
    if (failedFirst) ++failures;
    // The next entry counts from whatever was stored, and never throws.
    allocationsBeforeFailure = k;
    EXPECT_NO_THROW(MergeProxyEntry(&node, Entry(2000, 1048576), context, &shares));
    const bool failedSecond = allocationsBeforeFailure == 0;
    allocationsBeforeFailure = -1;
    if (failedSecond) ++failures;
    ASSERT_LE(shares.size(), 1u);
    if (!failedFirst && !failedSecond) {
      EXPECT_EQ(shares.size(), 1u);
    }
    while (shared.TakeSnapshot()) {
    }
    // A healthy merge afterwards works on the node as it was left.
    EXPECT_NO_THROW(MergeProxyEntry(&node, Entry(3000, 2 * 1048576), context, &shares));
    EXPECT_NE(node.FindDomainRealtime("a-rather-long-host-name.example.com"), nullptr);
    while (shared.TakeSnapshot()) {
    }
  }
  // The loop did reach allocations that failed (and one past all of them).
  EXPECT_GT(failures, 2);
}

}  // namespace
