// The save tests' fixture with entries saved by another member: the member
// opens the database on a workstation of its own, saves, and closes, and
// the fixture's workstation then knows of the new record.
#pragma once
#include <functional>
#include <string>

#include "tests/entries/save_support.h"

namespace savetest {

class OtherMemberFixture : public SaveFixture {
protected:
    // A new entry of the type with the text, filled by fill and saved by
    // `member`; its record number (0 when it could not be saved).
    int32_t saveAs(const char* member, short type, const std::string& text,
                   const std::function<void(NBEntry&)>& fill) {
        dbtest::Desk other;
        EXPECT_EQ(dbtest::open(other.db, base, member), 0);
        NBEntry e(&other.db, entryread::kEdit, 1);
        EXPECT_EQ(e.InitializeForAdd(type, 0), 0);
        setText(e, text);
        fill(e);
        e.CheckForChanges();
        CVError rc = 0;
        const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
        EXPECT_EQ(rc, 0);
        other.db.Close();
        db().GetEntryRecMgr().FixedFile().readHeader();
        return rc ? 0 : rec;
    }
};

} // namespace savetest
