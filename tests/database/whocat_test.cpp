// Who/category list records: their stored bytes, damaged lists, descriptions,
// user groups and members, change counters between workstations, standard
// assignments, add/modify rights and the item cursors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/database/dbinfo.h"
#include "db/database/whocat.h"
#include "db/storage/recmgr.h"
#include "tests/database/whocat_support.h"

namespace {

using namespace wctest;

// The layout of every list, as the stored format fixes it.
struct ListCase {
    // One bit per list, 0x01 to 0x08 for who lists and 0x10 to 0x80 for category lists, so a view
    // can name two lists in one value, such as 0x05.
    eWhoCatType bit;
    uint16_t recType;
    int32_t record; // 0: the member's own (user record field)
    unsigned userField;
    // The body size follows from the parts. For bit 0x01 with 64 items: 2 bytes of count and 8 of
    // in-use bits end at 10, 4 description blocks at 26, 64 sort entries at 154, names at 922, and
    // 64 rows of 2 bytes at 1050.
    unsigned capacity, rowBytes, body;
    // Byte offsets from the start of the body. The parts lie back to back, so changing the size of
    // one part moves those behind it.
    unsigned special, desc, sort, names, rows, userRecs; // 0: none
};
const ListCase kLists[] = {
    {0x01, 2033, 0, wcuser::kPWhoNames, 64, 2, 1050, 0, 10, 26, 154, 922, 0},
    {0x02, 2034, 0, wcuser::kPWhoGroups, 16, 8, 360, 0, 4, 8, 40, 232, 0},
    {0x04, 2035, 3, 0, 720, 6, 17642, 92, 182, 362, 1802, 10442, 14762},
    {0x08, 2036, 4, 0, 48, 90, 5018, 8, 14, 26, 122, 698, 0},
    {0x10, 2029, 0, wcuser::kPCatNames, 240, 2, 3932, 0, 32, 92, 572, 3452, 0},
    {0x20, 2030, 0, wcuser::kPCatGroups, 16, 30, 712, 0, 4, 8, 40, 232, 0},
    {0x40, 2031, 1, 0, 720, 6, 14672, 0, 92, 272, 1712, 10352, 0},
    {0x80, 2032, 2, 0, 48, 90, 5012, 0, 8, 20, 116, 692, 0},
};

// Adds a raw look at the slot file, so type and storage byte are checked as they lie on disk and
// not as the store reports them.
class WhoCatTest : public WhoCatFixture {
protected:
    // The .gfl slot of a record: its type word and storage byte.
    void slotOf(int32_t rec, uint16_t* type, uint8_t* storage) {
        // A failed ASSERT here returns from this helper only and leaves both outputs unset, which
        // is why callers start them at 0.
        std::FILE* f = std::fopen((base + ".gfl").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        unsigned char slot[12];
        // Slots are 12 bytes after a 20-byte head and records count from 1, so record 4 has its
        // slot at 20 + 36 = 56.
        std::fseek(f, 20 + (rec - 1) * 12, SEEK_SET);
        ASSERT_EQ(std::fread(slot, 1, 12, f), 12u);
        std::fclose(f);
        *type = nble::U16(slot + 10);
        *storage = slot[8];
    }
    // Shared lists have a fixed record number. Personal ones are looked up in the user record that
    // SetUp filled.
    int32_t recordOf(const ListCase& c) { return c.record ? c.record : userField(c.userField); }
};

// Each list written from memory lands at the stored offsets: the last item
// with a full 12-character name, its description block, row and sort entry.
TEST_F(WhoCatTest, ListsAreStoredAtTheirOffsets) {
    for (const ListCase& c : kLists) {
        SCOPED_TRACE(c.bit);
        CVWhoCatList& list = *lists().List(c.bit);
        ASSERT_EQ(list.Layout().bodyBytes, c.body);
        // The last item is the sharpest probe of the layout: a wrong size in one of the parts
        // shifts its offsets or pushes it past the body.
        const short last = short(c.capacity - 1);
        addItem(list, last, "ABCDEFGHIJKL");
        // One description block serves 16 items, so item 719 belongs to block 719 / 16 = 44.
        list.SetDescBlock(short(last / 16), 0x01020304);
        list.Row(last)[c.rowBytes - 1] = 0x80;
        // Bit 47 is the top bit of its byte, like the last bit of the 48-item list, so one
        // expected value of 0x80 serves both lists that have special bits.
        if (c.special) list.SetSpecialBit(last < 48 ? last : 47, true);
        // The cast holds because the 0x04 row is the only one with a userRecs offset, and that
        // list is the shared who names. Slot 719 starts at 14762 + 2876 = 17638 and fills the last
        // 4 bytes of the body.
        if (c.userRecs) static_cast<NBSWhoNames&>(list).SetUserRecord(719, 0x0A0B0C0D);
        writeList(list);

        const int32_t rec = recordOf(c);
        ASSERT_EQ(list.RecNo(), rec);
        uint16_t type = 0;
        uint8_t storage = 0;
        slotOf(rec, &type, &storage);
        EXPECT_EQ(type, c.recType);
        // The 0x8000 given with the type at allocation is not part of the stored type word; it
        // shows up as this bit of the storage byte.
        EXPECT_EQ(storage & 0x80, 0x80) << "stored compressible";

        Bytes b = body(rec);
        ASSERT_EQ(b.size(), c.body);
        EXPECT_EQ(nble::U16(&b[0]), 1);
        // The capacities are multiples of 8, so the last item has the top bit of its byte: item
        // 719 sits in byte 2 + 89 = 91.
        EXPECT_EQ(b[2 + last / 8], 0x80) << "in-use bit of the last item";
        if (c.special) {
            EXPECT_EQ(b[c.special + (last < 48 ? last : 47) / 8], 0x80);
        }
        EXPECT_EQ(nble::U32(&b[c.desc + 4 * (last / 16)]), 0x01020304u);
        // The block count is rounded up to whole blocks of 16: 720 items need 45 blocks, and 182 +
        // 4 * 45 = 362 is where the sort entries begin.
        EXPECT_EQ(c.desc + 4 * ((c.capacity + 15) / 16), c.sort);
        // The list was empty before addItem, so its one item takes sort position 0 whatever its
        // index is.
        EXPECT_EQ(nble::U16(&b[c.sort]), last);
        // A name of 12 characters fills its slot and is stored without a terminator.
        EXPECT_EQ(std::memcmp(&b[c.names + 12 * last], "ABCDEFGHIJKL", 12), 0);
        EXPECT_EQ(c.names + 12 * c.capacity, c.rows);
        EXPECT_EQ(b[c.rows + c.rowBytes * c.capacity - 1], 0x80);
        if (c.userRecs) {
            EXPECT_EQ(nble::U32(&b[c.userRecs + 4 * 719]), 0x0A0B0C0Du);
        }

        // Read back into a fresh object: the 12-character name whole.
        std::unique_ptr<CVWhoCatList> back = c.record ? std::make_unique<CVWhoCatList>(db(), c.bit)
                                                      : std::make_unique<CVPersonalWhoCatList>(db(), c.bit);
        ASSERT_EQ(back->Read(eLockNone), 0);
        char name[20];
        // The rows start right behind this name, so a copy that waited for a terminator would run
        // on into row data. The buffer is longer than 13 bytes to let such an overrun show.
        back->GetName(last, name, sizeof name);
        EXPECT_STREQ(name, "ABCDEFGHIJKL");
        EXPECT_EQ(std::memcmp(back->Body(), b.data(), c.body), 0);
    }
}

// A list never written reads as empty.
TEST_F(WhoCatTest, AListWithoutBodyReadsEmpty) {
    // Set in memory and never written, so a Read that left the old contents alone would still
    // report 3.
    lists().sCatNames.SetCount(3);
    ASSERT_EQ(lists().sCatNames.Read(eLockNone), 0);
    EXPECT_EQ(lists().sCatNames.Count(), 0);
}

// Damaged list bodies give 208, keep the copy in memory and leave no lock.
TEST_F(WhoCatTest, DamagedListsAreRefused) {
    CVWhoCatList& list = lists().sWhoGroups; // 48 items, record 4
    addItem(list, 5, "Team");
    // The snapshot serves twice: it is the base of the damaged copies, and it is what memory must
    // still hold after each refused read.
    const Bytes good(list.Body(), list.Body() + list.Layout().bodyBytes);
    struct Damage {
        const char* what;
        Bytes bytes;
        CVError code;
    };
    Bytes countTooBig = good;
    // One more than the capacity of 48, the smallest count that must be refused.
    nble::Put16(&countTooBig[0], 49);
    Bytes sortOutside = good;
    // In this list the sort entries begin at byte 26. Valid indexes are 0 to 47, so 48 is the
    // first one outside.
    nble::Put16(&sortOutside[26], 48);
    Bytes sortFarOutside = good;
    // With a count of 2 the second sort entry, at byte 28, becomes part of the list and has to be
    // checked.
    nble::Put16(&sortFarOutside[0], 2);
    // Taken as a signed 16-bit number this is -1, which a check against the upper bound alone
    // would let through.
    nble::Put16(&sortFarOutside[28], 0xFFFF);
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    // A longer body is of another length, coded or not: 208 before any decoding.
    const Damage cases[] = {{"count above capacity", countTooBig, cverr::kDamaged208},
                            {"sort entry at capacity", sortOutside, cverr::kDamaged208},
                            {"sort entry far outside", sortFarOutside, cverr::kDamaged208},
                            {"short body", shorter, cverr::kDamaged208},
                            {"long body", longer, cverr::kDamaged208}};
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        put(4, d.bytes);
        // Whatever lock was asked for, a refused read has to give it back. The caller gets an
        // error and has no reason to unlock.
        for (eLockModes mode : {eLockNone, eLockShared, eLockUpdate}) {
            EXPECT_EQ(list.Read(mode), d.code);
            EXPECT_EQ(store().HowLockedRec(4), 0);
            EXPECT_EQ(std::memcmp(list.Body(), good.data(), good.size()), 0);
        }
    }
    // The good list reads again.
    put(4, good);
    // On success the lock that was asked for stays with the caller, who has to release it.
    EXPECT_EQ(list.Read(eLockUpdate), 0);
    EXPECT_EQ(store().HowLockedRec(4), eLockUpdate);
    EXPECT_EQ(list.Lock(eLockUpdate, 0), 0);
}

// A read cuts the member's normal search down to the items in use; after a
// who list the who bits are refreshed.
TEST_F(WhoCatTest, ReadNarrowsTheNormalSearch) {
    // Starting from all bits set shows both what a read clears and what it leaves. The who part
    // has 8 + 2 bytes for the personal lists, then 90 for shared names (bytes 10 to 99) and 6 for
    // shared groups.
    std::memset(member().user + wcuser::kNormalWho, 0xFF, 106);
    std::memset(member().user + wcuser::kNormalCat, 0xFF, 128);
    addItem(lists().sWhoNames, 0, "Ann");
    addItem(lists().sWhoNames, 9, "Bob");
    writeList(lists().sWhoNames);
    addItem(lists().pCatNames, 2, "Home");
    writeList(lists().pCatNames);

    ASSERT_EQ(lists().sWhoNames.Read(eLockNone), 0);
    // Writing the two lists above did not call the hook, so this one call comes from the read.
    EXPECT_EQ(member().fixups, 1);
    const unsigned char* who = member().user + wcuser::kNormalWho;
    // Items 0 and 9 are in use: item 0 is bit 0 of byte 10, item 9 is bit 1 of byte 11.
    EXPECT_EQ(who[10], 0x01);
    EXPECT_EQ(who[11], 0x02);
    for (int i = 12; i < 100; ++i) EXPECT_EQ(who[i], 0) << i;
    EXPECT_EQ(who[0], 0xFF) << "other lists' parts stay";
    EXPECT_EQ(who[100], 0xFF);

    ASSERT_EQ(lists().pCatNames.Read(eLockNone), 0);
    EXPECT_EQ(member().fixups, 1) << "no refresh after a category list";
    const unsigned char* cat = member().user + wcuser::kNormalCat;
    // The personal category names take the first 30 bytes, 240 items at one bit each. Item 2 is
    // bit 2, so 0x04 is left.
    EXPECT_EQ(cat[0], 0x04);
    for (int i = 1; i < 30; ++i) EXPECT_EQ(cat[i], 0);
    EXPECT_EQ(cat[30], 0xFF);
}

// Personal lists follow the current user record; without one they refuse.
TEST_F(WhoCatTest, PersonalListsNeedACurrentMember) {
    // The test member now returns a null user record, so a personal list has nowhere to look up
    // its record number.
    member().hasUser = false;
    EXPECT_EQ(lists().pWhoNames.Read(eLockNone), cverr::kWrongState);
    EXPECT_EQ(lists().pWhoNames.TableRecord(), 0);
    member().hasUser = true;
    EXPECT_EQ(lists().pWhoNames.Read(eLockNone), 0);
    // Both numbers come from the user record, while the shared lists below have fixed table
    // records that hold for any member.
    EXPECT_EQ(lists().pWhoNames.RecNo(), userField(wcuser::kPWhoNames));
    EXPECT_EQ(lists().pWhoNames.TableRecord(), userField(wcuser::kPWhoNamesTable));
    EXPECT_EQ(lists().sWhoNames.TableRecord(), 7);
    EXPECT_EQ(lists().sCatGroups.TableRecord(), 6);
}

TEST_F(WhoCatTest, NamesKeepTwelveCharacters) {
    CVWhoCatList& list = lists().sCatNames;
    list.SetName(3, "Longer than twelve");
    // The twelfth character is the blank before "twelve"; the cut does not trim it.
    EXPECT_EQ(std::memcmp(list.NameBytes(3), "Longer than ", 12), 0);
    char out[13];
    list.GetName(3, out, sizeof out);
    EXPECT_STREQ(out, "Longer than ");
    // The size given to GetName includes the terminator, so 5 bytes take 4 characters.
    char small[5];
    list.GetName(3, small, sizeof small);
    EXPECT_STREQ(small, "Long");
    // A shorter name has to clear the rest of the slot. Otherwise the tail of the old name would
    // stay in the stored bytes.
    list.SetName(3, "Ab");
    EXPECT_EQ(std::memcmp(list.NameBytes(3), "Ab\0\0\0\0\0\0\0\0\0\0", 12), 0);
}

// Item 719 of the shared categories: block 44, byte 915.
TEST_F(WhoCatTest, DescriptionOfTheLastItem) {
    // Blocks hold 16 descriptions of 61 bytes. 719 / 16 gives block 44 with 15 left over, and slot
    // 15 starts at 15 * 61 = 915.
    EXPECT_EQ(NBWhoCatDescBuf::BlockOf(719), 44);
    EXPECT_EQ(NBWhoCatDescBuf::SlotOf(719) * 61, 915);
    EXPECT_EQ(lists().sCatNames.Layout().DescEntries(), 45);

    const int32_t rec = alloc(2037 | 0x8000);
    NBWhoCatDescBuf desc(db());
    ASSERT_EQ(desc.Read(rec, eLockUpdate), 0);
    // Ten characters more than a slot takes. Being in the last slot, an uncut text would run past
    // the end of the block.
    std::string text(70, 'd');
    desc.SetDescription(NBWhoCatDescBuf::SlotOf(719), text.c_str());
    ASSERT_EQ(desc.Write(rec), 0);
    // Write also ends the update lock taken by Read, so the caller does not unlock after a
    // successful write.
    EXPECT_EQ(store().HowLockedRec(rec), 0);
    uint16_t type = 0;
    uint8_t storage = 0;
    slotOf(rec, &type, &storage);
    EXPECT_EQ(type, 2037);
    EXPECT_EQ(storage & 0x80, 0x80);
    Bytes b = body(rec);
    ASSERT_EQ(b.size(), 976u);
    // The last byte of slot 14, which must stay untouched by a write to slot 15.
    EXPECT_EQ(b[914], 0);
    for (int i = 915; i < 975; ++i) EXPECT_EQ(b[i], 'd') << i;
    EXPECT_EQ(b[975], 0) << "60 characters and a terminator";

    NBWhoCatDescBuf back(db());
    ASSERT_EQ(back.Read(rec, eLockNone), 0);
    char out[80];
    back.GetDescription(15, out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(60, 'd'));
    // A damaged block (of another length) reads as 208 and clears.
    put(rec, Bytes(900, 'x'));
    // The block should be 976 bytes. Unlike a refused list, the buffer is emptied here, so text of
    // the earlier block cannot be taken for this one.
    EXPECT_EQ(back.Read(rec, eLockNone), cverr::kDamaged208);
    back.GetDescription(15, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// User groups get an entry set in the group tables 10 and 12.
TEST_F(WhoCatTest, UserGroupsOwnTheirGroupSets) {
    NBSWhoGroups& groups = lists().sWhoGroups;
    ASSERT_EQ(groups.ChangeIsUserGroupStatus(1, 7), 0);
    EXPECT_TRUE(groups.IsUserGroup(7));
    int32_t sets[2];
    int t = 0;
    // Both tables hold one 4-byte set number for each of the 48 groups, with -1 for a group that
    // has no set.
    for (int32_t table : {10, 12}) {
        Bytes b = body(table);
        ASSERT_EQ(b.size(), 192u);
        for (int g = 0; g < 48; ++g)
            if (g != 7) {
                EXPECT_EQ(int32_t(nble::U32(&b[4 * g])), -1) << g;
            }
        // Entry 7 lies at 4 * 7 = 28. The numbers are kept to show later that a repeated call
        // keeps the set and that switching off frees it.
        sets[t] = int32_t(nble::U32(&b[28]));
        stBitStrRec image;
        ASSERT_EQ(db().GetBitStrRecMgr().ReadRec(sets[t], &image, eLockShared), 0);
        EXPECT_EQ(image.type, t == 0 ? 1100 : 1110);
        // ReadRec took a shared lock on the set. It is given back here so that it does not stand
        // in the way when the set is freed below.
        ASSERT_EQ(db().GetBitStrRecMgr().LockRec(sets[t], eLockShared, 0), 0);
        EXPECT_EQ(store().HowLockedRec(table), 0);
        ++t;
    }
    // Already so: nothing changes.
    ASSERT_EQ(groups.ChangeIsUserGroupStatus(1, 7), 0);
    // A second set for the same group would leave the first one allocated with nothing pointing to
    // it.
    EXPECT_EQ(int32_t(nble::U32(&body(10)[28])), sets[0]);

    ASSERT_EQ(groups.ChangeIsUserGroupStatus(0, 7), 0);
    EXPECT_FALSE(groups.IsUserGroup(7));
    for (int32_t table : {10, 12}) EXPECT_EQ(int32_t(nble::U32(&body(table)[28])), -1);
    stBitStrRec image;
    EXPECT_NE(db().GetBitStrRecMgr().ReadRec(sets[0], &image, eLockShared), 0) << "the set is freed";

    EXPECT_EQ(groups.ChangeIsUserGroupStatus(1, 48), cverr::kIllegalArgument);
}

// A failure at the second table undoes the first and keeps the bit.
TEST_F(WhoCatTest, AFailedUserGroupChangeIsUndone) {
    // A table is 192 bytes long. Table 12 is damaged because it is the second one handled, so the
    // change fails after table 10 has been done.
    put(12, Bytes(10, 0)); // a damaged group table
    NBSWhoGroups& groups = lists().sWhoGroups;
    EXPECT_EQ(groups.ChangeIsUserGroupStatus(1, 3), cverr::kDamaged208);
    EXPECT_FALSE(groups.IsUserGroup(3));
    Bytes b = body(10);
    ASSERT_EQ(b.size(), 192u);
    // Entry 3 at byte 12 is back to -1, so table 10 does not point to a set that was freed again.
    EXPECT_EQ(int32_t(nble::U32(&b[12])), -1);
    EXPECT_EQ(store().HowLockedRec(10), 0);
    EXPECT_EQ(store().HowLockedRec(12), 0);
    EXPECT_EQ(db().GetBitStrRecMgr().FixedFile().IsOpen(), true);
    // Every set allocated was freed again: the set file holds no record.
    stBitStrRec image;
    EXPECT_NE(db().GetBitStrRecMgr().ReadRec(1, &image, eLockShared), 0);
}

TEST_F(WhoCatTest, MembersAreSetUpOnce) {
    NBSWhoNames& names = lists().sWhoNames;
    // The name is needed as well as the bit: the set-up hook is given the name the list holds for
    // this index.
    addItem(names, 4, "Carla");
    member().setupRecord = 77;
    ASSERT_EQ(names.ChangeIsUserStatus(1, 4), 0);
    ASSERT_EQ(member().setups.size(), 1u);
    EXPECT_EQ(member().setups[0].name, "Carla");
    EXPECT_EQ(member().setups[0].member, 4);
    EXPECT_TRUE(names.IsUser(4));
    EXPECT_EQ(names.UserRecord(4), 77);
    ASSERT_EQ(member().readBacks.size(), 1u);
    // This is the current member's own record from SetUp, not the new member's record 77.
    EXPECT_EQ(member().readBacks[0], userRec) << "the current member is read back";

    // A member already: its records are kept.
    ASSERT_EQ(names.ChangeIsUserStatus(1, 4), 0);
    EXPECT_EQ(member().setups.size(), 1u);

    // Off clears the bit only.
    ASSERT_EQ(names.ChangeIsUserStatus(0, 4), 0);
    EXPECT_FALSE(names.IsUser(4));
    // The record number outlives the user bit, so a slot that is not zero does not prove that the
    // item is a member; IsUser does.
    EXPECT_EQ(names.UserRecord(4), 77);

    // A failed set-up leaves the bit and the slot as they were.
    member().setupResult = cverr::kDiskFull;
    // The hook is called although slot 4 still holds 77: whether a set-up is needed depends on the
    // bit. On failure the hook hands back record 0, which must not replace the 77.
    EXPECT_EQ(names.ChangeIsUserStatus(1, 4), cverr::kDiskFull);
    EXPECT_FALSE(names.IsUser(4));
    EXPECT_EQ(names.UserRecord(4), 77);

    EXPECT_EQ(names.ChangeIsUserStatus(1, 720), cverr::kIllegalArgument);
}

// ---- change counters ----

class CountersTest : public WhoCatTest {
protected:
    // Builds a selection with item n at bit n % 8 of byte n / 8, so 719 becomes 0x80 in byte 89.
    static st_selected_who who(std::initializer_list<int> names, std::initializer_list<int> groups = {}) {
        st_selected_who s{};
        for (int n : names) s.sNames[n / 8] |= 1 << (n % 8);
        for (int g : groups) s.sGroups[g / 8] |= 1 << (g % 8);
        s.pNames[0] = 0xFF; // personal items are not counted
        return s;
    }
    static st_selected_cat cat(std::initializer_list<int> names, std::initializer_list<int> groups = {}) {
        st_selected_cat s{};
        for (int n : names) s.sNames[n / 8] |= 1 << (n % 8);
        for (int g : groups) s.sGroups[g / 8] |= 1 << (g % 8);
        return s;
    }
};

TEST_F(CountersTest, UpdateCountsTheSharedItems) {
    NBWcSerialNums counters(db());
    st_selected_who w = who({3, 719}, {47});
    st_selected_cat c = cat({0}, {5});
    ASSERT_EQ(counters.Update(&w, &c, 0), 0);
    EXPECT_EQ(store().HowLockedRec(14), 0);
    Bytes b = body(14);
    ASSERT_EQ(b.size(), 1538u);
    // The body is a 2-byte write counter followed by one byte per shared item: 720 who names from
    // 2, 48 who groups from 722, 720 categories from 770 and 48 category groups from 1490, 1538
    // bytes in total.
    EXPECT_EQ(nble::U16(&b[0]), 1) << "write counter";
    EXPECT_EQ(b[2 + 3], 1);
    EXPECT_EQ(b[2 + 719], 1);
    EXPECT_EQ(b[722 + 47], 1);
    EXPECT_EQ(b[770 + 0], 1);
    EXPECT_EQ(b[1490 + 5], 1);
    int sum = 0;
    for (unsigned char x : b) sum += x;
    // One for the write counter and five for the selected items. The eight personal bits set by
    // who() would have raised the sum.
    EXPECT_EQ(sum, 6);
    // The manager's copy was level: counted too, and the member's copy
    // written with the database's counters.
    EXPECT_EQ(lists().Counters().WhoName(3), 1);
    EXPECT_EQ(lists().Counters().CatGroup(5), 1);
    Bytes m = body(userField(wcuser::kCounters));
    ASSERT_EQ(m.size(), 1538u);
    // The write counter of the member's copy is 2 while record 14 has 1, so the two bodies are not
    // equal byte for byte.
    EXPECT_EQ(nble::U16(&m[0]), 2);
    EXPECT_EQ(m[2 + 719], 1);

    // Nothing selected: no write unless forced.
    st_selected_who none{};
    ASSERT_EQ(counters.Update(&none, nullptr, 0), 0);
    EXPECT_EQ(nble::U16(&body(14)[0]), 1);
    // The last argument forces the write, which moves the write counter even though no item was
    // selected.
    ASSERT_EQ(counters.Update(&none, nullptr, 1), 0);
    EXPECT_EQ(nble::U16(&body(14)[0]), 2);
    EXPECT_EQ(store().HowLockedRec(14), 0);
}

TEST_F(CountersTest, CountersWrap) {
    Bytes b(1538, 0);
    // Item counters are single bytes, so 255 goes to 0. A reader may therefore test them for being
    // different, but not for being greater.
    b[2 + 10] = 0xFF;
    nble::Put16(&b[0], 0xFFFF);
    put(14, b);
    NBWcSerialNums counters(db());
    st_selected_who w = who({10});
    ASSERT_EQ(counters.Update(&w, nullptr, 0), 0);
    Bytes after = body(14);
    EXPECT_EQ(after[12], 0);
    EXPECT_EQ(nble::U16(&after[0]), 0);
}

// A counters record that cannot be decoded is started afresh.
TEST_F(CountersTest, UndecodableCountersAreRecreated) {
    Bytes b(1538, 0);
    // A value other than zero, so that a fresh record of zeros can be told from the one stored
    // here.
    b[100] = 5;
    put(14, b);
    // The files are edited behind the store's back, so it is closed first and opened again
    // afterwards.
    store().Close();
    {
        // The coded body in .gvl: replace its first words by runs that pass
        // the record's length.
        std::FILE* f = std::fopen((base + ".gfl").c_str(), "rb");
        unsigned char slot[12];
        // Record 14 has slot 13 counted from 0. Bytes 2 to 5 of the slot give the position of the
        // body in .gvl, and a 10-byte header lies just before that position.
        std::fseek(f, 20 + 13 * 12, SEEK_SET);
        ASSERT_EQ(std::fread(slot, 1, 12, f), 12u);
        std::fclose(f);
        const uint32_t pos = nble::U32(slot + 2);
        f = std::fopen((base + ".gvl").c_str(), "r+b");
        unsigned char header[10];
        std::fseek(f, pos - 10, SEEK_SET);
        ASSERT_EQ(std::fread(header, 1, 10, f), 10u);
        // On a plain body the edit below would merely change counter values, and the failure to
        // decode would not be tested.
        ASSERT_TRUE(header[2] & 0x80) << "stored coded";
        // The four bytes written below must stay inside this body and not reach into what follows
        // it in the file.
        ASSERT_GE(nble::U16(header), 4);
        const unsigned char runs[4] = {0xFF, 0x8F, 0xFF, 0x8F};
        std::fseek(f, pos, SEEK_SET);
        ASSERT_EQ(std::fwrite(runs, 1, 4, f), 4u);
        std::fclose(f);
    }
    CVFileSpec spec(base.c_str());
    ASSERT_EQ(store().Open(&spec, CVFile::kShareDenyNone), 0);

    NBWcSerialNums counters(db());
    // A mark in memory, so the zeros checked below must come from ReadDB and not from the object's
    // construction.
    counters.Body()[7] = 9;
    ASSERT_EQ(counters.ReadDB(eLockUpdate), 0);
    EXPECT_EQ(store().HowLockedRec(14), eLockUpdate) << "the asked lock is held";
    for (unsigned i = 0; i < NBWcSerialNums::kBodyBytes; ++i) ASSERT_EQ(counters.Body()[i], 0) << i;
    ASSERT_EQ(counters.LockDB(eLockUpdate, 0), 0);
    // The fresh record is stored as well, so later readers do not meet the same failure.
    EXPECT_EQ(body(14), Bytes(1538, 0));
    EXPECT_TRUE(sink.alerts.empty()) << "212 is not reported";
}

TEST_F(CountersTest, OtherFailuresAreReported) {
    // A body of the wrong length gives 208, which is reported and not repaired, in contrast to the
    // undecodable body in the test before.
    put(14, Bytes(100, 1));
    NBWcSerialNums counters(db());
    EXPECT_EQ(counters.ReadDB(eLockNone), cverr::kDamaged208);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_NE(sink.alerts[0].text.find("Error Code: 208"), std::string::npos) << sink.alerts[0].text;
    EXPECT_NE(sink.alerts[0].text.find("whocat"), std::string::npos);
}

// Another workstation's change moves the database counters: a comparison
// with this workstation's copy tells it to reload.
TEST_F(CountersTest, AChangeOnAnotherWorkstationAsksForAReload) {
    ASSERT_EQ(lists().Counters().ReadDB(eLockNone), 0);
    // The state this workstation knows before the other one writes. Offsets 770 and 771 are the
    // counters of categories 0 and 1.
    const Bytes before(lists().Counters().Body(), lists().Counters().Body() + 1538);
    std::string path = base;
    Bytes user(member().user, member().user + wcuser::kBodyBytes);
    cvtest::Workstation other([path, user](cvtest::Workstation& ws) {
        Station s;
        // The return values differ by step, so the result of join() tells which step failed.
        if (s.Open(path, false, user.data())) return 1;
        CVWhoCatList& names = s.lists().sCatNames;
        if (names.Read(eLockUpdate)) return 2;
        names.SetName(0, "Travel");
        names.SetInUse(0, true);
        names.SetSortEntry(0, 0);
        names.SetCount(1);
        if (names.Write()) return 3;
        NBWcSerialNums counters(s.db);
        st_selected_cat c{};
        c.sNames[0] = 1;
        // The list is written first and counted afterwards. A station that sees the new counter
        // and reloads then finds the new list.
        if (counters.Update(nullptr, &c, 0)) return 4;
        ws.signal('c');
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'c');
    ASSERT_EQ(other.join(), 0);

    NBWcSerialNums now(db());
    ASSERT_EQ(now.ReadDB(eLockNone), 0);
    // The write counter tells that something changed; the item counters tell which items, so
    // category 1 must not have moved.
    EXPECT_NE(now.WriteCounter(), nble::U16(before.data())) << "reload";
    EXPECT_NE(now.CatName(0), before[770]) << "category 0's sets moved";
    EXPECT_EQ(now.CatName(1), before[771]);
    ASSERT_EQ(lists().sCatNames.Read(eLockNone), 0);
    char name[13];
    lists().sCatNames.GetName(0, name, sizeof name);
    EXPECT_STREQ(name, "Travel");
}

// Two workstations count the same item: the second one's copy is behind, so
// its member copy is not written.
TEST_F(CountersTest, TheSecondWorkstationIsBehind) {
    st_selected_who w = who({6});
    ASSERT_EQ(lists().Counters().ReadDB(eLockNone), 0);
    NBWcSerialNums mine(db());
    ASSERT_EQ(mine.Update(&w, nullptr, 0), 0);
    // The manager's copy matched the stored counters before this update, so it was counted along.
    EXPECT_EQ(lists().Counters().WhoName(6), 1);
    const int32_t ownCopy = userField(wcuser::kCounters);
    ASSERT_EQ(body(ownCopy).size(), 1538u);

    // The other member's own copy.
    const int32_t otherCopy = alloc(2038 | 0x8000);
    Bytes user(member().user, member().user + wcuser::kBodyBytes);
    // A record of its own, so that a copy written by the other station could not be confused with
    // the one written above.
    PutUserField(user.data(), wcuser::kCounters, otherCopy);
    std::string path = base;
    cvtest::Workstation other([path, user](cvtest::Workstation& ws) {
        Station s;
        if (s.Open(path, false, user.data())) return 1;
        st_selected_who sel{};
        sel.sNames[0] = 1 << 6;
        NBWcSerialNums counters(s.db);
        if (counters.Update(&sel, nullptr, 0)) return 2;
        // This station never read the counters: its copy has 0 for item 6 while the database
        // already had 1. Counting it to 1 would hide the missed change.
        if (s.lists().Counters().WhoName(6) != 0) return 3;
        ws.signal('u');
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'u');
    ASSERT_EQ(other.join(), 0);
    EXPECT_EQ(body(14)[2 + 6], 2);
    EXPECT_TRUE(body(otherCopy).empty()) << "the behind copy is not written";
}

// The database copy cannot be written while another workstation reads it:
// the update fails, and no copy in memory runs ahead of the stored one, so a
// later change of the same counter by another workstation still asks this
// one to reload.
TEST_F(CountersTest, AFailedWriteCountsNothingInMemory) {
    ASSERT_EQ(lists().Counters().ReadDB(eLockNone), 0);
    const Bytes ownBefore = body(userField(wcuser::kCounters));
    std::string path = base;
    cvtest::Workstation reader([path](cvtest::Workstation& ws) {
        Station s;
        if (s.Open(path, false, nullptr)) return 1;
        // Held until the parent calls release(), so the update below runs while this shared lock
        // stands in its way.
        if (s.db.GetRecordMgr().LockRec(NBWcSerialNums::kDbRecord, eLockShared, 1)) return 2;
        ws.signal('r');
        ws.waitParent();
        return s.db.GetRecordMgr().LockRec(NBWcSerialNums::kDbRecord, eLockShared, 0) ? 3 : 0;
    });
    ASSERT_EQ(reader.waitChild(), 'r');
    NBWcSerialNums counters(db());
    st_selected_who w = who({5});
    // Makes the conflict fail at once. The reader is released further down in this same thread, so
    // waiting for it here could not succeed.
    store().SlotFile().SetLockMode(CVFile::kLockNoWait);
    EXPECT_NE(counters.Update(&w, nullptr, 0), 0);
    // Cleared before the remaining checks, which lock and read through the same store.
    store().SlotFile().ClearLockMode();
    reader.release();
    ASSERT_EQ(reader.join(), 0);

    EXPECT_EQ(store().HowLockedRec(NBWcSerialNums::kDbRecord), 0);
    const Bytes stored = body(NBWcSerialNums::kDbRecord);
    // Record 14 may have no body yet, since nothing was written to it, so the size is looked at
    // before indexing.
    EXPECT_EQ(stored.empty() ? 0 : stored[2 + 5], 0) << "nothing stored";
    EXPECT_EQ(lists().Counters().WhoName(5), 0) << "the manager's copy is level with the stored one";
    EXPECT_EQ(counters.WhoName(5), 0);
    // The caller's own object is also left uncounted, so another try after the failure starts from
    // the stored values.
    EXPECT_EQ(counters.WriteCounter(), 0);
    EXPECT_EQ(body(userField(wcuser::kCounters)), ownBefore) << "the member's copy is not written";

    // Another workstation now counts item 5: this one sees that it moved.
    Bytes user(member().user, member().user + wcuser::kBodyBytes);
    cvtest::Workstation other([path, user](cvtest::Workstation& ws) {
        Station s;
        if (s.Open(path, false, user.data())) return 1;
        st_selected_who sel{};
        sel.sNames[0] = 1 << 5;
        NBWcSerialNums c(s.db);
        if (c.Update(&sel, nullptr, 0)) return 2;
        ws.signal('u');
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'u');
    ASSERT_EQ(other.join(), 0);
    NBWcSerialNums now(db());
    ASSERT_EQ(now.ReadDB(eLockNone), 0);
    // The database has 1 and this copy still has 0. Had the failed update counted in memory, both
    // would be 1 and the other station's change would go unnoticed.
    EXPECT_NE(now.WhoName(5), lists().Counters().WhoName(5)) << "reload";
}

// ---- standard assignments ----

TEST_F(WhoCatTest, StandardAssignmentsCountSharedItems) {
    NBStdAssignment std_(db());
    ASSERT_EQ(std_.Read(eLockUpdate, 1), 0);
    st_selected_who before{}, after{};
    after.sNames[0] = 0x03;  // names 0 and 1 come
    after.sGroups[5] = 0x80; // group 47 comes
    after.pNames[0] = 0xFF;  // personal: not counted
    // Works on the difference of the two selections: a bit that is new in the second counts up, a
    // bit that is gone counts down.
    std_.UpdateWhoBytes(&before, &after);
    st_selected_cat cb{}, ca{};
    ca.sNames[89] = 0x80; // category 719
    ca.sGroups[0] = 0x01;
    std_.UpdateCatBytes(&cb, &ca);
    std_.UpdateWhoBytes(&after, &after); // equal: nothing
    ASSERT_EQ(std_.Write(), 0);
    Bytes b = body(16);
    ASSERT_EQ(b.size(), 3072u);
    // The body has a 2-byte counter per shared item: categories from 0, category groups from 1440,
    // who names from 1536 and who groups from 2976, up to 3072.
    EXPECT_EQ(nble::U16(&b[1536 + 0]), 1);
    EXPECT_EQ(nble::U16(&b[1536 + 2]), 1);
    EXPECT_EQ(nble::U16(&b[2976 + 94]), 1);
    EXPECT_EQ(nble::U16(&b[2 * 719]), 1);
    EXPECT_EQ(nble::U16(&b[1440]), 1);
    int sum = 0;
    for (unsigned char x : b) sum += x;
    // Two names, group 47, category 719 and category group 0. Personal bits or the call with equal
    // selections would have added more.
    EXPECT_EQ(sum, 5);

    // Going: counted down, never below zero.
    st_selected_who gone{};
    std_.UpdateWhoBytes(&after, &gone);
    // The same items go a second time. The counters are already 0, and an unsigned 16-bit counter
    // would otherwise wrap to 65535.
    std_.UpdateWhoBytes(&after, &gone);
    EXPECT_EQ(std_.Counter(NBStdAssignment::kOffWho, 0), 0);
    EXPECT_EQ(std_.Counter(NBStdAssignment::kOffWhoGroups, 47), 0);
    EXPECT_EQ(std_.Counter(NBStdAssignment::kOffCat, 719), 1);
}

// ---- rights ----

TEST_F(WhoCatTest, AddModifyRights) {
    CatAddModRights rights(db());
    ASSERT_EQ(rights.Read(eLockUpdate), 0);
    rights.SetRights(1, 1);
    rights.SetRights(5, 1);
    rights.SetRights(719, 1);
    ASSERT_EQ(rights.Write(), 0);
    Bytes b = body(24);
    ASSERT_EQ(b.size(), 90u);
    // Items 1 and 5 are 0x02 and 0x20 in byte 0; item 719 is the top bit of byte 89, the last one.
    EXPECT_EQ(b[0], 0x22);
    EXPECT_EQ(b[89], 0x80);
    uint16_t type = 0;
    uint8_t storage = 0;
    slotOf(24, &type, &storage);
    EXPECT_EQ(type, 2039);
    EXPECT_EQ(storage, 0) << "stored plain";

    CatAddModRights back(db());
    ASSERT_EQ(back.Read(eLockNone), 0);
    db().MasterInfo().SetCreator(9);
    // Item 0 has rights although its bit is clear in 0x22, so the stored bits alone do not answer
    // the question.
    EXPECT_TRUE(back.HasRights(0));
    EXPECT_FALSE(back.HasRights(1)) << "the guest never, bit or not";
    EXPECT_TRUE(back.HasRights(5));
    EXPECT_FALSE(back.HasRights(6));
    EXPECT_TRUE(back.HasRights(9)) << "the creator";
    EXPECT_TRUE(back.HasRights(719));
    // The error info outlives single calls, so it is cleared to make sure the code checked below
    // comes from this call.
    CVDBErrorInfo().code = 0;
    EXPECT_FALSE(back.HasRights(720));
    EXPECT_EQ(CVDBErrorInfo().code, cverr::kWrongState);
    // Item 720 would be in byte 90, just past the 90 bytes. Out-of-range items are dropped on both
    // sides.
    back.SetRights(720, 1);
    back.SetRights(-1, 1);
    EXPECT_EQ(std::memcmp(back.Bits(), b.data(), 90), 0);
}

TEST(WhoCatAddModInfo, ResourcesAndBadCombinations) {
    stWhoCatAddModInfo info;
    info.IsWho(1);
    EXPECT_TRUE(info.IsResource());
    info.IsUser(1);
    EXPECT_FALSE(info.IsResource());
    CVDBErrorInfo().code = 0;
    // A bad combination leaves an error code but the value is still stored, so callers cannot rely
    // on the setters to refuse it.
    info.IsPersonal(1); // a personal member: traced, stored
    EXPECT_EQ(CVDBErrorInfo().code, cverr::kWrongState);
    EXPECT_EQ(info.personal, 1);
    info = stWhoCatAddModInfo{};
    info.IsUser(1); // a member category
    EXPECT_EQ(info.user, 1);
    // Not being a user is not enough to be a resource; the item must also be a who item.
    info.IsWho(0);
    EXPECT_FALSE(info.IsResource());
}

// ---- item cursors ----

TEST(WhoCatItems, OrderNamesThenTypes) {
    CVWhoIteratorItem a, b;
    a.SetName("anna");
    a.SetType(4);
    b.SetName("ANNA");
    b.SetType(1);
    // This order is the reverse of the merged list view, which puts the shared item first when
    // names are equal. Code that walks both must not assume one order.
    EXPECT_TRUE(b < a) << "equal names: personal names first";
    EXPECT_FALSE(a == b);
    b.SetType(4);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a <= b && a >= b);
    b.SetName("Anne");
    EXPECT_TRUE(a < b && b > a);
    EXPECT_EQ(a.CompareName("ANNA"), 0);
    EXPECT_LT(a.CompareName("bert"), 0);
    a.SetName("Much too long a name");
    EXPECT_STREQ(a.Name(), "Much too lon");
}

TEST(WhoCatItems, ExtremesAndTypes) {
    CVCatIteratorItem none, y;
    // Type 16 is the lowest category type, and with an empty name the item sorts at the very
    // front.
    EXPECT_EQ(none.Type(), 16) << "a new item is minimized";
    EXPECT_EQ(none.Name()[0], 0);
    none.Maximize();
    EXPECT_EQ(none.Type(), 128);
    // One past the last group index, 47, so the maximized item does not stand for a real group.
    EXPECT_EQ(none.Index(), 48);
    char out[13];
    none.GetName(out, sizeof out);
    EXPECT_STREQ(out, "None");
    y.SetName("\xFF\xFF\xFF"); // letters that fold to others must not pass it
    y.SetType(128);
    // Types are equal here, so the name decides. "None" as letters would sort before these bytes,
    // so a maximized item is not ordered by the text GetName returns.
    EXPECT_TRUE(y < none);
    y.SetName("\x9F\xDC");
    EXPECT_TRUE(y < none);
    EXPECT_TRUE(none.IsCategory());

    CVWhoIteratorItem who;
    who.Maximize();
    EXPECT_EQ(who.Type(), 8);
    EXPECT_FALSE(who.IsCategory());
    CVDBErrorInfo().code = 0;
    EXPECT_EQ(who.SetType(16), 16) << "stored all the same";
    EXPECT_EQ(CVDBErrorInfo().code, cverr::kWrongState);
    std::unique_ptr<CVWhoCatIteratorItem> fresh(who.NewIterator());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->IsCategory());
    // At this point who holds the foreign type 16. The new item takes the kind from the class and
    // starts minimized, so nothing of that type is carried over.
    EXPECT_EQ(fresh->Type(), 1);
    std::unique_ptr<CVWhoCatIteratorItem> cat(none.NewIterator());
    EXPECT_TRUE(cat->IsCategory());
    // Room for two characters and the terminator.
    char tiny[3];
    y.SetName("Abcdef");
    y.GetName(tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Ab");
}

} // namespace
