/*
 * Holds the state the statistics jobs share: MySQL connection set-up, the node connection behind
 * nodeMysqlLock, the named database lock whose holding sets the active term, the per-job watchdog
 * ticks, and the queue of waiting snapshot rows. ConnectMysql opens or pings a MysqlConnection for
 * both the node and the lock connection. The snapshot queue pairs a deque of items in arrival
 * order with an open-addressed table of item numbers and a counted pool of host names, and Put and
 * Take keep the three consistent under snapshotLock. NodeConnectionRowSink sends each write to a
 * MysqlRowSink built over the node connection while that connection's lock is held.
 */
#include "store/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "config/config.h"
#include "log/logger.h"
#include "store/db_lock.h"

namespace {

// Fixed limit on the connect handshake only; the read and write limits come from ConnectOptions.
constexpr unsigned int kConnectTimeoutSeconds = 5;
// The holder speaks on its lock connection every few seconds; this much
// silence means it is gone, and the server frees the lock for a standby.
constexpr unsigned int kLockIdleSeconds = 20;

// Automatic reconnect as asked (mysql_ping then reopens a dropped
// connection), and time limits so that an unreachable or stuck server costs
// a job a bounded wait instead of hanging it.
void SetConnectionOptions(MYSQL* handle, const ConnectOptions& options) {
  my_bool reconnect = options.reconnect ? 1 : 0;
  unsigned int connectTimeout = kConnectTimeoutSeconds;
  unsigned int readWriteTimeout = options.readWriteTimeoutS;
  mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
}

}  // namespace

Status ConnectMysql(const Settings& settings, const ConnectOptions& options,
                    std::unique_ptr<MysqlConnection>* slot) {
  // The object is made once and then reused, so later calls either ping it or reconnect it in
  // place.
  if (!*slot) *slot = std::make_unique<MysqlConnection>();
  MysqlConnection* conn = slot->get();
  // A live connection that answers a ping is kept, and the success line is printed again; one that
  // does not answer is closed and reconnected below.
  if (conn->connected) {
    if (MysqlPing(conn)) {
      printf("%s", options.successLine);
      return Status::Ok();
    }
    conn->Close();
  }
  // Every attempt starts from a fresh handle: a handle whose connect failed
  // (or whose init failed earlier) is never reused.
  if (conn->handle == nullptr) {
    conn->handle = mysql_init(nullptr);
    if (conn->handle == nullptr) {
      printf("mysql_init return failed.\r\n");
      return Status::Internal("mysql_init failed");
    }
    SetConnectionOptions(conn->handle, options);
  }
  if (mysql_real_connect(conn->handle, settings.mysqlHost, settings.mysqlUser, settings.mysqlPasswd,
                         settings.mysqlDb, static_cast<unsigned int>(settings.mysqlPort), nullptr,
                         options.clientFlags) != nullptr) {
    // Some client versions clear the reconnect option on connect.
    my_bool reconnect = options.reconnect ? 1 : 0;
    mysql_options(conn->handle, MYSQL_OPT_RECONNECT, &reconnect);
    conn->connected = true;
    printf("%s", options.successLine);
    return Status::Ok();
  }
  // Built before Close because mysql_error reads the handle that Close gives up.
  const Status failed =
      Status::Database(std::string("cannot connect to ") + settings.mysqlHost + ":" +
                       std::to_string(settings.mysqlPort) + ": " + mysql_error(conn->handle));
  conn->Close();
  if (options.quiet) return failed;
  printf("mysql_real_connect return failed.\r\n");
  g_log.Writef("warning: cann't connect to mysql server on %s:%d", settings.mysqlHost,
               settings.mysqlPort);
  return failed;
}

SharedState::SharedState(const Settings& settings) : settings(settings) {
  // The client library's global set-up is not thread-safe; the registry is
  // created before any thread that opens a connection.
  mysql_library_init(0, nullptr, nullptr);
}

SharedState::SharedState(const std::string& iniPath) : SharedState(LoadSettings(iniPath)) {}

