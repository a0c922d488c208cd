// Native export and import between two databases: entries of every kind
// with their names, users, recurrence, links and attachments carried over
// and mapped onto the target; a second import that adds nothing; the
// personal-bits rule; cancelling; targets without member check; refused
// users; damaged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/entries/entrydisplay.h"
#include "db/exchange/import.h"
#include "tests/exchange/exch_support.h"

namespace {

using namespace exchtest;
using savetest::kBruno;
using savetest::kCarla;
using savetest::kDora;

// Exports a source database to a file, imports it into a target whose members have other numbers,
// and compares the two. The fixture adds the names, fill saves one entry of each kind the tests
// need, and the lookup helpers translate a source record into the target's record by unique ID.
// Some tests also open the file itself and walk its tables, or change its bytes before the import.
// Names have to exist before fill, and fill before the export.
class ImportTest : public ExchangeFixture {
protected:
    // Returns the item's number, which the tests use both as its bit in an entry's set and as its
    // slot in the file's name table. The description "about it" is looked for later in the
    // exported file.
    short addItem(NBDatabase& db, eWhoCatType kind, const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = db.GetWhoCatMgr().AddWhoCat(kind, name, "about it", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0,
                                                    1, &err);
        EXPECT_GE(n, 0) << name << " " << err;
        return n;
    }
    void SetUp() override {
        ExchangeFixture::SetUp();
        // If the base set-up failed there may be no open database to add names to.
        if (HasFatalFailure()) return;
        sales = addItem(db(), wct::kSCatNames, "Sales");
        // No entry ever carries this one, so it shows whether an export takes names that are not
        // in use.
        unused = addItem(db(), wct::kSCatNames, "Unused");
        mine = addItem(db(), wct::kPCatNames, "Mine");
        acme = addItem(db(), wct::kSWhoNames, "Acme");
    }
    // The source's entries of every kind.
    void fill() {
        task = saveNew(eEntryTask, "call the bank", [&](NBEntry& e) {
            if (!e.Display()) return;
            stEntryBits& b = e.Display()->bits;
            WcSetBit(b.cat.sNames, unsigned(sales) % 720, true);
            WcSetBit(b.cat.pNames, unsigned(mine) % 240, true);
            WcSetBit(b.who.sNames, unsigned(acme) % 720, true);
            // Users share the who set with ordinary names, so Bruno is marked by his member
            // number.
            WcSetBit(b.who.sNames, unsigned(kBruno), true);
        });
        ASSERT_GT(task, 0);
        person = saveNew(eEntryPeople, "a person", [](NBEntry& e) {
            EntrySetText(e.Display()->perType.people.lastName, "Miller");
        });
        ASSERT_GT(person, 0);
        note = saveNew(eEntryNote, "a note");
        ASSERT_GT(note, 0);
        // The long text and the series with a hole make this the entry with the most parts to
        // carry over.
        weekly = saveNew(eEntrySchedule, std::string(1500, 'w'), [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            recur(e, SaveFixture::weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 30, 0));
        });
        ASSERT_GT(weekly, 0);
        {
            NBEntry e(&db(), entryread::kEdit, 1);
            ASSERT_EQ(e.Read(weekly, entryread::kEdit, eEntryUpdate, 0, 1), 0);
            // One week after the first occurrence and at the same time value, so the hole hits an
            // occurrence.
            const un_date_time hole = un_date_time::Make(1995, 3, 21, 600);
            ASSERT_EQ(e.CreateHoleForCycEntry(&hole), 0);
            // Unlocks only if the record manager still reports level 2 for the record.
            if (db().GetEntryRecMgr().HowLockedRec(weekly) == 2) e.Unlock(eLockUpdate);
        }
        call = saveNew(eEntryPhoneCall, "a call");
        ASSERT_GT(call, 0);
        expense = saveNew(eEntryExpense, "lunch", [](NBEntry& e) { e.Fixed()->perType.expense.amount = 1250; });
        ASSERT_GT(expense, 0);
        message = saveNew(eEntryMessage, "hello Bruno", [](NBEntry& e) {
            // The bit is Bruno's number in the source; the import has to turn it into his number
            // in the target.
            WcSetBit(e.Display()->bits.mailTo, unsigned(kBruno), true);
        });
        ASSERT_GT(message, 0);
        attached = saveNew(eEntryNote, "with a file", [](NBEntry& e) {
            // The entry takes ownership of the new list, which must be in place before anything is
            // appended.
            e.Info()->AttachmentList().reset(new NBAttachmentList);
            e.Info()->AttachmentList()->Append(entrytest::attachment("memo.txt", 300, 0x61));
        });
        ASSERT_GT(attached, 0);
        ASSERT_EQ(NBEntry::LinkEntries(&db(), task, person, eLink), 0);
    }
    // Finds the record in another database that came from a source record, or 0 if it was not
    // imported. The source record must exist, since at() throws otherwise.
    int32_t recordOf(NBDatabase& in, int32_t sourceRecord) {
        const auto src = savetest::storedEntries(db()).at(sourceRecord).fixed.uniqueID;
        const auto ids = byUniqueID(in);
        auto it = ids.find({uint32_t(src.stamp), int32_t(src.firstRecNum)});
        return it == ids.end() ? 0 : it->second;
    }
    // Returns the linked record numbers as the given database counts them. An entry without a link
    // set yields an empty list without being read.
    std::vector<int32_t> linksOf(NBDatabase& in, int32_t rec) {
        std::vector<int32_t> out;
        if (savetest::storedEntries(in).at(rec).fixed.linkSetRec == 0) return out;
        constexpr eEntryReadFlags kLinkFlags = entryread::kFixed | entryread::kLinks;
        NBEntry e(&in, kLinkFlags, 0);
        // A link set is read under a lock of its own.
        EXPECT_EQ(e.Read(rec, kLinkFlags, eEntryRead, 0, 1), 0);
        CVError err = 0;
        // The argument 1 starts at the first link and 0 goes on from there; -1 ends the walk.
        for (int32_t l = e.GetNextLink(&err, 1); l != -1; l = e.GetNextLink(&err, 0)) out.push_back(l);
        e.Unlock(eLockShared);
        return out;
    }
    // The record must be a recurring one, because its slot is used unchecked. The cycle table is
    // read before its bounds are asked for.
    std::vector<uint32_t> boundsOf(NBDatabase& in, int32_t rec) {
        const short slot = savetest::storedEntries(in).at(rec).fixed.cycSlot;
        short count = 0;
        in.GetCycTable()->Read(eLockNone, 1);
        auto b = in.GetCycTable()->GetBndsForXport(slot, &count);
        std::vector<uint32_t> out;
        for (short i = 0; i < count && b; ++i) out.push_back(nble::U32(b.get() + 4 * i));
        return out;
    }

