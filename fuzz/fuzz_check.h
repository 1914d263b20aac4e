// FuzzCheck: stops a fuzz target on a broken property, with a message that
// libFuzzer prints next to the input it saves. Single-threaded, like the
// targets.
#ifndef DAVORUV_FUZZ_FUZZ_CHECK_H_
#define DAVORUV_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

inline void FuzzCheck(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

#endif  // DAVORUV_FUZZ_FUZZ_CHECK_H_