Status SharedState::ConnectNodeMysql() {
  platform::MutexLock guard(&nodeMysqlLock);
  // Aggregate init sets only clientFlags 0 and the success line, so this connection keeps the
  // defaults: reconnect on ping, not quiet, 30 s read and write limit.
  return ConnectMysql(settings, ConnectOptions{0, "mysql node connect ok.\r\n"}, &nodeMysql);
}

void SharedState::CloseNodeMysql() {
  platform::MutexLock guard(&nodeMysqlLock);
  nodeMysql.reset();
}

void SharedState::KeepDbLock() {
  platform::MutexLock guard(&dbLockLock);
  if (!lockKept) {
    // From now on only a taken lock makes this instance write.
    lockKept = true;
    // With the term at 0, jobs stand by until TryDbLock begins a term.
    activeTerm.store(0, std::memory_order_release);
  }
  // A held lock is checked with the server; otherwise one take is tried, and only when the lock
  // connection opens.
  if (lockHeld) {
    StillHoldsDbLock();
  } else if (OpenLockConnection()) {
    TryDbLock();
  }
}

bool SharedState::ConfirmActive(uint64_t term) {
  platform::MutexLock guard(&dbLockLock);
  // After keeping starts, the cheap checks run first, so the server round trip happens only when
  // they pass, all under dbLockLock.
  if (!lockKept) return ActiveTerm() == term;
  return lockHeld && ActiveTerm() == term && StillHoldsDbLock();
}

// Any read failure counts as a loss, the same as another holder: the term ends, and the closed
// connection is reopened by a later KeepDbLock, which then tries to take the lock again.
bool SharedState::StillHoldsDbLock() {
  DbLockHolder holder;
  const Status status = ReadDbLockHolder(lockMysql.get(), DbLockName(settings.mysqlDb), &holder);
  if (status.ok() && holder.HeldHere()) return true;
  activeTerm.store(0, std::memory_order_release);
  lockHeld = false;
  lockMysql->Close();
  g_log.Writef("warning: database lock %s lost (%s); standing by.", DbLockName(settings.mysqlDb).c_str(),
               status.ok() ? "another connection holds it" : status.message().c_str());
  // Set so that TryDbLock does not add its standby notice right after this warning.
  standbyLogged = true;
  return false;
}

bool SharedState::OpenLockConnection() {
  if (lockMysql && lockMysql->connected) return true;
  ConnectOptions options{0, "mysql lock connect ok.\r\n"};
  options.quiet = true;
  // A silent reconnect would lose the lock unseen; a lost connection must
  // show as a failed statement instead.
  options.reconnect = false;
  if (!ConnectMysql(settings, options, &lockMysql).ok()) return false;
  // The idle limit belongs to the connection; if it cannot be set, the connection is closed so the
  // next open sets it again.
  if (LimitDbLockIdle(lockMysql.get(), kLockIdleSeconds).ok()) return true;
  lockMysql->Close();
  return false;
}

void SharedState::TryDbLock() {
  const std::string name = DbLockName(settings.mysqlDb);
  bool taken = false;
  if (!TryTakeDbLock(lockMysql.get(), name, &taken).ok()) {
    lockMysql->Close();  // connected afresh at the next try
    return;
  }
  if (!taken) {
    // Logged once per switch to standby, although TryDbLock runs on every KeepDbLock while another
    // instance holds the lock.
    if (!standbyLogged) {
      g_log.Writef("notice: database lock %s is held by another instance; standing by.",
                   name.c_str());
      standbyLogged = true;
    }
    return;
  }
  lockHeld = true;
  standbyLogged = false;
  // Terms count 1, 2, 3 across takes, so a lock lost and taken again never reuses a number, and
  // readings of an old term fail ConfirmActive.
  activeTerm.store(++termsBegun, std::memory_order_release);
  g_log.Writef("notice: database lock %s taken; this instance writes the statistics.",
               name.c_str());
}

void SharedState::ReleaseDbLock() {
  platform::MutexLock guard(&dbLockLock);
  // The global-scope call reaches the free function, not this member; its result is ignored
  // because the connection is dropped next.
  if (lockHeld) (void)::ReleaseDbLock(lockMysql.get(), DbLockName(settings.mysqlDb));
  lockHeld = false;
  activeTerm.store(0, std::memory_order_release);
  lockMysql.reset();
}

