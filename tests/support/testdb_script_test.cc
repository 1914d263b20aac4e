// The throwaway database server of scripts/testdb.sh, looked at as a local
// user with bad intent would: who runs it, what its account may do, where
// its secret lives and whether it shows up in the process list.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "private_db.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real user id of a process, from the "Uid:" line of its status.
long ProcessUid(const std::string& pid) {
  std::istringstream status(ReadWhole("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// Pids of every process whose command line holds text.
std::string ProcessesShowing(const std::string& text) {
  std::string found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "cannot read /proc";
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string cmdline = ReadWhole(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline.find(text) != std::string::npos) found += std::string(entry->d_name) + " ";
  }
  closedir(proc);
  return found;
}

class TestDbScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Start()) << db_.LastError();
    serverPid_ = ReadWhole(db_.dir() + "/server.pid");
    while (!serverPid_.empty() && serverPid_.back() == '\n') serverPid_.pop_back();
    ASSERT_FALSE(serverPid_.empty());
  }

  PrivateDb db_;
  std::string serverPid_;
};

TEST_F(TestDbScriptTest, ServerNeverRunsAsRoot) {
  const long uid = ProcessUid(serverPid_);
  ASSERT_GE(uid, 0);
  if (getuid() == 0) {
    EXPECT_NE(uid, 0) << "the test server runs as root";
  } else {
    EXPECT_EQ(uid, static_cast<long>(getuid()));
  }
}

TEST_F(TestDbScriptTest, PasswordIsRandomPrivateAndOffEveryCommandLine) {
  EXPECT_GE(db_.passwd().size(), 16u);
  EXPECT_NE(db_.passwd(), "davoruv");

  struct stat st;
  ASSERT_EQ(stat((db_.dir() + "/client.cnf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_NE(ReadWhole(db_.dir() + "/client.cnf").find("password=" + db_.passwd() + "\n"),
            std::string::npos);

  EXPECT_EQ(ProcessesShowing(db_.passwd()), "");
}

// What the account may do, statement by statement: its own databases
// (every name the tests make starts with "davoruv"), nothing else.
TEST_F(TestDbScriptTest, AccountReachesOnlyItsOwnDatabasesAndNoFiles) {
  struct Case {
    const char* sql;
    bool allowed;
  };
  const Case cases[] = {
      {"CREATE TABLE davoruv.t1 (x INT); DROP TABLE davoruv.t1", true},
      {"CREATE DATABASE davoruv_t99_0; CREATE TABLE davoruv_t99_0.t (x INT); "
       "DROP DATABASE davoruv_t99_0",
       true},
      {"CREATE DATABASE other_db", false},
      {"SELECT COUNT(*) FROM mysql.user", false},
      {"CREATE USER 'intruder'@'%' IDENTIFIED BY 'x'", false},
      {"GRANT ALL ON davoruv.* TO 'davoruv'@'127.0.0.1' WITH GRANT OPTION", false},
      {"SELECT 'x' INTO DUMPFILE '/tmp/davoruv-testdb-dumpfile'", false},
      {"SET GLOBAL max_connections = 10", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_.Exec(c.sql), c.allowed) << c.sql << ": " << db_.LastError();
  }
  EXPECT_NE(access("/tmp/davoruv-testdb-dumpfile", F_OK), 0);
  EXPECT_EQ(db_.Scalar("SELECT @@secure_file_priv"), db_.dir() + "/files/");
}

TEST_F(TestDbScriptTest, RestartKeepsThePasswordAndTheData) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE kept (x INT); INSERT INTO kept VALUES (7)"))
      << db_.LastError();
  const std::string passwd = db_.passwd();
  ASSERT_TRUE(db_.Stop()) << db_.LastError();
  ASSERT_TRUE(db_.Start()) << db_.LastError();
  EXPECT_EQ(db_.passwd(), passwd);
  EXPECT_EQ(db_.Scalar("SELECT x FROM kept"), "7") << db_.LastError();
}

}  // namespace
