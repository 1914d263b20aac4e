// The tree-free reader of a node's proxy list: RapidJSON's event (SAX)
// reader walks the answer and fills one entry at a time, so a list of
// 10,000 hosts costs a few hundred bytes of parser state instead of a
// document tree many times the size of the body.
//
// It reads only answers it can read exactly as the jsoncpp reader of
// ParseProxyListTree would, and refuses everything else so that the
// caller falls back to that reader: any syntax RapidJSON's strict grammar
// rejects (comments, trailing text, raw control characters, leading zeros,
// lone surrogate escapes, a byte-order mark...), a repeated key that decides
// something (Return, ErrorNo or Lists at the top, a field of an entry), a
// number beyond the range of a double, and nesting deeper than 64 levels.
//
// An accepted body is read twice: the first pass judges the whole document
// (its syntax, the result, how many entries go out) without handing
// anything on, the second hands the entries to the sink, so nothing is
// handed on from a body that turns out to be refused or broken further on.
//
// Thread safety: no state between calls; the caller owns the outputs.
#ifndef DAVORUV_API_PROXY_LIST_READER_H_
#define DAVORUV_API_PROXY_LIST_READER_H_

#include <cstdint>

#include "api/node_api_parse.h"

// True when the body was read: *result, *returnTrue, *errorNo and the
// entries handed to sink are then exactly those of
// ParseProxyListTree. False when it refused the body; nothing was
// handed on and no output was written.
bool ProxyListReadFast(const char* body, int32_t groupId, const ProxyEntrySink& sink,
                       int* result, int* returnTrue, int* errorNo);

#endif  // DAVORUV_API_PROXY_LIST_READER_H_
