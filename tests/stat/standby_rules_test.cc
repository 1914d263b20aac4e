// One writer per database, in one process: the database lock of two
// registries on the test server, and what the statistics jobs do while
// standing by, after a loss in the middle of their rows, and when a new
// term begins (fresh readings, so no row spans the time another instance
// may have written).
#include <unistd.h>

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>

#include "log/metrics.h"
#include "stat/active_writer.h"
#include "stat/db_lock_job.h"
#include "stat/domain_stat.h"
#include "stat/node_stat.h"
#include "stat_fixture.h"
#include "store/db_lock.h"

namespace {

// Per second each node sends 1024 KB to clients and serves 1 MiB of
// a.example.com.
constexpr char kNodes[] = R"([{"count": 3, "password": "pw", "started_s_ago": 3600,
    "rates": {"send_kb": 1024},
    "hosts": [{"host": "a.example.com", "download": 1048576}]}])";

TEST(DbLockNameTest, DatabaseNameWithinTheLimitOrCutWithAHash) {
  EXPECT_EQ(DbLockName("stats"), "davoruv:stats");
  EXPECT_EQ(DbLockName(""), "davoruv:");
  const std::string fits(kDbLockNameLimit - 8, 'x');
  EXPECT_EQ(DbLockName(fits), "davoruv:" + fits);
  // Two long names that differ only at the end stay apart, and every
  // instance computes the same cut name.
  const std::string longA(64, 'a');
  const std::string longB = std::string(63, 'a') + "b";
  EXPECT_EQ(DbLockName(longA).size(), kDbLockNameLimit);
  EXPECT_NE(DbLockName(longA), DbLockName(longB));
  EXPECT_EQ(DbLockName(longA), DbLockName(std::string(64, 'a')));
  EXPECT_EQ(DbLockName(longA).compare(0, 8, "davoruv:"), 0);
}

class StandbyRulesTest : public StatTest {
 protected:
  void SetUp() override {
    StatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartNodes(kNodes);
    Exec("insert into videro_buy(id,username) values(5,'buyer');"
         "insert into videro_domain(id,hostname,buy_id,group_id) values(3,'a.example.com',5,1)");
    MakeRegistry();
  }

  // The connection id holding this test's lock; 0 when free.
  int64_t Holder() {
    return static_cast<int64_t>(Number("select ifnull(IS_USED_LOCK('" +
                                       DbLockName(db_.name()) + "'),0)"));
  }

  void AdvanceBoth(uint32_t ms) {
    clock_.AdvanceMs(ms);
    sim_->AdvanceMs(ms);
  }

  int64_t RealtimeRequests() {
    int64_t n = 0;
    for (const Json::Value& node : sim_->State(-1)["nodes"]) n += node["served"]["realtime"].asInt64();
    return n;
  }
};

// The metrics show the role as the lock leaves it: the holder active, the
// other standing by, and the holder standing by once a job finds the lock
// lost.
TEST_F(StandbyRulesTest, TheMetricsShowWhetherThisInstanceWrites) {
  SharedState other(db_.WriteIni());
  KeepDbLockAndReport(shared_.get());
  EXPECT_EQ(metrics::GlobalMetrics().Read().role, metrics::Role::kActive);
  KeepDbLockAndReport(&other);
  EXPECT_EQ(metrics::GlobalMetrics().Read().role, metrics::Role::kStandby);
  ReportDbLockRole(*shared_);
  EXPECT_EQ(metrics::GlobalMetrics().Read().role, metrics::Role::kActive);

  ActiveWriter writer(shared_.get(), nullptr);
  ASSERT_TRUE(writer.BeginCycle());
  Exec("KILL " + std::to_string(Holder()));
  EXPECT_FALSE(writer.ConfirmBeforeRows());
  EXPECT_EQ(metrics::GlobalMetrics().Read().role, metrics::Role::kStandby);
  other.ReleaseDbLock();
  shared_->ReleaseDbLock();
}

