// The entry sets of saved and deleted entries: items without a set, the
// sets of phone calls, the change counters and the member's own sets, the
// numbers read from disk that cannot be used, the journal that puts every
// change back, and random saves, changes and deletes of every type against
// the sets a model derives from the entries that are left.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "db/entries/dispfail.h"
#include "db/storage/fixedlen.h"
#include "db/views/access.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/entrysets_support.h"

namespace {

using namespace estest;
using namespace entrysets;

class EntrySets : public SetsFixture {
protected:
    // Every stored set, by record (the fixed sets and those the tables name).
    std::map<int32_t, std::set<int32_t>> allSets() {
        std::map<int32_t, std::set<int32_t>> out;
        for (int32_t s = 1; s <= 44; ++s) out[s] = members(s);
        for (int32_t t : {5, 6, 7, 8, 9, 10, 11, 12, 19, 20, 21})
            for (int32_t s : table(t))
                if (NBIsSetRecord(s)) out[s] = members(s);
        for (unsigned f : {kPersonalCategoriesField, kSavedSetField, kSavedSetField2}) out[user().Field32(f)] = members(user().Field32(f));
        return out;
    }
    // Another workstation on the set file: on each step the parent releases
    // it reads the set setFor(step) names without waiting ('y' read and let
    // go again, 'n' refused), until 'q'; its 'o' is waited for here.
    std::unique_ptr<cvtest::Workstation> setReader(std::function<int32_t(char)> setFor) {
        const std::string bfl = base + ".bfl";
        auto ws = std::make_unique<cvtest::Workstation>([bfl, setFor](cvtest::Workstation& ws) {
            NBFixedLenFileMgr sets(nullptr);
            CVFileSpec spec(bfl.c_str());
            if (sets.Open(&spec, CVFile::kShareDenyNone)) return 1;
            sets.SetLockMode(CVFile::kLockNoWait);
            ws.signal('o');
            for (char step; (step = ws.waitParent()) != 'q';) {
                const int32_t set = setFor(step);
                if (sets.LockRec(set, eLockShared, 1) != 0) {
                    ws.signal('n');
                    continue;
                }
                sets.LockRec(set, eLockShared, 0);
                ws.signal('y');
            }
            return 0;
        });
        EXPECT_EQ(ws->waitChild(), 'o');
        return ws;
    }
    void putTableEntry(int32_t tableRecord, unsigned item, int32_t value) {
        Bytes b = desk.body(tableRecord);
        nble::Put32(&b[4 * item], uint32_t(value));
        desk.put(tableRecord, b);
    }
};

TEST_F(EntrySets, AnItemWithoutASetLosesItsBit) {
    putTableEntry(7, unsigned(room), -1);
    const int32_t rec = saveNew(eEntrySchedule, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, unsigned(room), true);
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
    });
    auto e = open(rec);
    EXPECT_FALSE(WcBit(e->Display()->bits.who.sNames, unsigned(room)));
    EXPECT_TRUE(WcBit(e->Display()->bits.who.sNames, kBruno));
    EXPECT_TRUE(in(setOf(7, kBruno), rec));
}

TEST_F(EntrySets, ADeletedPhoneCallLeavesItsSets) {
    const int32_t rec = saveNew(eEntryPhoneCall, [](NBEntry& e) {
        e.Fixed()->perType.call.incoming = 1;
        e.Fixed()->perType.call.callStatus = 3;
        e.Fixed()->flags = 0; // an open item
    });
    for (int32_t s : {kIncomingCalls, kCallStatus + 3, kType + eEntryPhoneCall, kOpenItems}) EXPECT_TRUE(in(s, rec)) << s;
    EXPECT_FALSE(in(kOtherCalls, rec));
    // Answered, another status: the sets follow.
    ASSERT_EQ(change(rec, [](NBEntry& e) {
        e.Fixed()->perType.call.incoming = 0;
        e.Fixed()->perType.call.callStatus = 5;
    }), 0);
    EXPECT_TRUE(in(kOtherCalls, rec));
    EXPECT_FALSE(in(kIncomingCalls, rec));
    EXPECT_TRUE(in(kCallStatus + 5, rec));
    EXPECT_FALSE(in(kCallStatus + 3, rec));
    ASSERT_EQ(remove(rec), 0);
    for (int32_t s : {kIncomingCalls, kOtherCalls, kCallStatus + 5, kType + eEntryPhoneCall, kOpenItems})
        EXPECT_FALSE(in(s, rec)) << s;
}

