// Named counters on the factory database: stations taking at once never get
// the same value; a refusal takes nothing; a server out of reach is said so.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "factorydb/server_counters.h"
#include "station_fixture.h"
#include "support/run_process.h"
#include "support/tcp_listener.h"

namespace facset {
namespace {

using testing::ConfigFor;
using testing::FactoryDatabase;

TEST(ServerCounters, StationsTakingAtOnceNeverGetTheSameValue) {
  const std::string db = FactoryDatabase("counters_race");
  ASSERT_TRUE(ServerCounters(ConfigFor(db), "setup")->Set("scale-no", 1));
  // Four stations, each its own connection, taking one value or a block of
  // three (a several-targets run) as fast as they can.
  constexpr int kStations = 4, kTakes = 60;
  std::vector<std::vector<std::int64_t>> got(kStations);
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.emplace_back([&, s] {
      auto store = ServerCounters(ConfigFor(db), "line-" + std::to_string(s));
      for (int t = 0; t < kTakes; ++t) {
        const std::int64_t count = (s + t) % 2 ? 3 : 1;
        const CounterValue v = store->Take("scale-no", count, 1'000'000);
        ASSERT_TRUE(v) << v.error->reason;
        for (std::int64_t k = 0; k < count; ++k) got[s].push_back(*v.value + k);
      }
    });
  }
  for (auto& t : stations) t.join();
  std::vector<std::int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  // 1..N, each once: no value twice, none skipped.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int64_t>(i) + 1);
  const CounterValue next = ServerCounters(ConfigFor(db), "check")->Next("scale-no");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next.value, static_cast<std::int64_t>(all.size()) + 1);
}

TEST(ServerCounters, RefusalsTakeNothing) {
  const std::string db = FactoryDatabase("counters_refused");
  auto store = ServerCounters(ConfigFor(db), "line-1");
  CounterValue v = store->Take("never-set", 1, 99);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error->code, CounterErrorCode::NoSuchCounter);
  EXPECT_FALSE(store->Next("never-set"));  // a misspelt name does not start at 1

  ASSERT_TRUE(store->Set("scale-no", 97));
  v = store->Take("scale-no", 4, 99);  // 97..100 passes 99
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error->code, CounterErrorCode::PastLimit);
  EXPECT_NE(v.error->reason.find("is at 97"), std::string::npos) << v.error->reason;
  EXPECT_EQ(*store->Next("scale-no").value, 97);
  v = store->Take("scale-no", 3, 99);
  ASSERT_TRUE(v) << v.error->reason;
  EXPECT_EQ(*v.value, 97);
  EXPECT_EQ(*store->Next("scale-no").value, 100);

  ASSERT_TRUE(store->Set("shop", 5));
  const CounterList list = store->List();
  ASSERT_FALSE(list.error);
  ASSERT_EQ(list.counters.size(), 2u);
  EXPECT_EQ(list.counters[0].name, "scale-no");
  EXPECT_EQ(list.counters[1].name, "shop");
  EXPECT_EQ(list.counters[1].next, 5);
  EXPECT_NE(store->Where().find("factory database"), std::string::npos);
}

TEST(ServerCounters, ServerOutOfReachIsUnavailableNeverAGuess) {
  const testing::SilentListener silent;
  for (const std::string& url : {"host=127.0.0.1 port=" + std::to_string(testing::ClosedPort()) + " dbname=x user=x",
                                "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=x user=x"}) {
    auto store = ServerCounters(ConfigFor(url), "line-1", std::chrono::milliseconds(300));
    const CounterValue v = store->Take("scale-no", 1, 99);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error->code, CounterErrorCode::Unavailable);
    EXPECT_NE(v.error->reason.find("factory database 127.0.0.1:"), std::string::npos) << v.error->reason;
  }
  // A database without the schema: the counters are not there, and it says what to run.
  const std::string bare = testing::SharedPgServer().FreshDatabase("counters_bare");
  const CounterValue v = ServerCounters(ConfigFor(bare), "line-1")->Set("scale-no", 1);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error->reason.find("records init-server"), std::string::npos) << v.error->reason;
}

// facset-cli counter on two stations sharing a factory database: one counter
// for both; a setting that cannot be used never falls back to the station's own.
TEST(ServerCounters, StationsShareTheFactoryCountersAndNeverFallBack) {
  const std::string db = FactoryDatabase("counters_cli");
  testing::TempDir a, b;
  auto cli = [&](const testing::TempDir& station, const std::string& url, std::vector<std::string> args) {
    args.insert(args.begin(), "counter");
    return testing::RunProcess(FACSET_CLI_PATH, args, {"FACSET_HOME=" + station.path(), "FACSET_RECORDS_URL=" + url});
  };
  testing::ProcessResult r = cli(a, db, {"scale-no", "--set", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = cli(b, db, {"scale-no"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "100\n");
  EXPECT_EQ(testing::PgValue(db, "SELECT next_value || ' ' || updated_by FROM facset.counters"),
            "100 " + StationName());

  // Station b keeps a counter of the same name of its own, from before the
  // factory database: it is not what b uses now, and not what it falls back to.
  ASSERT_EQ(cli(b, "", {"scale-no", "--set", "7"}).status, 0);
  for (const std::string& unusable : {std::string("postgresql://line:s3cret@127.0.0.1/factory"),
                                      "host=127.0.0.1 port=" + std::to_string(testing::ClosedPort()) + " dbname=x"}) {
    r = cli(b, unusable, {"scale-no"});
    EXPECT_EQ(r.status, 1) << unusable;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(cli(b, "", {"scale-no"}).out, "7\n");
}

}  // namespace
}  // namespace facset
