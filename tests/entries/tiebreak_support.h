// What the tests of people tie-breakers and note positions share: the entry
// fixture with the people indexes (7 to 10) and the notes-position index
// (5) made, people and notes filed the way saving files them (the index
// locked, the tie-breaker or position placed, the key inserted, the entry
// written), and the items of an index in key order.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/entries/entry.h"
#include "db/entries/notepos.h"
#include "db/entries/tiebreak.h"
#include "db/storage/indexes.h"
#include "tests/entries/entry_support.h"

namespace tbtest {

// One item of an index.
struct Item {
    int32_t record;
    std::vector<unsigned char> key;
};

// The items of index n of db in key order.
inline std::vector<Item> items(NBDatabase& db, int n) {
    std::vector<Item> out;
    auto idx = NBMakeIndex(db, n);
    EXPECT_EQ(idx->LockAndLoadIndex(eIndexRead), 0);
    auto key = idx->NewIndexKey(), low = idx->NewIndexKey();
    low->SetToMinValue();
    int32_t r = -1;
    for (CVError rc = idx->FindFirstKeyGTorEQ(*low, key.get(), false, &r); rc == 0;
         rc = idx->NextItem(key.get(), false, &r))
        out.push_back(Item{r, std::vector<unsigned char>(key->Bytes(), key->Bytes() + key->CurLength())});
    idx->LockIndex(eIndexRead, 0);
    return out;
}

// The tie-breaker of a people key (bytes 5-8, big-endian).
inline uint32_t keyTie(const Item& i) {
    return (uint32_t(i.key[5]) << 24) | (uint32_t(i.key[6]) << 16) | (uint32_t(i.key[7]) << 8) | i.key[8];
}

// A person's fields.
struct Person {
    std::string last, first, company, zip;
    bool dated = false; // has a follow-up date (a key in index 9)
};
inline Person person(std::string last, std::string first, std::string company = "", std::string zip = "",
                     bool dated = false) {
    return Person{std::move(last), std::move(first), std::move(company), std::move(zip), dated};
}

class PeopleFixture : public entryobj::EntryFixture {
protected:
    void SetUp() override {
        EntryFixture::SetUp();
        for (int n : {5, 7, 8, 9, 10}) ASSERT_EQ(NBMakeIndex(db(), n)->createIndex(), 0) << n;
    }

    static void fill(NBEntry& e, const Person& p) {
        stPeopleDisplay& d = e.Display()->perType.people;
        if (!p.last.empty()) EntrySetText(d.lastName, p.last.c_str());
        if (!p.first.empty()) EntrySetText(d.firstName, p.first.c_str());
        EntrySetText(d.company, p.company.c_str());
        EntrySetText(d.addresses[0].postalCode, p.zip.c_str());
        if (p.dated) e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 1, 0);
    }

    // Files one key of the entry in index n, which the caller holds under
    // its write lock (the tie-breaker or note position placed first).
    static CVError fileLocked(NBDatabase& base, NBEntry& e, int n) {
        auto idx = NBMakeIndex(base, n);
        CVError rc = idx->LoadIndex();
        if (!rc && (n == 7 || n == 8 || n == 10)) rc = e.placeTieBreaker(idx.get());
        if (!rc && n == 5) rc = e.getActualTB8(idx.get(), e.Fixed()->perType.note.position);
        if (rc) return rc;
        auto key = idx->NewIndexKey();
        key->BuildFromEntry(*e.Fixed(), *e.Display());
        return idx->InsertItem(*key, e.RecNum());
    }

    // Files the entry's keys in the indexes `numbers` and writes the entry,
    // holding all of those indexes from the first key to the written entry,
    // as saving does; while another workstation holds one, the locks are
    // given back and taken again.
    static CVError fileKeysAndWrite(NBDatabase& base, NBEntry& e, const std::vector<int>& numbers) {
        NBLockingIndex locks(base);
        CVError rc = cverr::kInUse;
        for (int attempt = 0; attempt < 200 && rc == cverr::kInUse; ++attempt) {
            size_t taken = 0;
            rc = 0;
            while (!rc && taken < numbers.size())
                if (!(rc = locks.LockIndex(int16_t(numbers[taken]), eIndexWrite, 1))) ++taken;
            if (!rc)
                for (int n : numbers)
                    if (n != 9 || e.Info()->HasKeyIn(9))
                        if ((rc = fileLocked(base, e, n))) break;
            if (!rc) rc = e.Write(entryread::kEdit);
            while (taken > 0) locks.LockIndex(int16_t(numbers[--taken]), eIndexWrite, 0);
        }
        return rc;
    }

    // A new person filed in the people indexes the way saving files one
    // (in every index the entry has a key in), its record number in *rec.
    CVError filePerson(NBDatabase& base, const Person& p, int32_t* rec) {
        NBEntry e(&base, entryread::kEdit, 0);
        CVError rc = e.InitializeForAdd(eEntryPeople, 0);
        if (rc) return rc;
        setText(e, "");
        fill(e, p);
        if ((rc = base.GetEntryRecMgr().AllocRec(eEntryUpdate, rec))) return rc;
        e.SetRecNum(*rec);
        return fileKeysAndWrite(base, e, {7, 8, 10, 9});
    }
    int32_t addPerson(const Person& p, NBDatabase* on = nullptr) {
        int32_t rec = 0;
        const CVError rc = filePerson(on ? *on : db(), p, &rec);
        EXPECT_EQ(rc, 0) << p.last << ", " << p.first;
        return rc ? 0 : rec;
    }

    // A new note wanted at `wanted`, filed in index 5 the way saving files
    // one, its record number in *rec.
    static CVError fileNote(NBDatabase& base, uint64_t wanted, int32_t* rec) {
        NBEntry e(&base, entryread::kEdit, 0);
        CVError rc = e.InitializeForAdd(eEntryNote, 0);
        if (rc) return rc;
        setText(e, "");
        NBSetNotePosition(e.Fixed()->perType.note.position, wanted);
        if ((rc = base.GetEntryRecMgr().AllocRec(eEntryUpdate, rec))) return rc;
        e.SetRecNum(*rec);
        return fileKeysAndWrite(base, e, {5});
    }
    int32_t addNote(uint64_t wanted, NBDatabase* on = nullptr) {
        int32_t rec = -1;
        EXPECT_EQ(fileNote(on ? *on : db(), wanted, &rec), 0) << wanted;
        return rec;
    }

    // The fixed part of a stored entry.
    stEntryFixedInfo fixedOf(int32_t rec) { return *stored(rec, entryread::kFixed)->Fixed(); }

    // Every key of people index n names its entry once, with the value the
    // entry keeps in its fixed part; the records in key order.
    std::vector<int32_t> checkedPeople(int n) {
        std::vector<int32_t> recs;
        const std::vector<Item> all = items(db(), n);
        for (size_t i = 0; i < all.size(); ++i) {
            stEntryFixedInfo f = fixedOf(all[i].record);
            EXPECT_EQ(uint32_t(*NBPeopleTieField(f, short(n))), keyTie(all[i])) << "record " << all[i].record;
            if (i) {
                EXPECT_LT(all[i - 1].key, all[i].key);
            }
            recs.push_back(all[i].record);
        }
        return recs;
    }
};

} // namespace tbtest
