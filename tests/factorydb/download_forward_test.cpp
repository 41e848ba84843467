// facset-cli download against scale-sim with a factory database configured:
// each run's record reaches the server, an outage never fails a download, and
// after it every record arrives exactly once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "station_fixture.h"
#include "support/run_process.h"
#include "support/sim_process.h"
#include "support/tcp_listener.h"

namespace facset {
namespace {

using testing::FactoryDatabase;
using testing::PgQuery;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SharedPgServer;
using testing::SimProcess;
using testing::TempDir;
using testing::Waiting;
using testing::WriteFileBytes;

const std::string kCli = FACSET_CLI_PATH;

class DownloadForward : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(station.file("params.ini"),
                   "[port]\r\nip=127.0.0.1\r\nuse com=0\r\n[factory]\r\nIsDownkDownProg=0\r\n"
                   "byte[1  ]=1\r\nbyte[20 ]=0x5A\r\n");
  }
  ProcessResult Download(const std::string& url) {
    return RunProcess(kCli, {"download", station.file("params.ini"), "--retries", "1", "--timeout", "300"},
                      {"FACSET_HOME=" + station.path(), "FACSET_RECORDS_URL=" + url,
                       "FACSET_SCALE_UDP_PORT=" + std::to_string(sim.udpPort())});
  }
  std::set<std::string> LocalUids() {
    std::set<std::string> uids;
    for (const DownloadRecord& r : ReadRecords(station.path()).records) uids.insert(r.uid);
    return uids;
  }
  static std::multiset<std::string> ServerUids(const std::string& db) {
    const auto rows = PgQuery(db, "SELECT uid FROM facset.records");
    return {rows.begin(), rows.end()};
  }

  SimProcess sim;
  TempDir station;
};

TEST_F(DownloadForward, EachDownloadSendsItsRecord) {
  const std::string db = FactoryDatabase("download_sends");
  const ProcessResult r = Download(db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const ReadResult local = ReadRecords(station.path());
  ASSERT_EQ(local.records.size(), 1u);
  EXPECT_EQ(PgQuery(db, "SELECT uid, outcome, block_sha256, target FROM facset.records"),
            std::vector<std::string>{local.records[0].uid + "|ok|" + local.records[0].blockSha256 + "|127.0.0.1"});
  EXPECT_EQ(Waiting(station.path()), 0);
}

TEST_F(DownloadForward, ServerStoppedDuringTenDownloadsEveryRecordArrivesOnce) {
  const std::string db = FactoryDatabase("ten_downloads");
  for (int run = 1; run <= 10; ++run) {
    if (run == 4) SharedPgServer().Stop();
    if (run == 8) SharedPgServer().Start();
    const ProcessResult r = Download(db);
    // The download never fails for the factory database's sake.
    ASSERT_EQ(r.status, 0) << "run " << run << ": " << r.err;
    EXPECT_NE(r.out.find(" set ok ! "), std::string::npos) << r.out;
    if (run >= 4 && run <= 7) {
      EXPECT_NE(r.err.find(std::to_string(run - 3) + (run == 4 ? " record" : " records") +
                           " kept here, waiting for the factory database"),
                std::string::npos)
          << "run " << run << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "") << "run " << run;
    }
  }
  // The eighth run's forwarding took the four that waited.
  const auto server = ServerUids(db);
  const auto local = LocalUids();
  EXPECT_EQ(server.size(), 10u);
  EXPECT_EQ(std::set<std::string>(server.begin(), server.end()), local);
  EXPECT_EQ(Waiting(station.path()), 0);
}

TEST_F(DownloadForward, UnusableOrSilentServerNeverHoldsTheDownload) {
  const testing::SilentListener silent;
  struct Case {
    std::string url, errPart;
  } cases[] = {
      {"postgresql://line:s3cret@127.0.0.1/factory", "warning: records are not sent to the factory database"},
      {"host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=x user=x",
       "kept here, waiting for the factory database"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    const ProcessResult r = Download(c.url);
    ++runs;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" set ok ! "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(Waiting(station.path()), runs);
  }
}

}  // namespace
}  // namespace facset