TEST_F(StandbyRulesTest, OneHolderPerDatabaseAndALostConnectionHandsTheLockOver) {
  SharedState other(db_.WriteIni());
  shared_->KeepDbLock();
  other.KeepDbLock();
  EXPECT_EQ(shared_->ActiveTerm(), SharedState::kFirstTerm);
  EXPECT_EQ(other.ActiveTerm(), 0u);
  EXPECT_NE(Holder(), 0);
  EXPECT_TRUE(shared_->ConfirmActive(SharedState::kFirstTerm));
  EXPECT_FALSE(other.ConfirmActive(SharedState::kFirstTerm));
  EXPECT_NE(ReadLog().find("notice: database lock davoruv:" + db_.name() +
                           " is held by another instance; standing by."),
            std::string::npos);

  // The server ends the holder's lock connection: the holder finds out at
  // its next check and stands by; the other takes the lock at its next try.
  Exec("KILL " + std::to_string(Holder()));
  // KILL returns before the killed connection's thread has ended and freed
  // its locks: wait (bounded) for the lock to be free before anyone tries.
  for (int i = 0; i < 200 && Holder() != 0; ++i) usleep(50000);
  ASSERT_EQ(Holder(), 0);
  EXPECT_FALSE(shared_->ConfirmActive(SharedState::kFirstTerm));
  EXPECT_EQ(shared_->ActiveTerm(), 0u);
  EXPECT_NE(ReadLog().find("warning: database lock davoruv:" + db_.name() + " lost ("),
            std::string::npos);
  other.KeepDbLock();
  shared_->KeepDbLock();
  EXPECT_EQ(other.ActiveTerm(), SharedState::kFirstTerm);
  EXPECT_EQ(shared_->ActiveTerm(), 0u);

  // Given back at stop, it goes to the first to try, in a new term there.
  other.ReleaseDbLock();
  EXPECT_EQ(Holder(), 0);
  shared_->KeepDbLock();
  EXPECT_EQ(shared_->ActiveTerm(), SharedState::kFirstTerm + 1);
  shared_->ReleaseDbLock();
}

TEST_F(StandbyRulesTest, NodeJobStandsByThenStartsTheNewTermFromFreshReadings) {
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  NodeStatJob job(shared_.get());
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  AdvanceBoth(60000);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(Count("realtime_list"), 3);

  // Standing by: no node asked, nothing written.
  shared_->activeTerm.store(0);
  const int64_t asked = RealtimeRequests();
  const int64_t totals = Count("realtime_list_all");
  AdvanceBoth(60000);
  EXPECT_FALSE(job.RunCycle(clock_.Now()));
  EXPECT_EQ(RealtimeRequests(), asked);
  EXPECT_EQ(Count("realtime_list_all"), totals);

  // Ten minutes on (another instance wrote them), a new term: the first
  // cycle only takes readings, the next counts its own 60 s.
  AdvanceBoth(600000);
  shared_->activeTerm.store(SharedState::kFirstTerm + 1);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_EQ(Count("realtime_list"), 3);
  AdvanceBoth(60000);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(Count("realtime_list"), 6);
  EXPECT_EQ(Number("select count(*) from realtime_list where down_increase=61440"), 6);
}

// A sink whose instance loses the lock while writing its first node row.
class LosingSink : public RecordingRowSink {
 public:
  explicit LosingSink(SharedState* shared) : shared_(shared) {}
  Status InsertRealtime(const RealtimeRow& row) override {
    Status status = RecordingRowSink::InsertRealtime(row);
    shared_->activeTerm.store(0);
    return status;
  }

 private:
  SharedState* const shared_;
};

TEST_F(StandbyRulesTest, ALossStopsTheRowsBeforeTheNextStatement) {
  ASSERT_TRUE(shared_->ConnectNodeMysql().ok());
  LosingSink rows(shared_.get());
  NodeStatJob job(shared_.get(), &rows);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(rows.totals.size(), 1u);
  AdvanceBoth(60000);
  job.RunCycle(clock_.Now());
  // The statement under way when the loss came went out; no later one.
  EXPECT_EQ(rows.realtime.size(), 1u);
  EXPECT_EQ(rows.totals.size(), 1u);

  // Back in a new term: fresh readings first, nothing written for them.
  shared_->activeTerm.store(SharedState::kFirstTerm + 1);
  AdvanceBoth(60000);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_EQ(rows.realtime.size(), 1u);
}

TEST_F(StandbyRulesTest, DomainJobStartsTheNewTermAsAFirstCycle) {
  DomainStatJob job(shared_.get());
  job.ConnectAndLoad();
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  AdvanceBoth(60000);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(Count("domain_stat_host_bandwidth"), 1);
  const double oneInterval = Number("select down_increase from domain_stat_host_bandwidth");
  EXPECT_DOUBLE_EQ(oneInterval, 3 * 60);  // three nodes, 1 MiB/s each
  EXPECT_GT(shared_->SnapshotQueueLength(), 0u);

  shared_->activeTerm.store(0);
  AdvanceBoth(60000);
  EXPECT_FALSE(job.RunCycle(clock_.Now()));

  // A new term after ten minutes: what waited for the snapshot table is
  // dropped, the first cycle writes nothing, the next one interval.
  AdvanceBoth(600000);
  shared_->activeTerm.store(SharedState::kFirstTerm + 1);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  EXPECT_EQ(Count("domain_stat_host_bandwidth"), 1);
  EXPECT_EQ(shared_->SnapshotQueueLength(), 0u);
  AdvanceBoth(60000);
  ASSERT_TRUE(job.RunCycle(clock_.Now()));
  ASSERT_EQ(Count("domain_stat_host_bandwidth"), 2);
  EXPECT_EQ(Number("select count(*) from domain_stat_host_bandwidth where down_increase=" +
                   std::to_string(oneInterval)),
            2);
}

}  // namespace