    short sales = -1, unused = -1, mine = -1, acme = -1;
    int32_t task = 0, person = 0, note = 0, weekly = 0, call = 0, expense = 0, message = 0, attached = 0;
};

TEST_F(ImportTest, ARoundTripCarriesEntriesNamesUsersAndLinks) {
    fill();
    if (HasFatalFailure()) return;
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ui.userAnswer = 0;
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);

    const auto src = savetest::storedEntries(db());
    const auto dst = savetest::storedEntries(tdb());
    // Equal counts, together with each source entry being found by its ID below, leave no room for
    // extra entries in the target.
    ASSERT_EQ(dst.size(), src.size());
    for (const auto& [rec, e] : src) {
        const int32_t t = recordOf(tdb(), rec);
        ASSERT_GT(t, 0) << rec;
        const savetest::StoredEntry& d = dst.at(t);
        EXPECT_EQ(d.fixed.type, e.fixed.type);
        EXPECT_EQ(d.text, e.text);
        // A recurring entry's start is its slot's occurrence.
        if (!e.fixed.IsRecurring()) {
            EXPECT_EQ(un_date_time(d.fixed.startDateTime).value, un_date_time(e.fixed.startDateTime).value);
        }
        // Owners are compared by name because the same person has different member numbers in the
        // two databases.
        EXPECT_EQ(memberName(tdb(), d.fixed.Owner()), memberName(db(), e.fixed.Owner()));
        // An imported entry carries the target's database ID, not that of its origin.
        EXPECT_EQ(d.fixed.dbID, tdb().DatabaseId());
    }
    const stEntryBits& b = dst.at(recordOf(tdb(), task)).display.bits;
    EXPECT_EQ(namesOf(tdb(), wct::kSCatNames, b.cat.sNames, 720), (std::set<std::string>{"Sales"}));
    EXPECT_EQ(namesOf(tdb(), wct::kPCatNames, b.cat.pNames, 240), (std::set<std::string>{"Mine"}));
    const stEntryBits& sb = src.at(task).display.bits;
    EXPECT_EQ(namesOf(tdb(), wct::kSWhoNames, b.who.sNames, 720), namesOf(db(), wct::kSWhoNames, sb.who.sNames, 720));
    EXPECT_TRUE(namesOf(tdb(), wct::kSWhoNames, b.who.sNames, 720).count("Acme"));
    // Bruno's bit has moved from kBruno to kTargetBruno.
    EXPECT_TRUE(WcBit(b.who.sNames, kTargetBruno));
    // The message's recipient is Bruno of the target.
    EXPECT_TRUE(WcBit(dst.at(recordOf(tdb(), message)).display.bits.mailTo, kTargetBruno));
    // A name no entry uses is not carried.
    EXPECT_EQ(addItem(tdb(), wct::kSCatNames, "Unused") < 5000, true);

    ASSERT_EQ(linksOf(db(), task), std::vector<int32_t>{person});
    {
        NBExportImportFile r(nullptr, 0, 0);
        ASSERT_EQ(r.OpenFile(file.c_str(), CVFile::kShareDenyNone), 0);
        // The entry tables follow the global one: the end of each table, worked out from its own
        // start, is the start of the next.
        int64_t at = xport::TableEnd(r.GlobalTable(), 23, 12);
        int withLinks = 0;
        for (int k = 0; k < r.Header().entries; ++k) {
            ASSERT_EQ(r.readEntryTable(at), 0);
            if (r.findSection(eXportEntryTable, eXportLinks)) ++withLinks;
            at = xport::TableEnd(r.EntryTable(), 6, at);
        }
        // One link between task and person is written with both of them, hence two entries with a
        // link section.
        EXPECT_EQ(withLinks, 2);
    }
    // The link is checked from both ends, each time against the target's own record numbers.
    EXPECT_EQ(linksOf(tdb(), recordOf(tdb(), task)), std::vector<int32_t>{recordOf(tdb(), person)});
    EXPECT_EQ(linksOf(tdb(), recordOf(tdb(), person)), std::vector<int32_t>{recordOf(tdb(), task)});
    EXPECT_EQ(boundsOf(tdb(), recordOf(tdb(), weekly)), boundsOf(db(), weekly));
    // Makes sure the comparison above was not between two empty lists.
    EXPECT_EQ(boundsOf(db(), weekly).size(), 4u);
    {
        NBEntry e(&tdb(), entryread::kEdit, 0);
        // Read without a lock, so there is nothing to unlock afterwards.
        ASSERT_EQ(e.Read(recordOf(tdb(), attached), entryread::kEdit, eEntryNoLock, 0, 1), 0);
        ASSERT_TRUE(e.Info()->Attachments());
        EXPECT_EQ(e.Info()->Attachments()->Count(), 1u);
    }
    EXPECT_TRUE(savetest::indexesAgree(tdb()));
    EXPECT_TRUE(savetest::slotsAgree(tdb()));

    // Again: every entry is found by its unique ID, nothing is added and,
    // the time-stamps being equal, nothing is asked.
    const std::string before = savetest::logicalContent(tdb());
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);
    EXPECT_EQ(savetest::storedEntries(tdb()).size(), src.size());
    EXPECT_TRUE(ui.reconcileAsked.empty());
    EXPECT_TRUE(savetest::sameContent(savetest::logicalContent(tdb()), before));
}

