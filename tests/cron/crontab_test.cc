// The crontab against a real HTTP server on 127.0.0.1 in this process, on
// simulated time. A unit thread only moves the simulated clock in its own
// sleeps, so while it waits for an answer the clock stands still: the tick
// the server records for a request is exactly the tick at which the call
// began, however slowly the machine runs.
#include "cron/crontab.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../http/refused_port.h"
#include "cron/cron_call.h"
#include "platform/clock.h"
#include "platform/stop_flag.h"

namespace {

// Seconds since 1970 of a UTC text "YYYY-MM-DD hh:mm:ss".
int64_t Utc(const char* text) {
  struct tm t = {};
  sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
         &t.tm_sec);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t));
}

// "hh:mm:ss.mmm" of a UTC time in milliseconds.
std::string ClockText(int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm t;
  gmtime_r(&s, &t);
  char buf[32];
  snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<int>(ms % 1000));
  return buf;
}

// The first calls as "hh:mm:ss.mmm" (UTC), for failure messages.
std::string CallList(const std::vector<int64_t>& times) {
  std::string list = std::to_string(times.size()) + " calls:";
  for (size_t i = 0; i < times.size() && i < 12; ++i) list += " " + ClockText(times[i]);
  return times.size() > 12 ? list + " ..." : list;
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time is UTC, and sleeps of a few microseconds really are that
    // short, so simulated days pass in seconds.
    setenv("TZ", "UTC", 1);
    tzset();
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    char name[] = "/tmp/davoruv-cron-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;

    server_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({q.path, clock_ ? clock_->TickCount() : 0u});
      if (clock_ && latencyMs_ > 0) clock_->AdvanceMs(latencyMs_);
      auto answer = answers_.find(q.path);
      if (answer == answers_.end()) {
        r.set_content("true", "text/plain");
      } else {
        r.status = answer->second.first;
        r.body = answer->second.second;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    RaiseStop();  // a test that failed early must not leave threads running
    cron_.reset();
    server_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Answer(const std::string& path, int status, const std::string& body) {
    answers_[path] = {status, body};
  }

  // Loads a crontab section into a new Crontab on a clock starting at
  // startWall (UTC text) plus startMs; active as the crontab's.
  void Load(const std::string& crontab, const char* startWall, uint32_t startMs = 0,
            std::function<bool()> active = nullptr, const Settings& settings = Settings()) {
    const std::string path = dir_ + "/davoruv.ini";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(("[crontab]\n" + crontab).c_str(), f);
    fclose(f);
    startWallMs_ = Utc(startWall) * 1000 + startMs;
    clock_ = std::make_unique<platform::SimulatedClock>(Utc(startWall), 0xFFFF0000u, 0);
    clock_->AdvanceMs(startMs);
    startTick_ = clock_->TickCount();
    cron_ = std::make_unique<Crontab>(clock_.get(), std::move(active));
    cron_->Load(path, settings);
  }

  // Runs the loaded units until the simulated wall clock reaches endWall,
  // then stops them; returns the UTC times (ms) of the calls made by then.
  std::vector<int64_t> RunUntil(const char* endWall) {
    const int64_t endMs = Utc(endWall) * 1000;
    cron_->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (clock_->Now() * 1000 < endMs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(clock_->Now() * 1000, endMs) << "simulated time did not get there in 120 s";
    RaiseStop();
    cron_->Join();
    std::vector<int64_t> times;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Call& c : calls_) {
      const int64_t ms = startWallMs_ + static_cast<uint32_t>(c.tick - startTick_);
      if (ms <= endMs) times.push_back(ms);
    }
    return times;
  }

  // Expects one call in each window [start, start + 200 ms] and no other.
  void ExpectCallsAt(const std::vector<int64_t>& times, const std::vector<const char*>& starts) {
    const std::string seen = CallList(times);
    ASSERT_EQ(times.size(), starts.size()) << seen;
    for (size_t i = 0; i < times.size(); ++i) {
      const int64_t from = Utc(starts[i]) * 1000;
      EXPECT_GE(times[i], from) << "call " << i << ", " << seen;
      EXPECT_LE(times[i], from + 200) << "call " << i << ", " << seen;
    }
  }

  struct Call {
    std::string path;
    uint32_t tick;
  };

  std::string dir_;
  httplib::Server server_;
  std::thread serverThread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Call> calls_;                                      // guarded by mu_
  std::map<std::string, std::pair<int, std::string>> answers_;  // set before the calls
  uint32_t latencyMs_ = 0;                                       // set before the calls
  std::unique_ptr<platform::SimulatedClock> clock_;
  std::unique_ptr<Crontab> cron_;
  int64_t startWallMs_ = 0;
  uint32_t startTick_ = 0;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(CronTest, LoadKeepsValidUnitsAndDropsTheRest) {
  struct Case {
    const char* lines;  // unit 1's keys, without the "_1"
    bool loaded;
    int32_t kind;
    int32_t value;
    int32_t count;
  };
  const Case cases[] = {
      {"unit=S\ntime=10\nurl=U\n", true, kCronSeconds, 10, 0},
      {"unit=s\ntime=36000\nurl=U\ncount=3\n", true, kCronSeconds, 36000, 3},
      {"unit=s\ntime=0\nurl=U\n", false, 0, 0, 0},
      {"unit=s\ntime=36001\nurl=U\n", false, 0, 0, 0},
      {"unit=i\ntime=0\nurl=U\n", false, 0, 0, 0},
      {"unit=I\ntime=60\nurl=U\n", true, kCronMinutes, 60, 0},
      {"unit=i\ntime=61\nurl=U\n", false, 0, 0, 0},
      {"unit=H\ntime=0\nurl=U\n", true, kCronHourly, 0, 0},
      {"unit=h\ntime=60\nurl=U\n", false, 0, 0, 0},
      {"unit=H\ntime=-1\nurl=U\n", false, 0, 0, 0},
      {"unit=d\ntime=6:\nurl=U\ncount=-2\n", true, kCronDaily, 0, -2},
      {"unit=m\ntime=1\nurl=U\n", true, kCronMonthly, 0, 0},
      {"unit=y\ntime=1\nurl=U\ncount=abc\n", true, kCronYearly, 0, 0},
      {"unit=x\ntime=1\nurl=U\n", false, 0, 0, 0},
      {"unit=ss\ntime=1\nurl=U\n", false, 0, 0, 0},
      {"time=1\nurl=U\n", false, 0, 0, 0},
      {"unit=s\nurl=U\n", false, 0, 0, 0},
      {"unit=s\ntime=10\n", false, 0, 0, 0},
      {"unit=d\ntime=0123456789012345678901234567890:1\nurl=U\n", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string lines = c.lines;
    for (size_t pos = lines.find('='); pos != std::string::npos;
         pos = lines.find('=', pos + 3)) {
      lines.insert(pos, "_1");
    }
    Load(lines, "2024-03-11 10:00:00");
    if (!c.loaded) {
      EXPECT_TRUE(cron_->units().empty());
      continue;
    }
    ASSERT_EQ(cron_->units().size(), 1u);
    const CronUnit& u = cron_->units()[0];
    EXPECT_EQ(u.kind, c.kind);
    EXPECT_EQ(u.value, c.value);
    EXPECT_EQ(u.count, c.count);
    EXPECT_EQ(u.calls, 0);
    EXPECT_EQ(u.url, "U");
  }
}

TEST_F(CronTest, LoadReadsNumbersOneToThirtyInOrderWithGaps) {
  Load("unit_31=s\ntime_31=5\nurl_31=/u31\n"
       "unit_5=d\ntime_5=3:30\nurl_5=/u5\n"
       "unit_1=s\ntime_1=7\nurl_1=/u1\n"
       "unit_30=i\ntime_30=7\nurl_30=/u30\n",
       "2024-03-11 10:00:00");
  ASSERT_EQ(cron_->units().size(), 3u);
  EXPECT_EQ(cron_->units()[0].url, "/u1");
  EXPECT_EQ(cron_->units()[1].url, "/u5");
  EXPECT_STREQ(cron_->units()[1].timeText, "3:30");
  EXPECT_EQ(cron_->units()[2].url, "/u30");
}

// The reader cuts values at 128 characters: a URL of up to 128 is kept
// whole, a longer one would be called cut and is dropped.
TEST_F(CronTest, LoadDropsOnlyAUrlThatWasCut) {
  const struct {
    size_t length;
    bool kept;
  } cases[] = {{127, true}, {128, true}, {129, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string url = "http://h/" + std::string(c.length - 9, 'a');
    Load("unit_1=s\ntime_1=1\nurl_1=" + url + "\n", "2024-03-11 10:00:00");
    ASSERT_EQ(cron_->units().size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(cron_->units()[0].url, url);
    }
  }
}

// The calls ask for compressed answers when the node requests do.
TEST_F(CronTest, CallsFollowTheCompressionSetting) {
  const struct {
    int32_t requestZip;
    bool compressed;
  } cases[] = {{0, false}, {1, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestZip);
    Settings settings;
    settings.requestZip = c.requestZip;
    Load("unit_1=s\ntime_1=1\nurl_1=http://h/\n", "2024-03-11 10:00:00", 0, nullptr, settings);
    ASSERT_EQ(cron_->units().size(), 1u);
    EXPECT_EQ(cron_->units()[0].compressed, c.compressed);
  }
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(CronTest, CallCronUrlClassifiesTheAnswer) {
  Answer("/upper", 200, "TRUE");
  Answer("/newline", 200, "true\n");
  Answer("/false", 200, "false");
  Answer("/empty", 200, "");
  Answer("/missing", 404, "true");  // the status is not looked at
  Answer("/nul", 200, std::string("true\0tail", 9));
  Answer("/large", 200, "true" + std::string(kCronBodyLimit, ' '));
  struct Case {
    std::string url;
    int32_t result;
  };
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  const Case cases[] = {
      {Url("/upper"), kCronAnswerTrue},
      // The scheme is a name without letter case; the crontab passes the URL on as written.
      {"HTTP://127.0.0.1:" + std::to_string(port_) + "/upper", kCronAnswerTrue},
      {Url("/newline"), kCronAnswerOther},
      {Url("/false"), kCronAnswerOther},
      {Url("/empty"), kCronAnswerOther},
      {Url("/missing"), kCronAnswerTrue},
      {Url("/nul"), kCronAnswerTrue},
      {Url("/large"), kCronTransferFailed},  // over the answer limit: not held
      {"http://127.0.0.1:" + std::to_string(refused.port()) + "/", kCronTransferFailed},
      {"nosuchscheme://127.0.0.1/", kCronTransferFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CallCronUrl(c.url), c.result);
  }
}

// ---------------------------------------------------------------------------
// Schedules

// Each schedule kind, started a little before its first call: one call in
// each expected window, and no other.
TEST_F(CronTest, EachScheduleCallsAtItsTimes) {
  const struct {
    const char* name;
    const char* unit;  // unit_1 and time_1
    const char* start;
    const char* end;
    std::vector<const char*> calls;
  } cases[] = {
      {"seconds call at once and then every period",
       "unit_1=s\ntime_1=10\n",
       "2024-03-11 10:00:00",
       "2024-03-11 10:01:00",
       {"2024-03-11 10:00:00", "2024-03-11 10:00:10", "2024-03-11 10:00:20",
        "2024-03-11 10:00:30", "2024-03-11 10:00:40", "2024-03-11 10:00:50"}},
      {"minutes that do not divide an hour run on a timer from thread start",
       "unit_1=i\ntime_1=7\n",
       "2024-03-11 10:03:10",
       "2024-03-11 10:25:00",
       {"2024-03-11 10:10:10", "2024-03-11 10:17:10", "2024-03-11 10:24:10"}},
      {"quarter hours follow the clock, but not within the first 60 s",
       "unit_1=i\ntime_1=15\n",
       "2024-03-11 10:15:00",
       "2024-03-11 11:00:30",
       {"2024-03-11 10:30:00", "2024-03-11 10:45:00", "2024-03-11 11:00:00"}},
      {"hourly calls at its minute every hour",
       "unit_1=H\ntime_1=0\n",
       "2024-03-11 09:58:00",
       "2024-03-11 12:00:30",
       {"2024-03-11 10:00:00", "2024-03-11 11:00:00", "2024-03-11 12:00:00"}},
      {"daily calls at its time once per day",
       "unit_1=d\ntime_1=6:\n",
       "2024-03-11 05:58:00",
       "2024-03-12 06:00:30",
       {"2024-03-11 06:00:00", "2024-03-12 06:00:00"}},
      {"daily time without a colon means midnight",
       "unit_1=d\ntime_1=630\n",
       "2024-03-11 23:59:00",
       "2024-03-12 00:01:30",
       {"2024-03-12 00:00:00"}},
      {"daily time with minutes",
       "unit_1=d\ntime_1=3:30\n",
       "2024-03-11 03:28:00",
       "2024-03-11 03:35:00",
       {"2024-03-11 03:30:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.clear();
    }
    Load(std::string(c.unit) + "url_1=" + Url("/u") + "\n", c.start);
    ExpectCallsAt(RunUntil(c.end), c.calls);
    stopFlag.store(false);  // RunUntil raised it to end this case's units, all joined now
  }
}

// A standby calls nothing; its units keep their times, so the instance
// that becomes active calls on schedule, with no burst of missed calls.
TEST_F(CronTest, StandbyCallsNothingAndKeepsTheSchedule) {
  const int64_t activeFrom = Utc("2024-03-11 10:00:25");
  Load("unit_1=s\ntime_1=10\nurl_1=" + Url("/s") + "\n", "2024-03-11 10:00:00", 0,
       [this, activeFrom] { return clock_->Now() >= activeFrom; });
  ExpectCallsAt(RunUntil("2024-03-11 10:01:00"),
                {"2024-03-11 10:00:30", "2024-03-11 10:00:40", "2024-03-11 10:00:50"});
}

TEST_F(CronTest, CountEndsTheUnitAfterThatManyCallsWhateverTheAnswers) {
  Answer("/failing", 500, "error");
  Load("unit_1=s\ntime_1=1\nurl_1=" + Url("/failing") + "\ncount_1=3\n"
       "unit_2=m\ntime_2=1\nurl_2=" + Url("/m") + "\n"
       "unit_3=Y\ntime_3=1\nurl_3=" + Url("/y") + "\n",
       "2024-03-11 10:00:00");
  ASSERT_EQ(cron_->units().size(), 3u);
  cron_->Start();
  // No stop is raised: every thread has to end by itself.
  auto joined = std::async(std::launch::async, [this] { cron_->Join(); });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "unit threads still running";
  EXPECT_FALSE(StopRequested());
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(calls_.size(), 3u);
  for (const Call& c : calls_) EXPECT_EQ(c.path, "/failing");
}

// Calls that take time must not push the hourly call out of its minute:
// started late in minute 0 with 150 ms per call, a full-hour gate would
// drift past 12:00:59 and miss an hour.
TEST_F(CronTest, HourlyCallsStayInTheirMinuteWhenCallsTakeTime) {
  latencyMs_ = 150;
  Load("unit_1=H\ntime_1=0\nurl_1=" + Url("/h") + "\n", "2024-03-11 10:00:59", 700);
  const std::vector<int64_t> times = RunUntil("2024-03-11 14:01:00");
  const std::string seen = CallList(times);
  ASSERT_EQ(times.size(), 5u) << seen;
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ((times[i] / 1000) % 3600 / 60, 0) << "call " << i << ", " << seen;
    EXPECT_EQ((times[i] / 1000) / 3600 % 24, 10 + static_cast<int64_t>(i)) << seen;
  }
}

}  // namespace
