/*
 * Checks the notification gate for six known categories, each against its own switch, the others
 * and the master, and for names it does not know.
 */
#include "desktop/notifications.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(NotificationGate, TheMasterSwitchAndTheCategorysOwnDecide) {
  const NotificationSettings all{.Enabled = true,
                                 .Simulator = true,
                                 .FlightStart = true,
                                 .Connectivity = true,
                                 .FlightComplete = true,
                                 .Updates = true,
                                 .Warnings = true};
  NotificationSettings allButMaster = all;
  allButMaster.Enabled = false;
  struct Category {
    const char* name;
    // A pointer to the member, so the loop can set a category's switch and compare two categories
    // by it.
    bool NotificationSettings::*own;
  };
  const Category categories[] = {
      {"simulator", &NotificationSettings::Simulator},
      {"flight_start", &NotificationSettings::FlightStart},
      {"connectivity", &NotificationSettings::Connectivity},
      {"flight_complete", &NotificationSettings::FlightComplete},
      {"updates", &NotificationSettings::Updates},
      {"warnings", &NotificationSettings::Warnings},
  };
  for (const Category& c : categories) {
    EXPECT_TRUE(NotificationAllowed(all, c.name)) << c.name;
    EXPECT_FALSE(NotificationAllowed(allButMaster, c.name)) << c.name;
    // Its own switch alone (with the master) lets it through, and no other's.
    NotificationSettings only{.Enabled = true};
    // The other switches keep their default, which must be off for the pairs below to hold.
    only.*c.own = true;
    for (const Category& other : categories) {
      // Over both loops this makes 36 pairs, of which only the 6 of a category with itself may
      // pass.
      EXPECT_EQ(NotificationAllowed(only, other.name), other.own == c.own) << c.name << " / " << other.name;
    }
    NotificationSettings allButOwn = all;
    // The reverse: the master and the five other switches together must not make up for this one.
    allButOwn.*c.own = false;
    EXPECT_FALSE(NotificationAllowed(allButOwn, c.name)) << c.name;
  }
  // Unknown categories, and near misses of known ones, are never shown.
  for (const char* unknown : {"chat", "", "Warnings", "warning", "flight-start"}) {
    EXPECT_FALSE(NotificationAllowed(all, unknown)) << unknown;
  }
}

}  // namespace
}  // namespace desktop