// Inside an operation (record locks kept to its end) a set that a save
// changes stays shut to readers until the operation ends, the set written
// whole; a set the save asks about and leaves as it is (the member's
// saved sets, which each save asks about) never shuts a reader out.
TEST_F(EntrySets, ASetASaveLeavesAsItIsNeverShutsReadersOut) {
    const int32_t rec = saveNew(eEntryPhoneCall, [](NBEntry& e) { e.Fixed()->perType.call.incoming = 1; });
    ASSERT_GT(rec, 0);
    const int32_t saved = user().Field32(kSavedSetField);
    ASSERT_TRUE(NBIsSetRecord(saved));
    ASSERT_TRUE(in(saved, rec));
    // The other workstation reads the set named by the step without waiting:
    // 'y' read (and let go again), 'n' refused.
    auto reader = setReader([saved](char step) { return step == 'i' ? kIncomingCalls : step == 'c' ? kOtherCalls : saved; });
    cvtest::Workstation& other = *reader;
    auto reads = [&](char set) {
        other.release(set);
        return other.waitChild();
    };
    CVFile::KeepReleasedLocks(true);
    ASSERT_EQ(change(rec, [](NBEntry& e) { e.Fixed()->perType.call.incoming = 0; }), 0);
    EXPECT_EQ(reads('i'), 'n');
    EXPECT_EQ(reads('c'), 'n');
    EXPECT_EQ(reads('s'), 'y');
    CVFile::KeepReleasedLocks(false);
    for (char set : {'i', 'c', 's'}) EXPECT_EQ(reads(set), 'y') << set;
    other.release('q');
    EXPECT_EQ(other.join(), 0);
    EXPECT_FALSE(in(kIncomingCalls, rec));
    EXPECT_TRUE(in(kOtherCalls, rec));
    EXPECT_TRUE(in(saved, rec));
}

// A new entry joins the member's saved sets: their windows are taken
// ahead as the entry's own sets' are, so that another workstation's readers
// wait from their read on until the operation lets its kept locks go. A lock
// refused at any step of the save (the take ahead included, which then goes
// its own way) leaves the save whole or reported and put back.
TEST_F(EntrySets, ANewEntryTakesTheSavedSetsAheadAndARefusedLockAnywhereIsWholeOrPutBack) {
    const int32_t saved = user().Field32(kSavedSetField), saved2 = user().Field32(kSavedSetField2);
    ASSERT_TRUE(NBIsSetRecord(saved));
    ASSERT_TRUE(NBIsSetRecord(saved2));
    auto fill = [&](NBEntry& e) { WcSetBit(e.Display()->bits.who.sNames, kBruno, true); };
    auto reader = setReader([saved, saved2](char step) { return step == 's' ? saved : saved2; });
    cvtest::Workstation& other = *reader;
    auto reads = [&](char set) {
        other.release(set);
        return other.waitChild();
    };
    CVFile::KeepReleasedLocks(true);
    const int32_t rec = saveNew(eEntryTask, fill);
    ASSERT_GT(rec, 0);
    EXPECT_EQ(reads('s'), 'n');
    EXPECT_EQ(reads('t'), 'n');
    CVFile::KeepReleasedLocks(false);
    EXPECT_EQ(reads('s'), 'y');
    EXPECT_EQ(reads('t'), 'y');
    other.release('q');
    EXPECT_EQ(other.join(), 0);
    EXPECT_TRUE(in(saved, rec));
    EXPECT_TRUE(in(saved2, rec));

    // Each lock call of a new entry's save refused in turn, until one save
    // makes fewer calls than the fault waits for: the number of its calls.
    auto sweep = [&](bool inSaved) {
        int calls = 0;
        for (int skip = 0; skip < 200; ++skip) {
            SCOPED_TRACE(testing::Message() << "lock call " << skip << " refused");
            const auto before = allSets();
            journal.Clear();
            CVFile::KeepReleasedLocks(true);
            kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, 1, skip);
            NBEntry e(&db(), entryread::kEdit, 1);
            EXPECT_EQ(e.InitializeForAdd(eEntryTask, 0), 0);
            std::strcpy(e.Info()->FullText()->text, "text");
            fill(e);
            const CVError rc = save(e);
            const bool unused = kernel::TakeFault(kernel::FaultOp::Lock) != 0;
            kernel::ClearFaults();
            CVFile::KeepReleasedLocks(false);
            if (rc) {
                EXPECT_EQ(journal.Undo(db()), 0);
                e.Unlock(eLockUpdate);
                EXPECT_EQ(allSets(), before);
            } else {
                EXPECT_EQ(in(saved, e.RecNum()), inSaved);
                EXPECT_EQ(in(saved2, e.RecNum()), inSaved);
                EXPECT_TRUE(in(kType + eEntryTask, e.RecNum()));
            }
            for (const auto& [set, members] : before) EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(set), 0) << set;
            if (unused) break;
            ++calls;
        }
        return calls;
    };
    const int withSaved = sweep(true);
    // The same save without the saved sets: each of them costs one call,
    // its whole window taken at once (an update byte and then an exclusive
    // range would be two).
    user().SetField32(kSavedSetField, 0);
    user().SetField32(kSavedSetField2, 0);
    const int without = sweep(false);
    user().SetField32(kSavedSetField, saved);
    user().SetField32(kSavedSetField2, saved2);
    EXPECT_GT(without, 5);
    EXPECT_EQ(withSaved - without, 2);
}