// An entry exported after one with an attachment comes back without any
// (the export reads entry after entry into one object).
TEST_F(ImportTest, AnEntryAfterOneWithAnAttachmentComesBackWithNone) {
    fill();
    if (HasFatalFailure()) return;
    const int32_t plain = saveNew(eEntryNote, "after the file");
    // The plain note needs the higher record number to come after the one with the attachment.
    ASSERT_GT(plain, attached);
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ui.userAnswer = 0;
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);
    for (int32_t rec : {attached, plain}) {
        NBEntry e(&tdb(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(recordOf(tdb(), rec), entryread::kEdit, eEntryNoLock, 0, 1), 0);
        // A missing list and an empty list both count as no attachments.
        EXPECT_EQ(e.Info()->Attachments() ? e.Info()->Attachments()->Count() : 0u, rec == attached ? 1u : 0u) << rec;
    }
}

// The only entry belongs to Bruno but is readable by everyone, so Carla exports it. Its personal
// bit refers to Bruno's names, not hers: "Mine" is therefore written only when all names are asked
// for, while "Sales" is written both times.
TEST_F(ImportTest, PersonalNamesOfOtherOwnersAndUnusedNamesAreNotCarried) {
    const int32_t bruno = saveNew(eEntryTask, "Bruno's", [&](NBEntry& e) {
        e.Fixed()->SetOwner(kBruno);
        e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
        WcSetBit(e.Display()->bits.cat.pNames, unsigned(mine) % 240, true);
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales) % 720, true);
    });
    ASSERT_GT(bruno, 0);
    for (int all : {0, 1}) {
        ASSERT_EQ(exportTo(db(), file, all), 0);
        NBExportImportFile r(nullptr, 0, 0);
        ASSERT_EQ(r.OpenFile(file.c_str(), CVFile::kShareDenyNone), 0);
        // Both buffers are used again for each section; 720 slots of 12 bytes are enough for the
        // 240 personal names as well.
        std::vector<unsigned char> packed(65520), names(720 * 12);
        uint32_t n = 0;
        ASSERT_EQ(r.ReadSection(eXportGlobalTable, eXportPCatNames, packed.data(), 65520, &n), 0);
        xport::DecompressStrings(packed.data(), n, names.data(), 240, 12);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&names[size_t(mine) * 12])), all ? "Mine" : "") << all;
        ASSERT_EQ(r.ReadSection(eXportGlobalTable, eXportSCatNames, packed.data(), 65520, &n), 0);
        xport::DecompressStrings(packed.data(), n, names.data(), 720, 12);
        // A name of 12 characters fills its slot with no terminating zero, so the length is
        // limited by strnlen.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&names[size_t(sales) * 12]), strnlen(reinterpret_cast<char*>(&names[size_t(sales) * 12]), 12)), "Sales");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&names[size_t(unused) * 12]), strnlen(reinterpret_cast<char*>(&names[size_t(unused) * 12]), 12)),
                  all ? "Unused" : "");
        // The description of an unused name goes with it.
        ASSERT_EQ(r.ReadSection(eXportGlobalTable, eXportSCatDesc, packed.data(), 65520, &n), 0);
        // Descriptions have slots of 61 bytes, so the one of item 2 starts at byte 122.
        std::vector<unsigned char> desc(720 * 61);
        xport::DecompressStrings(packed.data(), n, desc.data(), 720, 61);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&desc[size_t(sales) * 61])), "about it");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&desc[size_t(unused) * 61])), all ? "about it" : "");
        // The global table: sections 2..13, 1, 22, 14, 15, 18, 19, 16, 17, 20,
        // 21 and one free slot.
        const int16_t order[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 22, 14, 15, 18, 19, 16, 17, 20, 21, 0};
        // The order of the sections is fixed and does not depend on whether all names are written.
        for (int i = 0; i < 23; ++i) EXPECT_EQ(r.GlobalTable()[i].id, order[i]) << i;
        EXPECT_EQ(r.Header().owner, kCarla);
        EXPECT_EQ(r.Header().entries, 1);
    }
}

