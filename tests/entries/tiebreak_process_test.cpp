// People of one five-letter name filed by two workstations at once: every
// entry gets a tie-breaker of its own, in the order of the full names, and
// each entry keeps the value its key holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/kclock.h"
#include "platform/kernel/kcodepage.h"
#include "tests/entries/tiebreak_support.h"

namespace {

using tbtest::person;

class TieBreakerWorkstations : public tbtest::PeopleFixture {};

TEST_F(TieBreakerWorkstations, TwoWorkstationsFileEqualNames) {
    // Lock waits block until the lock is free: the real clock.
    kernel::SetClock(nullptr);
    constexpr int kEach = 40;
    // Equal names and names of each workstation's own, interleaved.
    auto nameOf = [](char who, int i) { return i % 2 ? std::string("Anna") : std::string(1, who) + std::to_string(100 + i); };
    const int32_t carla = userRecs[entryobj::kCarla];
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        entryobj::OtherDesk desk;
        if (desk.Open(base, carla)) return 1;
        ws.signal('o');
        ws.waitParent();
        for (int i = 0; i < kEach; ++i) {
            int32_t rec = 0;
            if (filePerson(desk.db(), person("Smith", nameOf('C', i)), &rec)) return 2;
        }
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    other.release();
    for (int i = 0; i < kEach; ++i) ASSERT_NE(addPerson(person("Smith", nameOf('B', i))), 0) << i;
    ASSERT_EQ(other.join(), 0);

    // Each sees the other's: one key per entry, distinct values in the order
    // of the first names.
    const std::vector<int32_t> order = checkedPeople(7);
    ASSERT_EQ(order.size(), size_t(2 * kEach));
    std::string before;
    for (int32_t rec : order) {
        const std::string first = stored(rec)->Display()->perType.people.firstName;
        EXPECT_LE(before, first);
        before = first;
    }
    checkedPeople(8);
    checkedPeople(10);
}

} // namespace