bool CycleStalled(uint32_t cycleSince, uint32_t lastProgress, uint32_t now, uint64_t limitMs) {
  if (cycleSince == 0) return false;
  uint32_t latest = cycleSince;
  // Progress at or after the cycle's start, across the wrap.
  if (lastProgress != 0 && static_cast<int32_t>(lastProgress - cycleSince) > 0) {
    latest = lastProgress;
  }
  // Unsigned subtraction gives elapsed ticks even across the wrap: cycleSince 1000, no later
  // progress, now 6001 and limitMs 5000 give 5001, which is stalled.
  return static_cast<uint64_t>(now - latest) > limitMs;
}

bool SharedState::Stalled(JobIndex job, uint32_t now, uint64_t limitMs) const {
  return CycleStalled(cycleSince[job].load(std::memory_order_relaxed),
                      progressSince[job].load(std::memory_order_relaxed), now, limitMs);
}

uint32_t SnapshotHostNames::Find(std::string_view host) const {
  auto it = index_.find(host);
  return it == index_.end() ? kNone : it->second;
}

uint32_t SnapshotHostNames::Hold(std::string_view host) {
  // A name another item already holds only gains a count; Keep returns a new name with count 0,
  // ready for the increment below.
  uint32_t id = Find(host);
  if (id == kNone) id = Keep(host);
  ++names_[id].items;
  return id;
}

uint32_t SnapshotHostNames::Keep(std::string_view host) {
  // A freed number is reused before names_ grows, so names_ only shrinks in clear.
  const bool reuse = !unused_.empty();
  const uint32_t id = reuse ? unused_.back() : static_cast<uint32_t>(names_.size());
  if (reuse) {
    names_[id].text.assign(host.data(), host.size());
  } else {
    names_.push_back(Held{std::string(host), 0});
  }
  // The index key is a view of names_[id].text, so the text must be in place before emplace.
  try {
    index_.emplace(names_[id].text, id);
  } catch (...) {
    if (!reuse) names_.pop_back();  // a reused number simply stays unused
    throw;
  }
  // Popped only once the index holds the name, so a failure leaves the number free.
  if (reuse) unused_.pop_back();
  return id;
}

void SnapshotHostNames::Release(uint32_t id) {
  // Requires a held id; the index entry goes before the text is freed, because its key views that
  // text.
  Held& held = names_[id];
  if (--held.items > 0) return;
  index_.erase(held.text);
  // Swapping with an empty string frees the memory, which clear would keep.
  std::string().swap(held.text);
  unused_.push_back(id);
}

void SnapshotHostNames::clear() {
  // Swaps with empty containers rather than calling clear, so the deque blocks, vector capacity
  // and hash buckets are all freed.
  std::deque<Held>().swap(names_);
  std::vector<uint32_t>().swap(unused_);
  std::unordered_map<std::string_view, uint32_t>().swap(index_);
}

size_t SnapshotQueue::Hash(int32_t nodeId, uint32_t hostId) {
  // nodeId goes in the high 32 bits and hostId in the low ones; after the multiply and shift,
  // callers mask the result to the table size, a power of two.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(nodeId)) << 32) | hostId;
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 17);
}

void SnapshotQueue::Fill(const ProxyEntry& item, const SnapshotTimes& times,
                         Waiting* waiting) {
  // Every field except hostId: Put sets it for a new item, and a replaced item keeps its own,
  // which names the same host.
  waiting->nodeId = item.nodeId;
  waiting->groupId = item.groupId;
  waiting->no = item.no;
  waiting->proxyId = item.proxyId;
  waiting->balance = item.balance;
  waiting->ipCount = item.ipCount;
  waiting->userConnections = item.userConnections;
  waiting->upstreamConnections = item.upstreamConnections;
  waiting->startTime = times.startTime;
  waiting->endTime = times.endTime;
  waiting->requestCount = item.requestCount;
  waiting->uploadCount = item.uploadCount;
  waiting->downloadCount = item.downloadCount;
  waiting->bandwidthDown = item.bandwidthDown;
  waiting->bandwidthUp = item.bandwidthUp;
}