// The two passes end differently when stopped: the first reports kCancelled, the second counts as
// a success with fewer entries. In both cases the file opens and its header gives the right count.
TEST_F(ImportTest, CancellingThePasses) {
    fill();
    if (HasFatalFailure()) return;
    const size_t total = savetest::storedEntries(db()).size();
    {
        // Pass 1 stopped: no entry is written.
        StopAt stop(1, 3);
        EXPECT_EQ(exportTo(db(), file, 0, nullptr, &stop), cverr::kCancelled);
        NBExportImportFile r(nullptr, 0, 0);
        ASSERT_EQ(r.OpenFile(file.c_str(), CVFile::kShareDenyNone), 0);
        EXPECT_EQ(r.Header().entries, 0);
    }
    {
        // Pass 2 stopped: the entries written so far.
        StopAt stop(2, 3);
        EXPECT_EQ(exportTo(db(), file, 0, nullptr, &stop), 0);
        NBExportImportFile r(nullptr, 0, 0);
        ASSERT_EQ(r.OpenFile(file.c_str(), CVFile::kShareDenyNone), 0);
        EXPECT_EQ(r.Header().entries, 3);
        // Shows that the stop really cut the export short; fill alone saves eight entries.
        EXPECT_LT(3u, total);
    }
    // The shortened file is complete in itself, and exactly its three entries arrive.
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);
    EXPECT_EQ(savetest::storedEntries(tdb()).size(), 3u);
}

