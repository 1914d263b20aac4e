// Parsers of the three answers of a node's management interface
// (/zelmar/webcache.zel): login, realtime list and proxy list. Each takes the
// whole answer as a C string and moves its values into the records.
//
// Rules common to all three: only values that are JSON strings count (a
// number, boolean, null or missing key is absent; numbers are converted from
// the text); "Return" must be exactly "True"; an answer whose top level is
// not an object, that does not parse, nests too deeply or lacks "Return"
// gives 0. When "Return" is anything else the answer's "ErrorNo" goes to
// *errorNo and the result is 1 (0 without "ErrorNo"). Texts longer than their
// field are cut to fit. No answer longer than maxTreeBytes (up to its first
// NUL byte) is read into a document tree: such an answer gives 0.
//
// Thread safety: the parsers keep no state; the records belong to the caller.
#ifndef DAVORUV_API_NODE_API_PARSE_H_
#define DAVORUV_API_NODE_API_PARSE_H_

#include <cstdint>
#include <functional>

#include "config/config.h"
#include "config/settings.h"
#include "store/records.h"

// Receives each complete proxy-list entry, in list order.
using ProxyEntrySink = std::function<void(ProxyEntry&)>;

// Result 1: parsed (see *returnTrue); 0: unparsable or a required field
// missing. Fills SessionID, LastLoginTime, Version and (when present)
// VersionExt into node; fields stored before a missing one stay stored.
int ParseLoginReply(const char* body, NodeRecord* node, int* returnTrue,
                      int* errorNo, size_t maxTreeBytes = kDefaultTreeAnswerLimitBytes);

// Result 1 whenever "Return" could be judged; every field is optional and an
// absent one leaves realtime unchanged, except currentTickCount (0).
int ParseRealtimeReply(const char* body, RealtimeEntry* realtime,
                         int* returnTrue, int* errorNo,
                         size_t maxTreeBytes = kDefaultTreeAnswerLimitBytes);

// Hands every object entry of "Lists" to sink (with groupId set) in list
// order, once the whole answer has parsed; entries that are neither objects
// nor null are skipped. An entry without NO/No, ProxyID, Host or Balance (a
// null entry included) ends the parse with 0 after the earlier entries were
// handed on. Reads the body without a document tree (ProxyListReadFast) and
// falls back to ParseProxyListTree for a body that reader refuses,
// unless it is longer than maxTreeBytes: then the result is 0 and
// *tooLargeForTree (when given) is set.
int ParseProxyListReply(const char* body, int32_t groupId,
                          const ProxyEntrySink& sink, int* returnTrue,
                          int* errorNo, size_t maxTreeBytes = kDefaultTreeAnswerLimitBytes,
                          bool* tooLargeForTree = nullptr);

// The same reading through a jsoncpp document tree of the whole answer,
// whatever its size: the fallback of ParseProxyListReply, and the
// reference the tree-free reader is compared with.
int ParseProxyListTree(const char* body, int32_t groupId,
                              const ProxyEntrySink& sink, int* returnTrue,
                              int* errorNo);

#endif  // DAVORUV_API_NODE_API_PARSE_H_