size_t SnapshotQueue::PositionOf(uint32_t slot) const {
  // Numbers are (taken_ + position) mod 2^31, so subtracting taken_ gives the position; with
  // taken_ 2^31-1, number 2 is position 3. Each Take lowers positions by one and raises taken_ by
  // one, so stored numbers never change.
  return ((slot & ~kUsed) - taken_) & ~kUsed;
}

size_t SnapshotQueue::Find(int32_t nodeId, uint32_t hostId) const {
  // Requires a non-empty table; the probe always ends because Put keeps at least one slot in four
  // free.
  const size_t mask = slots_.size() - 1;
  for (size_t i = Hash(nodeId, hostId) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    // A used slot always carries kUsed, so it can never equal kFree.
    if (slot == kFree) return i;
    const Waiting& w = order_[PositionOf(slot)];
    if (w.nodeId == nodeId && w.hostId == hostId) return i;
  }
}

void SnapshotQueue::Grow() {
  // Sizes go 64, 128, 256 and so on, so the mask stays valid.
  std::vector<uint32_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, kFree);
  slots_.swap(bigger);
  for (size_t p = 0; p < order_.size(); ++p) {
    const Waiting& w = order_[p];
    // Numbers are rebuilt from taken_ and each position, the same values the old slots held.
    slots_[Find(w.nodeId, w.hostId)] =
        kUsed | ((taken_ + static_cast<uint32_t>(p)) & ~kUsed);
  }
}

bool SnapshotQueue::Put(const ProxyEntry& item, const SnapshotTimes& times, size_t limit) {
  const std::string_view host(item.host, strnlen(item.host, sizeof(item.host)));
  const uint32_t known = hosts_.Find(host);
  // A pair already waiting is replaced in place, even when limit pairs are waiting, and it keeps
  // its place in arrival order.
  if (known != SnapshotHostNames::kNone) {
    const uint32_t slot = slots_[Find(item.nodeId, known)];
    if (slot != kFree) {
      Fill(item, times, &order_[PositionOf(slot)]);
      return true;
    }
  }
  if (order_.size() >= limit) return false;
  // At most three slots in four used, so that a probe run stays short.
  if ((order_.size() + 1) * 4 > slots_.size() * 3) Grow();
  // Held before Find because the pair's key is the host's number; an unknown host gets a fresh or
  // reused number.
  const uint32_t hostId = hosts_.Hold(host);
  const size_t at = Find(item.nodeId, hostId);
  try {
    // If the deque cannot grow, the hold is undone and no slot has been written yet, so the queue
    // is as it was.
    order_.emplace_back();
  } catch (...) {
    hosts_.Release(hostId);
    throw;
  }
  Fill(item, times, &order_.back());
  order_.back().hostId = hostId;
  slots_[at] = kUsed | ((taken_ + static_cast<uint32_t>(order_.size() - 1)) & ~kUsed);
  return true;
}

