// What the access manager's tests on a real database share: the entry-set
// fixture (members, a room, a user group, shared and personal categories,
// entries saved with their sets), entries saved as another member, and the
// members of sets.
#pragma once
#include <gtest/gtest.h>

#include <set>

#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "tests/entries/entrysets_support.h"

namespace actest {

using namespace estest;

class AccessFixture : public SetsFixture {
protected:
    // Works as `member` from now on (its record and personal lists read).
    void actAs(short member) { ASSERT_EQ(user().Read(mgr().sWhoNames.UserRecord(member), eLockNone, 1), 0); }

    // A new entry naming the shared who names and shared categories given.
    static std::function<void(NBEntry&)> naming(std::initializer_list<short> who, std::initializer_list<short> cats) {
        std::vector<short> w(who), c(cats);
        return [w, c](NBEntry& e) {
            stEntryBits& b = e.Display()->bits;
            std::memset(&b.who, 0, sizeof b.who);
            std::memset(&b.cat, 0, sizeof b.cat);
            for (short m : w) WcSetBit(b.who.sNames, unsigned(m), true);
            for (short k : c) WcSetBit(b.cat.sNames, unsigned(k), true);
        };
    }

    // Every member of a set in memory.
    static std::set<int32_t> all(NBEntrySet& s) {
        std::set<int32_t> out;
        for (int32_t r = s.GetNext(1); r != -1; r = s.GetNext(0)) out.insert(r);
        return out;
    }

    // The member's two normal-view sets as stored.
    std::set<int32_t> storedNormalWho() { return members(user().Field32(entrysets::kSavedSetField)); }
    std::set<int32_t> storedNormalCat() { return members(user().Field32(entrysets::kSavedSetField2)); }

    CVTaskFeedbackProtocol quiet{0, 0};
};

} // namespace actest