// Here the target is made without member check. Everything imported then belongs to number 1,
// whoever owned it in the source, has both low access bits set and carries the flag for such
// databases.
TEST_F(ImportTest, ATargetWithoutMemberCheck) {
    fill();
    if (HasFatalFailure()) return;
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    dbtest::Desk loose;
    const std::string base = dir.file("loose");
    makeTarget(base, false);
    ASSERT_EQ(dbtest::open(loose.db, base, "Carla"), 0);
    ASSERT_EQ(importFrom(loose.db, file, &ui), 0);
    const auto dst = savetest::storedEntries(loose.db);
    EXPECT_EQ(dst.size(), savetest::storedEntries(db()).size() - 1); // the message stays behind
    for (const auto& [rec, e] : dst) {
        EXPECT_NE(e.fixed.type, eEntryMessage);
        EXPECT_EQ(e.fixed.Owner(), 1);
        EXPECT_EQ(e.fixed.access & 3, 3);
        EXPECT_TRUE(e.fixed.flags & entryflag::kNoMemberCheck);
    }
    // Shared names became personal ones; "Public" and "Supervisor" were not made.
    CVWhoCatMgr& wc = loose.db.GetWhoCatMgr();
    // The name lists must be read in before InUse and GetName are asked about them.
    ASSERT_EQ(wc.read_wc_data(wct::kAll, eLockNone), 0);
    std::set<std::string> personalWho, personalCat;
    // The personal who list has 64 slots, against 240 for personal categories.
    for (short i = 0; i < 64; ++i)
        if (wc.pWhoNames.InUse(i)) {
            char n[13] = {};
            wc.pWhoNames.GetName(i, n, sizeof n);
            personalWho.insert(n);
        }
    for (short i = 0; i < 240; ++i)
        if (wc.pCatNames.InUse(i)) {
            char n[13] = {};
            wc.pCatNames.GetName(i, n, sizeof n);
            personalCat.insert(n);
        }
    EXPECT_TRUE(personalWho.count("Acme"));
    EXPECT_FALSE(personalWho.count("Public"));
    EXPECT_FALSE(personalWho.count("Supervisor"));
    EXPECT_TRUE(personalCat.count("Sales"));
}