TEST_F(EntrySets, SaveModeOneLeavesTheCountersAndTheMembersSets) {
    const Bytes counters = desk.body(14);
    const int32_t normal = saveNew(eEntryTask, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
    });
    NBEntry quiet(&db(), entryread::kEdit, 1);
    ASSERT_EQ(quiet.InitializeForAdd(eEntryTask, 0), 0);
    std::strcpy(quiet.Info()->FullText()->text, "x");
    WcSetBit(quiet.Display()->bits.cat.sNames, unsigned(ops), true);
    ASSERT_EQ(save(quiet, nullptr, 1), 0);
    for (unsigned f : {kSavedSetField, kSavedSetField2}) {
        EXPECT_TRUE(in(user().Field32(f), normal));
        EXPECT_FALSE(in(user().Field32(f), quiet.RecNum()));
    }
    const Bytes after = desk.body(14);
    EXPECT_NE(after[NBWcSerialNums::kOffCat + unsigned(sales)], counters[NBWcSerialNums::kOffCat + unsigned(sales)]);
    EXPECT_EQ(after[NBWcSerialNums::kOffCat + unsigned(ops)], counters[NBWcSerialNums::kOffCat + unsigned(ops)]);
    // The sets of the entry itself are kept all the same.
    EXPECT_TRUE(in(setOf(5, unsigned(ops)), quiet.RecNum()));
}

TEST_F(EntrySets, NumbersFromDiskThatCannotBeUsedAreRefused) {
    // A table entry that names no set record.
    putTableEntry(7, kBruno, 0x7FFFFFFF);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.InitializeForAdd(eEntrySchedule, 0), 0);
    std::strcpy(e.Info()->FullText()->text, "x");
    WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
    EXPECT_EQ(save(e), cverr::kDamaged208);
    putTableEntry(7, kBruno, setOf(7, kCarla));

    // A call status out of range: from the host 215, nothing changed.
    const auto before = allSets();
    NBEntry call(&db(), entryread::kEdit, 1);
    ASSERT_EQ(call.InitializeForAdd(eEntryPhoneCall, 0), 0);
    std::strcpy(call.Info()->FullText()->text, "x");
    call.Fixed()->perType.call.callStatus = 8;
    call.Fixed()->flags = 1;
    stEntryDisplayInfo* callDisplay = call.Display();
    ASSERT_NE(callDisplay, nullptr);
    std::memset(&callDisplay->bits.cat, 0, sizeof callDisplay->bits.cat);
    std::memset(&callDisplay->bits.who, 0, sizeof callDisplay->bits.who);
    journal.Clear();
    const CVError rc = save(call);
    EXPECT_EQ(rc, cverr::kIllegalArgument);
    EXPECT_EQ(journal.Undo(db()), 0);
    EXPECT_EQ(allSets(), before);

    // A stored status out of range: 208 when it is taken out.
    const int32_t stored = saveNew(eEntryPhoneCall, [](NBEntry& x) { x.Fixed()->perType.call.callStatus = 2; });
    {
        NBEntry raw(&db(), entryread::kEdit, 0);
        ASSERT_EQ(raw.Read(stored, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        raw.Fixed()->perType.call.callStatus = 200;
        ASSERT_EQ(raw.Write(entryread::kEdit), 0);
    }
    EXPECT_EQ(remove(stored), cverr::kDamaged208);
}

TEST_F(EntrySets, TheJournalPutsEveryChangeBack) {
    const int32_t rec = saveNew(eEntrySchedule, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
    });
    const auto before = allSets();
    journal.Clear();
    ASSERT_EQ(change(rec, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, kBruno, false);
        WcSetBit(e.Display()->bits.who.sNames, kDora, true);
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), false);
        e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
    }), 0);
    EXPECT_NE(allSets(), before);
    EXPECT_FALSE(journal.Changes().empty());
    ASSERT_EQ(journal.Undo(db()), 0);
    auto after = allSets();
    // The member's own sets are not part of an entry's change.
    EXPECT_EQ(after, before);
}

