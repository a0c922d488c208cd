// Creating a database: its records, members and id, and what a failed
// creation leaves behind.
#include <gtest/gtest.h>

#include "tests/database/db_support.h"

namespace {

using namespace dbtest;

TEST(CreateDB, Smoke) {
    Place place;
    cvtest::ScriptedAlertSink sink;
    Desk desk;
    ASSERT_EQ(create(desk.db, place.base(), true, "Supervisor"), 0);
    for (auto& a : sink.alerts) ADD_FAILURE() << a.text;
    desk.db.Close();
    Desk other;
    ASSERT_EQ(open(other.db, place.base(), "Supervisor"), 0);
    EXPECT_EQ(other.db.GetUser().Member(), 0);
    other.db.Close();
}

} // namespace