// Dora is met twice, as the owner of one entry and as a who name in another. Answer 2 refuses her:
// the entry she owns is left out, while the other comes in without her name.
TEST_F(ImportTest, ARefusedUserIsAskedOnceAndTheirEntriesStayBehind) {
    fill();
    if (HasFatalFailure()) return;
    const int32_t doras = saveNew(eEntryTask, "Dora's", [](NBEntry& e) { e.Fixed()->SetOwner(kDora); });
    ASSERT_GT(doras, 0);
    const int32_t withDora = saveNew(eEntryTask, "with Dora", [](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, unsigned(kDora), true);
        WcSetBit(e.Display()->bits.who.sNames, unsigned(kBruno), true);
    });
    ASSERT_GT(withDora, 0);
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ui.userAnswer = 2;
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);
    // The whole list is compared, so a second question about Dora or one about Bruno, whom the
    // target knows, would fail.
    EXPECT_EQ(ui.usersAsked, std::vector<std::string>{"Dora"});
    EXPECT_EQ(recordOf(tdb(), doras), 0);
    const int32_t t = recordOf(tdb(), withDora);
    ASSERT_GT(t, 0);
    const auto stored = savetest::storedEntries(tdb());
    const stEntryBits& b = stored.at(t).display.bits;
    const auto names = namesOf(tdb(), wct::kSWhoNames, b.who.sNames, 720);
    EXPECT_TRUE(names.count("Bruno"));
    EXPECT_FALSE(names.count("Dora"));
}

