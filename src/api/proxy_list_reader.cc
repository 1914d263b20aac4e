#include "api/proxy_list_reader.h"

#include <rapidjson/reader.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

// Deeper bodies go to jsoncpp, which has its own limit; node answers are
// three levels deep.
constexpr size_t kMaxDepth = 64;

// The top-level keys that decide something.
enum TopKey : unsigned { kReturn, kErrorNo, kLists, kTopOther };
const char* const kTopKeys[] = {"Return", "ErrorNo", "Lists"};

// The keys of an entry, in the order of the fields they fill.
enum EntryKey : unsigned {
  kNO, kNo, kProxyID, kHost, kBalance, kStartTime, kEndTime, kRequestCount, kUploadCount,
  kDownloadCount, kIpCount, kUserConnections, kUpstreamConnections, kCurrentTickCount,
  kEntryOther
};
const char* const kEntryKeys[] = {
    "NO", "No", "ProxyID", "Host", "Balance", "StartTime", "EndTime", "RequestCount",
    "UploadCount", "DownloadCount", "IpCount", "UserConnections", "UpstreamConnections",
    "CurrentTickCount"};

// The index of key (length bytes, NULs included) in keys, or count.
template <size_t N>
unsigned KeyIndex(const char* const (&keys)[N], const char* key, size_t length) {
  for (unsigned i = 0; i < N; ++i) {
    if (strlen(keys[i]) == length && memcmp(keys[i], key, length) == 0) return i;
  }
  return N;
}

// What an open object or array is to the reading.
enum class Role { kTop, kLists, kEntry, kOther };

// The event handler of one pass. Returning false stops RapidJSON's reader:
// for a refusal, or in the handing pass once the list has ended.
class ProxyListHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ProxyListHandler> {
 public:
  // entriesToHand: how many entries go to sink (the second pass; the first
  // hands none).
  ProxyListHandler(int32_t groupId, const ProxyEntrySink* sink, size_t entriesToHand)
      : groupId_(groupId), sink_(sink), entriesToHand_(entriesToHand) {}

