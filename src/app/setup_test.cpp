/*
 * Checks launch_reminders_links against a table of launch links and arguments, each case naming
 * what it shows, so that every reminders link given at launch comes out once, launch links first.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

namespace wobbin {
namespace {

using Links = std::vector<std::string>;

TEST(Setup, EachReminderLinkGivenAtLaunchIsHandledOnce) {
  const std::string a = "zudiduzoz://reminders?data=%5B%5D";
  const std::string b = "zudiduzoz://reminders?data=%5B%7B%7D%5D";
  struct Case {
    const char* what;
    Result<Links> launch_links;
    Links args;
    Links handled;
  };
  // An argument cancels at most one equal launch link, so a link given twice both ways comes out
  // twice, not four times. An unreadable launch-link list leaves the arguments alone. In the last
  // case only the bare lowercase reminders argument is expected to remain.
  const Case cases[] = {
      {"launch links that are the arguments themselves", Links{a, b}, {"wobbin-pet", a, b}, {a, b}},
      {"a launch link that is no argument, and an argument that is no launch link", Links{a}, {"wobbin-pet", b},
       {a, b}},
      {"a launch link that is also an argument, and one more argument", Links{a}, {"wobbin-pet", a, b}, {a, b}},
      {"one link given twice both ways", Links{a, a}, {"wobbin-pet", a, a}, {a, a}},
      {"launch links that cannot be read", Error{"no links"}, {"wobbin-pet", a, b}, {a, b}},
      {"only reminders links, their prefix in its own case",
       Links{"zudiduzoz://other", "ZUDIDUZOZ://reminders?data=%5B%5D"},
       {"wobbin-pet", "pet.zudiduzoz", "zudiduzoz://other", "zudiduzoz://reminders"},
       {"zudiduzoz://reminders"}},
  };
  for (const Case& c : cases) EXPECT_EQ(launch_reminders_links(c.launch_links, c.args), c.handled) << c.what;
}

}  // namespace
}  // namespace wobbin