TEST_F(EntrySets, AWriteThatFailsAnywhereIsReportedAndTheJournalPutsItBack) {
    const int32_t rec = saveNew(eEntrySchedule, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
    });
    // A change of who, categories, readers and rights, and its way back.
    auto apply = [&](bool forward) {
        auto e = open(rec);
        stEntryBits& b = e->Display()->bits;
        WcSetBit(b.who.sNames, kBruno, !forward);
        WcSetBit(b.who.sNames, kDora, forward);
        WcSetBit(b.cat.sNames, unsigned(sales), !forward);
        WcSetBit(b.cat.sNames, unsigned(ops), forward);
        WcSetBit(b.readers, kBruno, forward);
        e->Fixed()->access = uint16_t(forward ? e->Fixed()->access | entryaccess::kEveryoneReads
                                              : e->Fixed()->access & ~entryaccess::kEveryoneReads);
        const CVError rc = save(*e);
        if (rc) e->Unlock(eLockUpdate);
        return rc;
    };
    const auto before = allSets();
    const long start = kernel::WritesMade();
    ASSERT_EQ(apply(true), 0);
    const long writes = kernel::WritesMade() - start;
    const auto after = allSets();
    ASSERT_EQ(apply(false), 0);
    ASSERT_EQ(allSets(), before);

    // Each write of the change fails in turn: the failure is returned and
    // the journal puts the sets back, or the store got past it and the
    // change is whole.
    int failed = 0;
    for (long skip = 0; skip < writes; ++skip) {
        SCOPED_TRACE(testing::Message() << "write " << skip << " fails");
        journal.Clear();
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, int(skip));
        const CVError rc = apply(true);
        kernel::ClearFaults();
        if (rc) {
            ++failed;
            EXPECT_EQ(journal.Undo(db()), 0);
        } else {
            EXPECT_EQ(allSets(), after);
            ASSERT_EQ(apply(false), 0);
        }
        ASSERT_EQ(allSets(), before);
        // No set is left locked.
        for (const auto& [set, members] : before) EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(set), 0) << set;
    }
    EXPECT_GT(failed, 5);
}