  // Booleans and numbers: never a text, so only their position counts.
  bool Default() { return Value(); }
  // Numbers come as their text (kParseNumbersAsStringsFlag): jsoncpp
  // refuses a number beyond the largest double (1.8e308) where RapidJSON
  // would read it as infinity, so such a body is refused here too.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string number(text, length);
    if (std::isinf(strtod(number.c_str(), nullptr))) return Refuse();
    return Value();
  }
  bool Null() {
    if (Parent() == Role::kLists) EndEntry(false);  // an entry without fields
    return Value() && !Finished();
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (Parent() == Role::kTop) TakeTopText(text, length);
    if (Parent() == Role::kEntry) TakeEntryText(text, length);
    return Value();
  }
  bool StartObject() {
    Role role = Role::kOther;
    if (roles_.empty()) {
      role = Role::kTop;
      rootIsObject_ = true;
    } else if (Parent() == Role::kLists) {
      role = Role::kEntry;
      StartEntry();
    }
    return Open(role);
  }
  bool StartArray() {
    const bool lists = Parent() == Role::kTop && topKey_ == kLists;
    if (lists) listsIsArray_ = true;
    return Open(lists ? Role::kLists : Role::kOther);
  }
  bool Key(const char* key, rapidjson::SizeType length, bool) {
    if (Parent() == Role::kTop) {
      return Remember(KeyIndex(kTopKeys, key, length), kTopOther, &topKey_, &topSeen_);
    }
    if (Parent() == Role::kEntry) {
      return Remember(KeyIndex(kEntryKeys, key, length), kEntryOther, &entryKey_, &entrySeen_);
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    const Role role = Close();
    if (role == Role::kEntry) EndEntry(EntryComplete());
    return !Finished();
  }
  bool EndArray(rapidjson::SizeType) {
    Close();
    return true;
  }

  bool refused() const { return refused_; }
  bool rootIsObject() const { return rootIsObject_; }
  bool returnIsText() const { return returnIsText_; }
  bool returnTrue() const { return returnTrue_; }
  bool errorNoIsText() const { return errorNoIsText_; }
  int32_t errorNo() const { return errorNo_; }
  bool listsIsArray() const { return listsIsArray_; }
  // Entries that were complete before the list ended or ran out.
  size_t entriesComplete() const { return entriesComplete_; }
  // Whether an incomplete entry ended the list.
  bool listCut() const { return listCut_; }

 private:
  Role Parent() const { return roles_.empty() ? Role::kOther : roles_.back(); }

  // Every value ends the key it belongs to.
  bool Value() {
    topKey_ = kTopOther;
    entryKey_ = kEntryOther;
    return true;
  }
  bool Open(Role role) {
    if (roles_.size() >= kMaxDepth) return Refuse();
    Value();
    roles_.push_back(role);
    return true;
  }
  Role Close() {
    const Role role = roles_.back();
    roles_.pop_back();
    return role;
  }
  bool Refuse() {
    refused_ = true;
    return false;
  }
  // A key that decides something may come once per object: jsoncpp keeps
  // the last of repeated keys, this reader does not guess.
  // count: the number of keys that decide something (index == count for
  // any other key).
  template <typename Index>
  bool Remember(unsigned index, unsigned count, Index* current, uint32_t* seen) {
    *current = static_cast<Index>(index);
    if (index == count) return true;
    if ((*seen & (1u << index)) != 0) return Refuse();
    *seen |= 1u << index;
    return true;
  }

  void TakeTopText(const char* text, size_t length) {
    if (topKey_ == kReturn) {
      returnIsText_ = true;
      returnTrue_ = length == 4 && memcmp(text, "True", 4) == 0;
    } else if (topKey_ == kErrorNo) {
      errorNoIsText_ = true;
      errorNo_ = DecimalToInt32(text);
    }
  }

  void StartEntry() {
    entry_.Clear();
    entry_.groupId = groupId_;
    entrySeen_ = 0;
    entryTexts_ = 0;
  }
  // text is NUL-terminated (RapidJSON adds one); numbers are read from it
  // up to the first NUL, like the C string jsoncpp gives.
  void TakeEntryText(const char* text, size_t length) {
    if (entryKey_ == kEntryOther) return;
    entryTexts_ |= 1u << entryKey_;
    if (entriesToHand_ == 0) return;  // judging needs only which texts are there
    switch (entryKey_) {
      case kNO: noFromNO_ = DecimalToInt32(text); break;
      case kNo: noFromNo_ = DecimalToInt32(text); break;
      case kProxyID: entry_.proxyId = DecimalToInt32(text); break;
      case kHost: CopyBounded(entry_.host, sizeof(entry_.host), text, length); break;
      case kBalance: entry_.balance = DecimalToInt32(text); break;
      case kStartTime: CopyBounded(entry_.startTime, sizeof(entry_.startTime), text, length); break;
      case kEndTime: CopyBounded(entry_.endTime, sizeof(entry_.endTime), text, length); break;
      case kRequestCount: entry_.requestCount = DecimalToInt64(text); break;
      case kUploadCount: entry_.uploadCount = DecimalToInt64(text); break;
      case kDownloadCount: entry_.downloadCount = DecimalToInt64(text); break;
      case kIpCount: entry_.ipCount = DecimalToInt32(text); break;
      case kUserConnections: entry_.userConnections = DecimalToInt32(text); break;
      case kUpstreamConnections: entry_.upstreamConnections = DecimalToInt32(text); break;
      case kCurrentTickCount: entry_.currentTickCount = DecimalToInt64(text); break;
      case kEntryOther: break;
    }
  }
  bool HasText(EntryKey key) const { return (entryTexts_ & (1u << key)) != 0; }
  // NO/No (NO first), ProxyID, Host and Balance present as texts.
  bool EntryComplete() {
    if (HasText(kNO)) {
      entry_.no = noFromNO_;
    } else if (HasText(kNo)) {
      entry_.no = noFromNo_;
    } else {
      return false;
    }
    return HasText(kProxyID) && HasText(kHost) && HasText(kBalance);
  }
  void EndEntry(bool complete) {
    if (listCut_) return;  // the list has ended; later entries do not count
    if (!complete) {
      listCut_ = true;
      return;
    }
    ++entriesComplete_;
    if (entriesComplete_ <= entriesToHand_) (*sink_)(entry_);
  }
  // In the handing pass, nothing after the last entry to hand matters.
  bool Finished() const {
    return entriesToHand_ > 0 && (listCut_ || entriesComplete_ >= entriesToHand_);
  }

  const int32_t groupId_;
  const ProxyEntrySink* const sink_;
  const size_t entriesToHand_;

  std::vector<Role> roles_;
  TopKey topKey_ = kTopOther;
  uint32_t topSeen_ = 0;
  EntryKey entryKey_ = kEntryOther;
  uint32_t entrySeen_ = 0;
  uint32_t entryTexts_ = 0;
  int32_t noFromNO_ = 0;
  int32_t noFromNo_ = 0;
  ProxyEntry entry_;

  bool refused_ = false;
  bool rootIsObject_ = false;
  bool returnIsText_ = false;
  bool returnTrue_ = false;
  bool errorNoIsText_ = false;
  int32_t errorNo_ = 0;
  bool listsIsArray_ = false;
  size_t entriesComplete_ = 0;
  bool listCut_ = false;
};

// One pass over body; false when RapidJSON rejected the body or the handler
// refused it (stopping the handing pass early is not a failure). The pass
// reads a copy of the body in place (into *copy, which both passes share):
// RapidJSON then hands out each text where it stands instead of copying it
// once more, which saves about a quarter of the reading time for one
// answer's size of memory while the answer is read.
bool ReadPass(const char* body, size_t length, std::vector<char>* copy,
              ProxyListHandler* handler) {
  copy->assign(body, body + length + 1);  // with the closing NUL
  rapidjson::Reader reader;
  rapidjson::InsituStringStream stream(copy->data());
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(stream,
                                                                                        *handler);
  if (parsed) return true;
  return parsed.Code() == rapidjson::kParseErrorTermination && !handler->refused();
}

}  // namespace

bool ProxyListReadFast(const char* body, int32_t groupId, const ProxyEntrySink& sink,
                       int* result, int* returnTrue, int* errorNo) {
  if (body == nullptr) return false;
  const size_t length = strlen(body);
  std::vector<char> copy;
  ProxyListHandler judge(groupId, &sink, 0);
  if (!ReadPass(body, length, &copy, &judge)) return false;

  *returnTrue = 0;
  *result = 0;
  if (!judge.rootIsObject() || !judge.returnIsText()) return true;
  if (!judge.returnTrue()) {
    if (!judge.errorNoIsText()) return true;
    *errorNo = judge.errorNo();
    *result = 1;
    return true;
  }
  *returnTrue = 1;
  if (judge.listsIsArray() && judge.entriesComplete() > 0) {
    ProxyListHandler hand(groupId, &sink, judge.entriesComplete());
    ReadPass(body, length, &copy, &hand);  // the same bytes the first pass accepted
  }
  *result = judge.listCut() ? 0 : 1;
  return true;
}