void SnapshotQueue::EraseFront() {
  const Waiting& front = order_.front();
  const size_t mask = slots_.size() - 1;
  size_t i = Find(front.nodeId, front.hostId);
  // Backward-shift deletion: later slots of the run move up until a free slot ends it, so no
  // lookup meets a gap before its item.
  for (size_t j = (i + 1) & mask; slots_[j] != kFree; j = (j + 1) & mask) {
    const Waiting& w = order_[PositionOf(slots_[j])];
    const size_t home = Hash(w.nodeId, w.hostId) & mask;
    // The item in slot j may move up to slot i when i lies on its probe run,
    // between its home slot and j.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = kFree;
}

bool SnapshotQueue::Take(SnapshotRow* row) {
  if (order_.empty()) return false;
  // The item is removed from the table first, while positions still count from this front item;
  // taken_ advances only after pop_front.
  EraseFront();
  Waiting& w = order_.front();
  *row = SnapshotRow();
  row->groupId = w.groupId;
  row->nodeId = w.nodeId;
  row->no = w.no;
  row->proxyId = w.proxyId;
  // Copied before Release, which frees the name when this was its last item.
  row->host = std::string(hosts_.Name(w.hostId));
  hosts_.Release(w.hostId);
  row->balance = w.balance;
  row->startTime = w.startTime;
  row->endTime = w.endTime;
  row->requestCount = w.requestCount;
  row->uploadCount = w.uploadCount;
  row->downloadCount = w.downloadCount;
  row->ipCount = w.ipCount;
  row->userConnections = w.userConnections;
  row->upstreamConnections = w.upstreamConnections;
  row->bandwidthDown = w.bandwidthDown;
  row->bandwidthUp = w.bandwidthUp;
  order_.pop_front();
  // Keeps each remaining item's stored number equal to taken_ plus its new position.
  taken_ = (taken_ + 1) & ~kUsed;
  // A drained queue gives its memory back: a million pairs once waiting
  // need not stay reserved.
  if (order_.empty()) clear();
  return true;
}

void SnapshotQueue::clear() {
  std::deque<Waiting>().swap(order_);
  hosts_.clear();
  std::vector<uint32_t>().swap(slots_);
  taken_ = 0;
}

bool SharedState::QueueSnapshot(const ProxyEntry& snapshot) {
  const SnapshotTimes times{TextToTime(snapshot.startTime), TextToTime(snapshot.endTime)};
  platform::MutexLock guard(&snapshotLock);
  // A replacement returns true; only a new pair refused at snapshotLimit is counted.
  if (snapshotQueue.Put(snapshot, times, settings.snapshotLimit)) return true;
  ++snapshotDrops;
  return false;
}

void SharedState::ClearSnapshots() {
  platform::MutexLock guard(&snapshotLock);
  snapshotQueue.clear();
}

std::optional<SnapshotRow> SharedState::TakeSnapshot() {
  platform::MutexLock guard(&snapshotLock);
  SnapshotRow row;
  if (!snapshotQueue.Take(&row)) return std::nullopt;
  return row;
}

std::vector<SnapshotRow> SharedState::TakeSnapshots(size_t max) {
  std::vector<SnapshotRow> rows;
  platform::MutexLock guard(&snapshotLock);
  // Reserves no more than can be taken; max 0 gives an empty vector.
  rows.reserve(std::min(max, snapshotQueue.size()));
  SnapshotRow row;
  while (rows.size() < max && snapshotQueue.Take(&row)) rows.push_back(std::move(row));
  return rows;
}

size_t SharedState::SnapshotQueueLength() {
  platform::MutexLock guard(&snapshotLock);
  return snapshotQueue.size();
}

uint64_t SharedState::SnapshotDrops() {
  platform::MutexLock guard(&snapshotLock);
  return snapshotDrops;
}

template <typename Write>
Status NodeConnectionRowSink::Locked(Write&& write) {
  // The lambda runs with nodeMysqlLock held, and its sink lives only for this one call.
  return shared_->WithNodeMysql([&](MysqlConnection* mysql) {
    MysqlRowSink sink(mysql);
    Status status = write(&sink);
    // Copied whatever the status, so a failed statement can still be read through LastStatement.
    lastStatement_ = sink.LastStatement();
    return status;
  });
}

Status NodeConnectionRowSink::WriteTransaction(const std::function<void(RowSink*)>& writes) {
  // One Locked call covers the whole transaction: every write inside goes to the same sink under a
  // single hold of the lock.
  return Locked([&](MysqlRowSink* sink) { return sink->WriteTransaction(writes); });
}

// Each single write takes and frees the lock by itself.
Status NodeConnectionRowSink::InsertRealtime(const RealtimeRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertRealtime(row); });
}
Status NodeConnectionRowSink::InsertTotals(const TotalsRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertTotals(row); });
}
Status NodeConnectionRowSink::InsertDomainBandwidth(const DomainBandwidthRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertDomainBandwidth(row); });
}
Status NodeConnectionRowSink::InsertProductBandwidth(const ProductBandwidthRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertProductBandwidth(row); });
}
Status NodeConnectionRowSink::UpdateSnapshot(const SnapshotRow& row, bool* matched) {
  return Locked([&](MysqlRowSink* sink) { return sink->UpdateSnapshot(row, matched); });
}
Status NodeConnectionRowSink::InsertSnapshot(const SnapshotRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->InsertSnapshot(row); });
}
Status NodeConnectionRowSink::UpdateNodeSession(const NodeSessionRow& row) {
  return Locked([&](MysqlRowSink* sink) { return sink->UpdateNodeSession(row); });
}