TEST_F(EntrySets, RandomSavesAndDeletesAgreeWithTheEntriesLeft) {
    std::mt19937 rng(118);
    const short who[] = {kSupervisor, kCarla, kBruno, kDora, room};
    const short people[] = {kSupervisor, kCarla, kBruno, kDora};
    auto coin = [&] { return rng() % 2 == 0; };
    auto randomize = [&](NBEntry& e) {
        stEntryFixedInfo& f = *e.Fixed();
        stEntryBits& b = e.Display()->bits;
        std::memset(&b.who, 0, sizeof b.who);
        std::memset(&b.cat, 0, sizeof b.cat);
        for (short w : who) WcSetBit(b.who.sNames, unsigned(w), coin());
        WcSetBit(b.who.sGroups, unsigned(team), rng() % 4 == 0);
        WcSetBit(b.cat.sNames, unsigned(sales), coin());
        WcSetBit(b.cat.sNames, unsigned(ops), rng() % 4 == 0);
        WcSetBit(b.cat.pNames, unsigned(mine), rng() % 3 == 0);
        for (short m : people) {
            WcSetBit(b.readers, unsigned(m), coin());
            WcSetBit(b.modifiers, unsigned(m), rng() % 3 == 0);
        }
        WcSetBit(b.readerGroups, unsigned(team), rng() % 4 == 0);
        // Addressees are only ever added (nobody reads here), so that an
        // addressee's unread set holds exactly the entries addressed to him.
        for (short m : people)
            if (rng() % 5 == 0) WcSetBit(b.mailTo, unsigned(m), true);
        if (rng() % 8 == 0) WcSetBit(b.mailToGroups, unsigned(team), true);
        f.access = uint16_t((f.access & ~3u) | (rng() % 4 == 0 ? 1 : 0) | (rng() % 6 == 0 ? 2 : 0));
        f.flags = uint8_t((f.flags & ~entryflag::kOpen) | (coin() ? entryflag::kOpen : 0));
        switch (f.type) {
        case eEntryPhoneCall:
            f.perType.call.incoming = uint8_t(coin());
            f.perType.call.callStatus = uint16_t(rng() % 8);
            break;
        case eEntryExpense:
            f.perType.expense.done = uint8_t(coin());
            f.perType.expense.expenseType = uint8_t(rng() % 16);
            break;
        case eEntryPeople: {
            stPeopleDisplay& p = e.Display()->perType.people;
            p.phones[rng() % 6][44] = uint8_t(coin());
            p.addresses[1].postalCode[0] = coin() ? '8' : 0;
            p.fields[rng() % 4].text[0] = coin() ? 'v' : 0;
            break;
        }
        default: break;
        }
    };
    std::vector<int32_t> live;
    std::set<int32_t> savedByCarla, sentByCarla;
    for (int step = 0; step < 120; ++step) {
        const unsigned op = rng() % 10;
        if (live.empty() || op < 4) {
            const short types[] = {eEntrySchedule, eEntryTask, eEntryPeople, eEntryNote, eEntryMessage, eEntryPhoneCall, eEntryExpense};
            const int32_t rec = saveNew(types[rng() % 7], randomize);
            ASSERT_NE(rec, 0);
            live.push_back(rec);
            savedByCarla.insert(rec);
        } else if (op < 8) {
            const int32_t rec = live[rng() % live.size()];
            ASSERT_EQ(change(rec, randomize), 0) << step;
            savedByCarla.insert(rec);
        } else {
            const size_t i = rng() % live.size();
            ASSERT_EQ(remove(live[i]), 0) << step;
            live.erase(live.begin() + long(i));
        }
    }

    // The model: what the entries left say.
    std::map<int32_t, std::set<int32_t>> want;
    for (int32_t s = 1; s <= 44; ++s) want[s];
    auto add = [&](int32_t set, int32_t rec) {
        if (NBIsSetRecord(set)) want[set].insert(rec);
    };
    const auto t5 = table(5), t7 = table(7), t8 = table(8), t9 = table(9), t10 = table(10), t11 = table(11);
    const auto t19 = table(kUnreadTable), t20 = table(kReadTable), t21 = table(kSentTable);
    const auto pCat = table(user().Field32(wcuser::kPCatNamesTable));
    for (int32_t s : t5) if (NBIsSetRecord(s)) want[s];
    for (int32_t s : t7) if (NBIsSetRecord(s)) want[s];
    for (const auto* t : {&t8, &t9, &t10, &t11, &t19, &t20, &pCat})
        for (int32_t s : *t)
            if (NBIsSetRecord(s)) want[s];
    want[user().Field32(kPersonalCategoriesField)];
    for (int32_t rec : live) {
        NBEntryInfo info(db(), entryread::kFixed | entryread::kDisplay);
        ASSERT_EQ(db().GetEntryRecMgr().ReadRec(rec, info, entryread::kFixed | entryread::kDisplay, eEntryNoLock), 0);
        const stEntryFixedInfo& f = *info.Fixed();
        const stEntryBits& b = info.Display()->bits;
        for (unsigned i = 0; i < 90 * 8; ++i) {
            if (WcBit(b.who.sNames, i)) add(t7[i], rec);
            if (WcBit(b.cat.sNames, i)) add(t5[i], rec);
            if (WcBit(b.readers, i)) add(t9[i], rec);
            if (WcBit(b.modifiers, i)) add(t11[i], rec);
            if (WcBit(b.mailTo, i)) add(t19[i], rec);
        }
        // The team addressed is its members; Carla holds what she sent.
        EXPECT_EQ(Num_bits_set(b.mailToGroups, 6), 0) << rec;
        EXPECT_TRUE(WcBit(b.holding, unsigned(kCarla))) << rec;
        bool others = false;
        for (short m : people) others |= m != kCarla && WcBit(b.mailTo, unsigned(m));
        if (others) sentByCarla.insert(rec);
        for (unsigned g = 0; g < 48; ++g) {
            if (WcBit(b.who.sGroups, g)) add(t8[g], rec);
            if (WcBit(b.readerGroups, g)) add(t10[g], rec);
        }
        for (unsigned i = 0; i < 240; ++i)
            if (WcBit(b.cat.pNames, i)) add(pCat[i], rec);
        if (Num_bits_set(b.cat.pNames, 32) && f.Owner() == kCarla) add(user().Field32(kPersonalCategoriesField), rec);
        if (f.access & 1) add(kEveryoneReads, rec);
        if (f.access & 2) add(kEveryoneModifies, rec);
        if (Num_bits_set(b.cat.sNames, 96) == 0) add(kNoSharedCategory, rec);
        const int16_t t = f.type;
        add(kType + t, rec);
        if (t == eEntryMessage) add(kMessages, rec);
        if ((t == eEntrySchedule || t == eEntryMessage || t == eEntryPhoneCall) && !(f.flags & 1)) add(kOpenItems, rec);
        if (t == eEntryPhoneCall) {
            add(f.perType.call.incoming ? kIncomingCalls : kOtherCalls, rec);
            add(kCallStatus + f.perType.call.callStatus, rec);
        }
        if (t == eEntryExpense) {
            add(f.perType.expense.done ? kFinishedExpenses : kOpenExpenses, rec);
            add(kExpenseType + f.perType.expense.expenseType, rec);
        }
        if (t == eEntryPeople) {
            const stPeopleDisplay& p = info.Display()->perType.people;
            bool text = false, field = false;
            for (const auto& ph : p.phones) text |= ph[44] != 0;
            for (const auto& lf : p.fields) field |= lf.text[0] != 0;
            if (text) add(kTextNumbers, rec);
            if (p.addresses[1].postalCode[0]) add(kSecondPostalCode, rec);
            if (field) add(kLabelledField, rec);
        }
    }
    for (const auto& [set, recs] : want) EXPECT_EQ(members(set), recs) << "set " << set;
    // What Carla sent (a record freed and used again is a new entry).
    EXPECT_EQ(members(t21.at(size_t(kCarla))), sentByCarla);
    EXPECT_FALSE(sentByCarla.empty());
    // Every entry Carla saved is in her two sets, deleted or not.
    for (unsigned field : {kSavedSetField, kSavedSetField2}) EXPECT_EQ(members(user().Field32(field)), savedByCarla);
}