// Bruno's entry may be read by him and Carla only. Eve imports it, although nothing in the file
// gives her access, and must be able to read it afterwards.
TEST_F(ImportTest, AnEntryTheImporterCouldNotReadBecomesReadableByThem) {
    const int32_t rec = saveNew(eEntryTask, "private", [](NBEntry& e) {
        e.Fixed()->SetOwner(kBruno);
        // The two low access bits are cleared before the new value is set, otherwise the old right
        // would mix with it.
        e.Fixed()->access = uint16_t((e.Fixed()->access & ~3u) | entryaccess::kReadersRestricted);
        WcSetBit(e.Display()->bits.readers, unsigned(kBruno), true);
        WcSetBit(e.Display()->bits.readers, unsigned(kCarla), true);
    });
    ASSERT_GT(rec, 0);
    // One the exporting user may not read is not exported.
    const int32_t hidden = saveNew(eEntryTask, "hidden", [](NBEntry& e) {
        e.Fixed()->SetOwner(kBruno);
        e.Fixed()->access = uint16_t((e.Fixed()->access & ~3u) | entryaccess::kReadersRestricted);
        WcSetBit(e.Display()->bits.readers, unsigned(kBruno), true);
        // Carla, who exports, is neither the owner nor among these readers.
        WcSetBit(e.Display()->bits.readers, unsigned(kDora), true);
    });
    ASSERT_GT(hidden, 0);
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    dbtest::Desk eve;
    ASSERT_EQ(dbtest::open(eve.db, targetBase, "Eve"), 0);
    ui.userAnswer = 0;
    ASSERT_EQ(importFrom(eve.db, file, &ui), 0);
    EXPECT_EQ(recordOf(eve.db, hidden), 0);
    const int32_t t = recordOf(eve.db, rec);
    ASSERT_GT(t, 0);
    NBEntry e(&eve.db, entryread::kEdit, 0);
    ASSERT_EQ(e.Read(t, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_TRUE(e.UserCanRead());
    EXPECT_STREQ(e.Text(), "private");
    // The owner stays Bruno; Eve gains only the right to read, through her bit among the readers.
    EXPECT_EQ(e.Fixed()->Owner(), kTargetBruno);
    EXPECT_TRUE(WcBit(e.Display()->bits.readers, kTargetEve));
}

// Damaged files: every import ends with a code or success, and every entry
// it stored reads back whole.
// A series whose upper bound in the file is no date, or whose rule is of no
// kind a slot holds, fails the checks a read makes against its slot: it is
// skipped, as any entry a read would refuse, and the others come in.
TEST_F(ImportTest, ASeriesAReadWouldRefuseIsSkipped) {
    fill();
    if (HasFatalFailure()) return;
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    const std::vector<unsigned char> good = entrytest::fileBytes(file);
    const stEntryFixedInfo series = savetest::storedEntries(db()).at(weekly).fixed;
    const uint32_t upper = un_date_time(series.upperBound).value;
    const st_cyc_time rule = series.cycRule;
    // Puts the two words together as they lie in the file, word0 in the lower half: 0x1234 and
    // 0x5678 give 0x56781234.
    const uint32_t ruleBytes = uint32_t(rule.word0) | uint32_t(rule.word1) << 16;
    const struct {
        const char* what;
        uint32_t from, to;
    } cases[] = {
        {"upper bound no date", upper, 0xFF4949A0u},
        {"rule of kind 31", ruleBytes, ruleBytes | 0xF800u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> b = good;
        int patched = 0;
        // The position in the file is not known, so every byte offset is tried and each match
        // replaced. The assertion below makes sure that something was changed.
        for (size_t at = 0; at + 4 <= b.size(); ++at)
            if (nble::U32(b.data() + at) == c.from) {
                nble::Put32(b.data() + at, c.to);
                ++patched;
            }
        ASSERT_GT(patched, 0);
        const std::string bad = dir.file("bad.xpt");
        {
            std::ofstream out(bad, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        ui.userAnswer = 0;
        // Skipping the series is not an error: the import still returns 0.
        ASSERT_EQ(importFrom(tdb(), bad, &ui), 0);
        EXPECT_EQ(recordOf(tdb(), weekly), 0);
        // In the second case these entries are already in the target from the first, while the
        // series must still be absent.
        EXPECT_GT(recordOf(tdb(), task), 0);
        EXPECT_GT(recordOf(tdb(), note), 0);
        for (const auto& [rec, e] : savetest::storedEntries(tdb())) {
            NBEntry x(&tdb(), entryread::kEdit, 0);
            EXPECT_EQ(x.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0) << "entry " << rec;
        }
        EXPECT_TRUE(savetest::indexesAgree(tdb()));
    }
}

TEST_F(ImportTest, DamagedFilesNeverStoreABrokenEntry) {
    fill();
    if (HasFatalFailure()) return;
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    const std::vector<unsigned char> good = entrytest::fileBytes(file);
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    const std::string bad = dir.file("bad.xpt");
    for (int round = 0; round < 24; ++round) {
        std::vector<unsigned char> b = good;
        if (round < 8) {
            // The first eight rounds cut the file to a random length, from 0 to one byte less than
            // the whole.
            b.resize(size_t(rng() % b.size()));
        } else {
            // The other sixteen overwrite 1 to 5 bytes at random places: round 8 changes 4, round
            // 9 changes 5, round 10 changes 1.
            for (int k = 0; k < 1 + round % 5; ++k) b[rng() % b.size()] = static_cast<unsigned char>(rng());
        }
        {
            std::ofstream out(bad, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        // The result is not checked, since either an error or a success is allowed; what counts is
        // what got stored. The target is kept from round to round, so later files meet entries
        // from earlier ones.
        importFrom(tdb(), bad, &ui);
        for (const auto& [rec, e] : savetest::storedEntries(tdb())) {
            NBEntry x(&tdb(), entryread::kEdit, 0);
            EXPECT_EQ(x.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0) << "round " << round << " entry " << rec;
        }
    }
    // Checked once at the end, over the sum of what all rounds have left in the target.
    EXPECT_TRUE(savetest::indexesAgree(tdb()));
}

} // namespace
