// The statistics of the real program, heard by a collector on this machine: the variant built for
// the local maker's site posts its batches to it.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "local_site.h"

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kEvents = "/api/app/event";

fs::path data_dir(Desktop& desk) { return desk.data_home() / "pet.wobbin.app"; }

// Starts the program with `telemetry` as its telemetry.json; waits for its first pet window.
Process& start_with(Desktop& desk, const std::string& telemetry) {
  fs::create_directories(data_dir(desk));
  std::ofstream(data_dir(desk) / "telemetry.json", std::ios::binary) << telemetry;
  Process& app = desk.start({WOBBIN_LOCAL_MAKER_BINARY});
  EXPECT_TRUE(wait_until(
      [&] {
        auto w = desk.find_window("pet-1");
        return w && w->pid == app.pid();
      },
      30s, 100ms))
      << app.errors();
  return app;
}

// A statistics switch that is there but cannot be read counts as off, and one read before damage
// stays off: nothing reaches the collector, and the file is kept as it was beside the one the
// program writes.
TEST(Statistics, ASwitchThatCannotBeReadSendsNothing) {
  LocalSite site{WOBBIN_LOCAL_MAKER_PORT};
  auto heard = [&] { return site.requests("POST", kEvents).size(); };
  const std::string id = R"({"id":"0123456789abcdef0123456789abcdef",)";

  // A switch that reads as on: the launch is heard soon after the pet shows, so silence below
  // within the same wait means nothing was sent. A crash.txt that is a link to a file of the user's
  // is put aside: nothing of that file goes with the launch.
  {
    Desktop desk;
    const fs::path secret = desk.home() / "key";
    std::ofstream(secret, std::ios::binary) << "SECRET-KEY-MATERIAL";
    fs::create_directories(data_dir(desk));
    fs::create_symlink(secret, data_dir(desk) / "crash.txt");
    Process& app = start_with(desk, id + R"("off":false,"first_sent":true})");
    EXPECT_TRUE(wait_until([&] { return heard() > 0; }, 10s, 100ms)) << "the collector heard nothing" << app.errors();
    for (const auto& r : site.requests("POST", kEvents)) {
      EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("panic"), std::string::npos) << r.body;
    }
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(data_dir(desk) / "crash.txt.bad", ec), secret) << "the link kept as it was";
  }

  // A switch that cannot be read, or set off and damaged after it.
  for (const std::string rest : {R"("off":"true","first_sent":true})", R"("off":1,"first_sent":true})",
                                 R"("off":true,"off":false,"first_sent":true})", R"("off":true,"first_sent":tr)",
                                 R"("off":true,"first_sent":true,"day":NaN})", R"("off":true,"first_sent":true,})",
                                 R"("off":true,"first_sent":true} and more)"}) {
    SCOPED_TRACE(rest);
    Desktop desk;
    const std::string text = id + rest;
    const std::size_t before = heard();
    Process& app = start_with(desk, text);
    EXPECT_FALSE(wait_until([&] { return heard() > before; }, 10s, 100ms)) << "statistics were sent";
    EXPECT_TRUE(app.running()) << app.errors();
    EXPECT_EQ(read_file(data_dir(desk) / "telemetry.json.bad"), text) << "the file as it was";
    auto now = read_file(data_dir(desk) / "telemetry.json").value_or("");
    EXPECT_NE(now.find(R"("off":true)"), std::string::npos) << now;
    EXPECT_EQ(now.find(R"("off":false)"), std::string::npos) << now;
    EXPECT_EQ(now.rfind(id, 0), 0u) << "the install id stays: " << now;
  }
}

}  // namespace
}  // namespace wobbin::e2e
