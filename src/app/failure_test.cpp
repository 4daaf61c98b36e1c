#include "app/failure.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "app/test_app.h"
#include "pets/test_pets.h"

namespace wobbin {
namespace {

// An exception that leaves a thread ends the process through the crash hook.
template <class Thrown>
void uncaught(Thrown thrown) {
  install_crash_hook();
  std::thread([thrown] { throw thrown; }).join();
}

TEST(CrashHookDeathTest, CrashTxtHoldsTheFailuresTextOrNothing) {
  testing::TempData temp;
  const auto crash = temp.data() / "crash.txt";

  EXPECT_DEATH(uncaught(std::runtime_error("boom at /home/me")), "boom at /home/me");
  EXPECT_TRUE(std::regex_match(pets::test::read_text(crash), std::regex(R"(failure\.cpp:\d+ boom at /home/me)")))
      << pets::test::read_text(crash);

  // A value that is not text: the file name, the line and a single space.
  EXPECT_DEATH(uncaught(42), "terminate called");
  EXPECT_TRUE(std::regex_match(pets::test::read_text(crash), std::regex(R"(failure\.cpp:\d+ )")))
      << pets::test::read_text(crash);
}

}  // namespace
}  // namespace wobbin