TEST_F(EntrySets, DisplayFailuresTakeEntriesOutOfTheMembersSets) {
    const int32_t a = saveNew(eEntryNote, nullptr), b = saveNew(eEntryNote, nullptr), c = saveNew(eEntryNote, nullptr);
    const int32_t who = user().Field32(kSavedSetField), cat = user().Field32(kSavedSetField2);
    DisplayFailures failures;
    failures.AddFailure(a, DisplayFailures::kWhoReason);
    failures.AddFailure(b, DisplayFailures::kCategoryReason);
    failures.AddFailure(c, 4);
    for (int i = 0; i < 30; ++i) failures.AddFailure(c, 1);
    EXPECT_EQ(failures.Count(), DisplayFailures::kCapacity);
    NBAccessMgr access(&db());
    access.WhoFilter().kind = DisplayFailures::kNormalWhoFilter;
    access.CatFilter().kind = 1; // not the normal view's: 514 is left alone
    EXPECT_EQ(failures.FixupFailures(&access, &db()), 0);
    EXPECT_EQ(members(who), (std::set<int32_t>{b}));
    EXPECT_EQ(members(cat), (std::set<int32_t>{a, b, c}));
    // Closed: nothing more is taken, and a second fix-up is refused.
    failures.AddFailure(b, DisplayFailures::kWhoReason);
    EXPECT_TRUE(failures.Closed());
    EXPECT_EQ(failures.FixupFailures(&access, &db()), cverr::kWrongState);

    DisplayFailures second;
    second.AddFailure(b, DisplayFailures::kCategoryReason);
    EXPECT_EQ(second.FixupFailures(nullptr, &db()), cverr::kNoMemory);
    access.CatFilter().kind = DisplayFailures::kNormalCategoryFilter;
    // A write that fails is returned, the set left as it was and unlocked.
    DisplayFailures failing;
    failing.AddFailure(b, DisplayFailures::kCategoryReason);
    kernel::InjectFault(kernel::FaultOp::Write, EIO, -1);
    EXPECT_NE(failing.FixupFailures(&access, &db()), 0);
    kernel::ClearFaults();
    EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(cat), 0);
    EXPECT_EQ(members(cat), (std::set<int32_t>{a, b, c}));
    DisplayFailures third;
    third.AddFailure(b, DisplayFailures::kCategoryReason);
    EXPECT_EQ(third.FixupFailures(&access, &db()), 0);
    EXPECT_EQ(members(cat), (std::set<int32_t>{a, c}));
}

} // namespace
