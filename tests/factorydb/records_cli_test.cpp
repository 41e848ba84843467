// facset-cli records init-server / sync / status, as a station's timer and
// its operator run them.
#include <gtest/gtest.h>

#include <thread>

#include "station_fixture.h"
#include "support/run_process.h"

namespace facset {
namespace {

using std::chrono::milliseconds;
using testing::FactoryDatabase;
using testing::FillStation;
using testing::PgQuery;
using testing::PgValue;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SharedPgServer;
using testing::TempDir;
using testing::Waiting;

const std::string kCli = FACSET_CLI_PATH;

ProcessResult Cli(const TempDir& station, const std::string& url, std::vector<std::string> args) {
  return RunProcess(kCli, args, {"FACSET_HOME=" + station.path(), "FACSET_RECORDS_URL=" + url});
}

TEST(RecordsCli, InitServerSyncAndStatusOnAFreshFactoryDatabase) {
  const std::string db = SharedPgServer().FreshDatabase("cli_init");
  TempDir station;
  FillStation(station.path(), "line-1", 3);

  ProcessResult r = Cli(station, db, {"records", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("waiting: 3 (oldest started 2026-12-01T00:00:01.001Z)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("last forwarding: never"), std::string::npos) << r.out;

  // Before init-server the records wait and the error says what to run.
  r = Cli(station, db, {"records", "sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("records init-server"), std::string::npos) << r.err;

  r = Cli(station, db, {"records", "init-server"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("schema facset created (version 1)"), std::string::npos) << r.out;
  r = Cli(station, db, {"records", "init-server"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("already at version 1"), std::string::npos) << r.out;

  r = Cli(station, db, {"records", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent 3 records, 0 waiting\n");
  EXPECT_EQ(PgValue(db, "SELECT count(*) FROM facset.records WHERE station = 'line-1'"), "3");
  r = Cli(station, db, {"records", "status"});
  EXPECT_NE(r.out.find("waiting: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", everything sent"), std::string::npos) << r.out;
}

TEST(RecordsCli, RefusesWithoutAUsableServer) {
  TempDir station;
  FillStation(station.path(), "line-1", 1);
  struct Case {
    std::string url, errorPart;
  } cases[] = {
      {"", "no factory database configured"},
      {"postgresql://line:s3cret@127.0.0.1/factory", "password"},
      {"host=/nonexistent/facset dbname=x", "factory database /nonexistent/facset/x"},
  };
  for (const Case& c : cases) {
    for (const char* sub : {"sync", "init-server"}) {
      const ProcessResult r = Cli(station, c.url, {"records", sub});
      EXPECT_EQ(r.status, 1) << c.url << " " << sub;
      EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(Waiting(station.path()), 1);
  // status only reads the station: it answers with the server down.
  const ProcessResult r = Cli(station, "host=/nonexistent/facset dbname=x", {"records", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("last forwarding: 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/nonexistent/facset"), std::string::npos) << r.out;
}

TEST(RecordsCli, ServerKilledInTheMiddleOfASyncThenSyncAgain) {
  const std::string db = FactoryDatabase("cli_killed");
  TempDir station;
  FillStation(station.path(), "line-9", 900);
  testing::HangInsertOf(db, 555);
  ProcessResult first;
  std::thread sync([&] { first = Cli(station, db, {"records", "sync"}); });
  testing::WaitForHang(db);
  SharedPgServer().Kill();
  sync.join();
  SharedPgServer().Start();
  // Two batches were in; the third died with the server.
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "sent 400 records, 500 waiting\n");
  EXPECT_NE(first.err.find("factory database "), std::string::npos) << first.err;
  EXPECT_EQ(PgValue(db, "SELECT count(*) FROM facset.records"), "400");
  const ProcessResult status = Cli(station, db, {"records", "status"});
  EXPECT_NE(status.out.find("waiting: 500"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(first.err.substr(std::string("facset-cli: ").size(), 30)), std::string::npos)
      << status.out << first.err;

  testing::EndHang(db);
  const ProcessResult again = Cli(station, db, {"records", "sync"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "sent 500 records, 0 waiting\n");
  // Every record once, every field as the station has it.
  EXPECT_EQ(testing::ServerRecords(db), testing::LocalRecords(station.path()));
}

}  // namespace
}  // namespace facset
