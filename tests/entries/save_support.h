// What the tests of saving and deleting entries share: a database with all
// seventeen indexes, entries made and changed through SaveEntry, and an
// oracle of what the database must hold for the entries it stores (the keys
// of every index, the recurring slots, the pending word lists), built from
// the stored records by rules written out here, and the database's logical
// content (everything a failed save must leave as it was) as one text.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/entrychange.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entrysets.h"
#include "db/entries/phone.h"
#include "db/scheduling/alrmfile.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"
#include "db/storage/lebytes.h"
#include "db/storage/miscrecs.h"
#include "tests/database/db_support.h"
#include "tests/entries/entry_testutil.h"

namespace savetest {

// The members of the fixture's database.
constexpr short kCarla = 2, kBruno = 3, kDora = 4;

// A workstation that opens the database as a member.
struct Workstation {
    dbtest::Desk desk;
    CVError Open(const std::string& base, const char* member) { return dbtest::open(desk.db, base, member); }
    NBDatabase& db() { return desk.db; }
};

constexpr int kIndexes[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

// The items of an index in key order: key bytes (tie-breaker included) and
// record.
using Items = std::vector<std::pair<std::string, int32_t>>;

inline Items indexItems(NBDatabase& db, int n) {
    Items out;
    auto idx = NBMakeIndex(db, n);
    if (idx->LockAndLoadIndex(eIndexRead)) {
        ADD_FAILURE() << "index " << n << " cannot be read";
        return out;
    }
    auto key = idx->NewIndexKey(), low = idx->NewIndexKey();
    low->SetToMinValue();
    int32_t r = -1;
    for (CVError rc = idx->FindFirstKeyGTorEQ(*low, key.get(), false, &r); rc == 0;
         rc = idx->NextItem(key.get(), false, &r))
        out.push_back({std::string(reinterpret_cast<const char*>(key->Bytes()), size_t(key->CurLength())), r});
    idx->LockIndex(eIndexRead, 0);
    return out;
}

// The live records of the entry file and their fixed and display parts as
// stored.
struct StoredEntry {
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
    std::string text;
};

inline std::map<int32_t, StoredEntry> storedEntries(NBDatabase& db) {
    std::map<int32_t, StoredEntry> out;
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    store.FixedFile().readHeader();
    const int64_t total = store.FixedFile().Header().Total();
    for (int32_t r = 1; r <= total; ++r) {
        CVEntryInfoBase info(nullptr, entryread::kFixed | entryread::kDisplay | entryread::kFullText,
                             &db.GetBitStrRecMgr());
        if (store.ReadRec(r, info, info.ReadFlags(), eEntryNoLock)) continue;
        if (info.Fixed()->status != entryform::kStatusLive) continue;
        StoredEntry& e = out[r];
        e.fixed = *info.Fixed();
        e.display = *info.Display();
        e.text = info.FullText()->text;
    }
    return out;
}

// ---- the oracle ----

inline bool dated(un_date_time d) { return (d.value >> 16) >= 16; }

// Whether the messages index holds the version: somebody it was sent to
// still holds it, or its owner holds a message or an entry that was sent.
inline bool inMessages(const stEntryFixedInfo& f, const stEntryBits& b) {
    bool sent = false;
    for (unsigned i = 0; i < kWcMemberBytes; ++i) {
        if (b.mailTo[i] & b.holding[i]) return true;
        sent = sent || b.mailTo[i];
    }
    const unsigned owner = f.Owner();
    return owner < 720 && WcBit(b.holding, owner) && (f.type == eEntryMessage || sent);
}

// Which indexes an entry of its type and dates has a key in.
inline bool dueIn(int n, const stEntryFixedInfo& f, const stEntryDisplayInfo& d) {
    const bool recurring = un_date_time(f.lowerBound).value != 0;
    const int type = f.type;
    const un_date_time start = f.startDateTime;
    const bool done = type == eEntryTask && (f.flags & entryflag::kDone);
    switch (n) {
    case 3:
    case 15: return true;
    case 2: {
        un_date_time t = type == eEntryMessage ? un_date_time(f.createdDateTime)
                                               : done ? un_date_time(f.perType.task.completion) : start;
        return !recurring && dated(t);
    }
    case 13:
        return type != eEntryMessage && type != eEntryPhoneCall && type != eEntryExpense && !recurring &&
               dated(start) && !(type == eEntrySchedule && start.Minute() != 2047 && (f.advanceNotice >> 2) == 0) &&
               !(type == eEntryTask && dated(f.perType.task.completion));
    case 4: return type == eEntrySchedule && !recurring;
    case 11:
    case 0: return type == eEntryTask && !done && !recurring;
    case 12: return done;
    case 17: return done || type == eEntryPhoneCall || type == eEntryExpense;
    case 7:
    case 8:
    case 10: return type == eEntryPeople;
    case 9: return type == eEntryPeople && !recurring && (start.value >> 24) != 0;
    case 16: return type == eEntryPeople;
    case 5: return type == eEntryNote;
    case 6: return type == eEntryNote && !recurring && dated(start);
    case 14: return inMessages(f, d.bits);
    default: return false;
    }
}

// The key bytes without tie-breaker that index n files the stored entries
// by, with their records, sorted.
inline std::vector<std::pair<std::string, int32_t>> expectedKeys(NBDatabase& db, int n,
                                                                 const std::map<int32_t, StoredEntry>& entries) {
    std::vector<std::pair<std::string, int32_t>> out;
    auto idx = NBMakeIndex(db, n);
    const int length = idx->KeyLength();
    for (const auto& [rec, e] : entries) {
        if (e.fixed.flags & entryflag::kDeleted) continue;
        if (!dueIn(n, e.fixed, e.display)) continue;
        if (n == 16) {
            for (const auto& bytes : e.display.perType.people.phones) {
                NBPhoneNumber phone;
                phone.Load(bytes);
                NBPhoneNumberKey key;
                if (phone.GenerateKey(key))
                    out.push_back({std::string(reinterpret_cast<const char*>(key.Bytes()), size_t(length)), rec});
            }
            continue;
        }
        auto key = idx->NewIndexKey();
        key->BuildFromEntry(e.fixed, e.display);
        out.push_back({std::string(reinterpret_cast<const char*>(key->Bytes()), size_t(length)), rec});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every index holds exactly the keys the stored entries call for (each
// item's key bytes without its tie-breaker, and its record).
inline ::testing::AssertionResult indexesAgree(NBDatabase& db) {
    const auto entries = storedEntries(db);
    for (int n : kIndexes) {
        auto idx = NBMakeIndex(db, n);
        const int length = idx->KeyLength();
        std::vector<std::pair<std::string, int32_t>> have;
        for (const auto& [bytes, rec] : indexItems(db, n)) have.push_back({bytes.substr(0, size_t(length)), rec});
        std::sort(have.begin(), have.end());
        const auto want = expectedKeys(db, n, entries);
        if (have != want) {
            std::ostringstream s;
            s << "index " << n << ": " << have.size() << " items, " << want.size() << " wanted; records held:";
            for (const auto& h : have) s << " " << h.second;
            s << "; wanted:";
            for (const auto& w : want) s << " " << w.second;
            return ::testing::AssertionFailure() << s.str();
        }
    }
    return ::testing::AssertionSuccess();
}

// The recurring-entry table holds one slot for each stored recurring entry,
// the one its record names, with its record number, and its sort table
// holds the used slots once each.
inline ::testing::AssertionResult slotsAgree(NBDatabase& db) {
    const auto entries = storedEntries(db);
    NBCycTable& t = *db.GetCycTable();
    if (t.Read(eLockNone, 1)) return ::testing::AssertionFailure() << "table unreadable";
    std::map<int16_t, int32_t> used;
    for (unsigned s = 0; s < t.SlotCount(); ++s)
        if (!t.Slot(s)->IsFree()) used[int16_t(s)] = t.Slot(s)->RecordNumber();
    std::map<int16_t, int32_t> wanted;
    for (const auto& [rec, e] : entries)
        if (un_date_time(e.fixed.lowerBound).value != 0 && !(e.fixed.flags & entryflag::kDeleted))
            wanted[e.fixed.cycSlot] = rec;
    if (used != wanted) {
        std::ostringstream s;
        s << "slots used:";
        for (const auto& [slot, rec] : used) s << " " << slot << "=" << rec;
        s << "; wanted:";
        for (const auto& [slot, rec] : wanted) s << " " << slot << "=" << rec;
        return ::testing::AssertionFailure() << s.str();
    }
    std::set<uint16_t> sorted(t.SortTable(), t.SortTable() + t.SortCount());
    if (sorted.size() != used.size() || t.SortCount() != used.size())
        return ::testing::AssertionFailure() << "sort table of " << t.SortCount() << " for " << used.size();
    for (uint16_t s : sorted)
        if (!used.count(int16_t(s))) return ::testing::AssertionFailure() << "sort table names free slot " << s;
    return ::testing::AssertionSuccess();
}

// An item-to-set table (general record `record`, 720 set numbers).
inline std::vector<int32_t> setTable(NBDatabase& db, int32_t record) {
    std::vector<int32_t> t(720, 0);
    CVRecNumTableRecord r(db);
    unsigned short got = 0;
    if (r.Read(record, t.data(), uint16_t(t.size() * 4), eLockNone, &got) || got != t.size() * 4) t.assign(720, 0);
    return t;
}

// The entry sets that follow an entry's own fields agree with the stored
// entries: the set of every shared who name and shared category an entry
// names (item-to-set tables 7 and 5), the set of its type, the messages,
// the everybody-reads and everybody-modifies sets; and no stored set holds
// a record that is no live entry, but the sets of what each member saved
// (which keep entries deleted since).
inline ::testing::AssertionResult setsAgree(NBDatabase& db) {
    const auto entries = storedEntries(db);
    std::set<int32_t> live;
    for (const auto& [rec, e] : entries)
        if (!(e.fixed.flags & entryflag::kDeleted)) live.insert(rec);
    std::set<int32_t> saved;
    CVWhoCatMgr& lists = db.GetWhoCatMgr();
    if (lists.sWhoNames.Read(eLockNone)) return ::testing::AssertionFailure() << "who names unreadable";
    for (short m = 0; m < 720; ++m) {
        const int32_t rec = lists.sWhoNames.HasBody() ? lists.sWhoNames.UserRecord(m) : 0;
        if (rec <= 0) continue;
        NBDbUserInfo user(db);
        if (user.Read(rec, eLockNone, 1)) continue;
        for (unsigned field : {entrysets::kSavedSetField, entrysets::kSavedSetField2})
            saved.insert(int32_t(nble::U32(user.Body() + field)));
    }
    std::map<int32_t, std::set<int32_t>> want;
    const auto who = setTable(db, 7), cat = setTable(db, 5);
    auto add = [&](int32_t set, int32_t rec) {
        if (NBIsSetRecord(set)) want[set].insert(rec);
    };
    for (int32_t set : who) add(set, 0);
    for (int32_t set : cat) add(set, 0);
    for (int32_t set : {entrysets::kEveryoneReads, entrysets::kEveryoneModifies, entrysets::kMessages}) add(set, 0);
    for (int32_t t = 0; t < 8; ++t) add(entrysets::kType + t, 0);
    for (const auto& [rec, e] : entries) {
        if (!live.count(rec)) continue;
        for (unsigned i = 0; i < 720; ++i) {
            if (WcBit(e.display.bits.who.sNames, i)) add(who[i], rec);
            if (WcBit(e.display.bits.cat.sNames, i)) add(cat[i], rec);
        }
        add(entrysets::kType + e.fixed.type, rec);
        if (e.fixed.type == eEntryMessage) add(entrysets::kMessages, rec);
        if (e.fixed.access & entryaccess::kEveryoneReads) add(entrysets::kEveryoneReads, rec);
        if (e.fixed.access & entryaccess::kEveryoneModifies) add(entrysets::kEveryoneModifies, rec);
    }
    for (auto& [set, recs] : want) recs.erase(0);
    NBBitStrRecMgr& store = db.GetBitStrRecMgr();
    store.FixedFile().readHeader();
    const int64_t total = store.FixedFile().Header().Total();
    for (int32_t r = 1; r <= total; ++r) {
        NBEntrySet set(&store);
        std::set<int32_t> have;
        if (set.ReadAll(r, 0) == 0)
            for (int32_t m = set.GetNext(1); m != -1; m = set.GetNext(0)) have.insert(m);
        if (want.count(r) && have != want[r]) {
            std::ostringstream s;
            s << "set " << r << " holds";
            for (int32_t m : have) s << " " << m;
            s << "; wanted";
            for (int32_t m : want[r]) s << " " << m;
            return ::testing::AssertionFailure() << s.str();
        }
        if (saved.count(r)) continue;
        for (int32_t m : have)
            if (!live.count(m)) return ::testing::AssertionFailure() << "set " << r << " holds " << m << ", no entry";
    }
    return ::testing::AssertionSuccess();
}

// The words a version of an entry holds, as the word index takes them:
// runs of letters, digits and characters above 127 lower-cased (A-Z only),
// at most 70 characters, each once, in byte order.
inline std::set<std::string> wordsOf(const std::string& text) {
    std::set<std::string> out;
    std::string w;
    bool overlong = false;
    auto flush = [&] {
        if (!w.empty() && !overlong) out.insert(w);
        if (!w.empty() && overlong) out.insert(w);
        w.clear();
        overlong = false;
    };
    for (unsigned char c : text + " ") {
        const bool word = c >= 128 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!word) {
            flush();
            continue;
        }
        if (w.size() < 70)
            w += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        else
            overlong = true;
    }
    return out;
}

// The words of a stored word list.
inline std::set<std::string> storedWords(NBDatabase& db, int32_t rec, eEntryReadFlags which) {
    CVEntryInfoBase info(nullptr, eEntryReadFlags(entryread::kFixed | which), &db.GetBitStrRecMgr());
    std::set<std::string> out;
    if (db.GetEntryRecMgr().ReadRec(rec, info, info.ReadFlags(), eEntryNoLock)) return out;
    const stPartRef* ref = info.Fixed()->Ref(which);
    if (!ref->Stored()) return out;
    const stEntryWordListInfo* list = which == entryread::kOldWords ? info.OldWords() : info.NewWords();
    const unsigned length = ref->dataLength - entryform::kHeaderBytes;
    for (unsigned i = 0; i < length;) {
        const std::string w(list->words + i);
        if (w.empty()) break;
        out.insert(w);
        i += unsigned(w.size()) + 1;
    }
    return out;
}

// ---- the database's logical content ----

inline std::string hexOf(const unsigned char* p, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Two contents agree line by line; otherwise the lines that differ.
inline ::testing::AssertionResult sameContent(const std::string& have, const std::string& want) {
    if (have == want) return ::testing::AssertionSuccess();
    std::istringstream a(have), b(want);
    std::string la, lb;
    auto r = ::testing::AssertionFailure();
    int shown = 0;
    while (shown < 6) {
        const bool ga = bool(std::getline(a, la)), gb = bool(std::getline(b, lb));
        if (!ga && !gb) break;
        if (ga && gb && la == lb) continue;
        r << "\n  have: " << (ga ? la.substr(0, 400) : "<none>") << "\n  want: " << (gb ? lb.substr(0, 400) : "<none>");
        ++shown;
    }
    return r;
}

// Every index's items, the used slots with their sort order and bounds, the
// live entries' stored parts, the members of every stored entry set and
// every user's alarms: what a failed save must leave as it was. Counters
// that only tell other workstations to read again are left out.
inline std::string logicalContent(NBDatabase& db) {
    std::ostringstream s;
    for (int n : kIndexes) {
        s << "index " << n << ":";
        for (const auto& [bytes, rec] : indexItems(db, n)) {
            s << " ";
            for (unsigned char c : bytes) s << std::hex << int(c) << ".";
            s << std::dec << rec;
        }
        s << "\n";
    }
    NBCycTable& t = *db.GetCycTable();
    t.Read(eLockNone, 1);
    s << "slots:";
    for (unsigned i = 0; i < t.SlotCount(); ++i) {
        const diskInfo* d = t.Slot(i);
        if (d->IsFree()) continue;
        s << " [" << i << ":";
        // Where the bounds item lies is not content (a page is packed again
        // when it can be): the bounds and holes follow.
        for (unsigned b = 0; b < diskInfo::kSize; ++b) {
            const bool location = b == diskInfo::kOffBoundsOffset || b == diskInfo::kOffBoundsOffset + 1 ||
                                  b == diskInfo::kOffBoundsPage;
            if (location)
                s << "-.";
            else
                s << std::hex << int(d->bytes[b]) << ".";
        }
        short count = 0;
        auto bounds = t.GetBndsForXport(short(i), &count);
        for (short k = 0; k < count && bounds; ++k) s << nble::U32(bounds.get() + 4 * k) << ",";
        s << std::dec << "]";
    }
    s << "\nsorted:";
    for (unsigned i = 0; i < t.SortCount(); ++i) s << " " << t.SortTable()[i];
    s << "\n";
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    store.FixedFile().readHeader();
    const int64_t total = store.FixedFile().Header().Total();
    const eEntryReadFlags all = entryread::kFixed | entryread::kDisplay | entryread::kFullText |
                                entryread::kAttachments | entryread::kOldWords | entryread::kNewWords;
    for (int32_t r = 1; r <= total; ++r) {
        CVEntryInfoBase info(nullptr, all, &db.GetBitStrRecMgr());
        if (store.ReadRec(r, info, all, eEntryNoLock)) continue;
        stEntryFixedInfo f = *info.Fixed();
        if (f.status != entryform::kStatusLive) continue;
        // Where the blocks lie is no content of the entry.
        for (eEntryReadFlags part : {entryread::kDisplay, entryread::kFullText, entryread::kAttachments,
                                     entryread::kOldWords, entryread::kNewWords})
            f.Ref(part)->position = 0;
        s << "entry " << r << ": " << hexOf(f.Bytes(), sizeof f) << " display "
          << std::hash<std::string>()(std::string(reinterpret_cast<const char*>(info.Display()), sizeof *info.Display()))
          << " text '" << info.FullText()->text << "' words";
        for (eEntryReadFlags words : {entryread::kOldWords, entryread::kNewWords})
            for (const std::string& w : storedWords(db, r, words)) s << " " << w;
        s << "\n";
    }
    NBBitStrRecMgr& sets = db.GetBitStrRecMgr();
    // The header as the file has it: another program may have grown it.
    sets.FixedFile().readHeader();
    const int64_t setTotal = sets.FixedFile().Header().Total();
    for (int32_t r = 1; r <= setTotal; ++r) {
        // A set that was never written reads as none: it has no members,
        // as a set whose members all went.
        NBEntrySet set(&sets);
        if (set.ReadAll(r, 0)) continue;
        const int32_t first = set.GetNext(1);
        if (first == -1) continue;
        s << "set " << r << ":";
        for (int32_t m = first; m != -1; m = set.GetNext(0)) s << " " << m;
        s << "\n";
    }
    // The alarm file as its lists tell it (a missing file holds none).
    const std::vector<unsigned char> bytes = entrytest::fileBytes(CVAlarmFile(db.GetFileSpec()).FileSpec().FullPath());
    if (bytes.size() >= size_t(CVAlarmFile::kRecordsAt)) {
        for (short u = 0; u < CVAlarmFile::kUsers; ++u) {
            const auto h = stAlarmFileUserHeader::Decode(bytes.data() + CVAlarmFile::userHeaderOffset(u));
            std::vector<std::string> alarms;
            int32_t next = -1;
            for (int32_t r = h.firstAlarm, steps = 0; r >= 0 && steps < 10000; ++steps) {
                const size_t at = size_t(CVAlarmFile::alarmEntryOffset(r));
                if (at + stAlarmFileEntry::kSize > bytes.size()) break;
                stAlarmFileEntry a = stAlarmFileEntry::Decode(bytes.data() + at);
                if (r == h.nextAlarm) next = a.entry;
                const int32_t follow = a.next;
                a.next = a.prev = 0;
                unsigned char raw[stAlarmFileEntry::kSize];
                a.Encode(raw);
                alarms.push_back(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
                r = follow;
            }
            if (alarms.empty()) continue;
            std::sort(alarms.begin(), alarms.end());
            s << "alarms " << u << " next " << h.nextRing.value << " of " << next << ":";
            for (const auto& a : alarms) s << " " << hexOf(reinterpret_cast<const unsigned char*>(a.data()), unsigned(a.size()));
            s << "\n";
        }
    }
    return s.str();
}

// Each user's alarms of the entries, from the alarm file's lists: entry ->
// the users that hold one (each alarm of an entry counted).
inline std::map<int32_t, std::multiset<short>> alarmsByEntry(NBDatabase& db) {
    std::map<int32_t, std::multiset<short>> out;
    const auto bytes = entrytest::fileBytes(CVAlarmFile(db.GetFileSpec()).FileSpec().FullPath());
    if (bytes.size() < size_t(CVAlarmFile::kRecordsAt)) return out;
    for (short u = 0; u < CVAlarmFile::kUsers; ++u) {
        const auto h = stAlarmFileUserHeader::Decode(bytes.data() + CVAlarmFile::userHeaderOffset(u));
        for (int32_t r = h.firstAlarm, steps = 0; r >= 0 && steps < 100000; ++steps) {
            const size_t at = size_t(CVAlarmFile::alarmEntryOffset(r));
            if (at + stAlarmFileEntry::kSize > bytes.size()) break;
            const stAlarmFileEntry a = stAlarmFileEntry::Decode(bytes.data() + at);
            out[a.entry].insert(u);
            r = a.next;
        }
    }
    return out;
}

// What survives a run of several workstations: record -> text of every
// stored entry that is neither deleted nor a message (a deleted meeting
// leaves the notice that tells its attendees).
inline std::map<int32_t, std::string> survivors(NBDatabase& db) {
    std::map<int32_t, std::string> out;
    for (const auto& [rec, e] : storedEntries(db))
        if (!(e.fixed.flags & entryflag::kDeleted) && e.fixed.type != eEntryMessage) out[rec] = e.text;
    return out;
}

// Each attendee (every member named, else the owner for personal who items)
// holds one alarm of each surviving entry, and nobody one of an entry that
// is gone.
inline void expectAlarmsAgree(NBDatabase& db) {
    const auto alarms = alarmsByEntry(db);
    const auto living = survivors(db);
    for (const auto& [rec, users] : alarms) EXPECT_TRUE(living.count(rec)) << "an alarm of entry " << rec << ", gone";
    for (const auto& [rec, e] : storedEntries(db)) {
        if (!living.count(rec)) continue;
        std::multiset<short> want;
        for (short u = 0; u <= kDora; ++u)
            if (WcBit(e.display.bits.who.sNames, unsigned(u))) want.insert(u);
        const stEntryBits& b = e.display.bits;
        if (want.empty() && (b.who.pNames[0] || b.who.pNames[1] || b.who.pGroups[0])) want.insert(short(e.fixed.Owner()));
        const auto it = alarms.find(rec);
        EXPECT_EQ(it == alarms.end() ? std::multiset<short>() : it->second, want) << "entry " << rec;
    }
}

// The steps of the runs of several workstations.
//
// A meeting on the day with the text: half an hour, an alarm ten minutes
// before, some of Carla, Bruno and Dora as attendees, one in three weekly for
// 60 days.
inline void randomMeeting(NBEntry& e, const std::string& text, un_date_time day, std::mt19937& rng) {
    stEntryFixedInfo& f = *e.Fixed();
    std::strcpy(e.Info()->FullText()->text, text.c_str());
    f.textLength = uint16_t(text.size() + 1);
    f.startDateTime = day;
    f.perType.sched.eventLen = stEventLen::Minutes(30);
    f.alarmDateTime = un_date_time(day.DatePart() | (day.Minute() - 10));
    for (short u : {kCarla, kBruno, kDora}) WcSetBit(e.Display()->bits.who.sNames, unsigned(u), rng() % 2);
    if (rng() % 3 == 0) {
        un_date_time last = day;
        CVDate::DateFwrd(&last, 60, 'D');
        f.cycRule = st_cyc_time::Make(0, 0, 1u << (rng() % 7));
        f.lowerBound = un_date_time(day.DatePart());
        f.upperBound = un_date_time(last.DatePart());
    } else {
        f.lowerBound = un_date_time(0);
        f.upperBound = un_date_time(0);
    }
}

// Every code a step meets: what was done, and its code.
using CodeSeen = std::function<void(const char* what, CVError rc)>;

// Saves what prepare makes of the entry (a new meeting for record 0), again
// after a failure: a save that could not have its locks changed nothing, and
// the host retries it. The record; -1 when it keeps failing.
inline int32_t saveRetrying(NBDatabase& db, int32_t record, const std::function<void(NBEntry&)>& prepare,
                            const CodeSeen& seen = {}) {
    CVError rc = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        NBEntry e(&db, entryread::kEdit, 1);
        if (record) {
            rc = e.Read(record, entryread::kEdit, eEntryUpdate, 0, 1);
            if (seen) seen("read for a change", rc);
            if (rc) continue;
            e.CopyIntoPrevious();
        } else if (e.InitializeForAdd(eEntrySchedule, 0)) {
            return -2;
        }
        prepare(e);
        e.CheckForChanges();
        const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
        if (seen) seen("save", rc);
        if (rec && !rc) return rec;
    }
    std::fprintf(stderr, "a save keeps failing with %d\n", rc);
    return -1;
}

// Deletes the entry as a whole, again after a failure; the last code.
inline CVError deleteRetrying(NBDatabase& db, int32_t record, const CodeSeen& seen = {}) {
    CVError rc = -1;
    for (int attempt = 0; rc && attempt < 50; ++attempt) {
        NBEntry e(&db, entryread::kEdit, 1);
        rc = e.Read(record, entryread::kEdit, eEntryUpdate, 0, 1);
        if (seen) seen("read for a delete", rc);
        if (rc) continue;
        NBDeleteRequest r;
        r.wholeSeries = 1;
        r.removeEntry = 1;
        r.deleteNotFinish = 1;
        rc = e.Delete(&r);
        if (seen) seen("delete", rc);
    }
    return rc;
}

// ---- the fixture ----

class SaveFixture : public ::testing::Test {
protected:
    // A new database made by Carla, with Bruno and Dora as members, opened
    // by Carla on 1995-03-10 at 9:30.
    void SetUp() override {
        clock.set(1995, 3, 10, 9, 30);
        base = place.base();
        {
            dbtest::Desk maker;
            ASSERT_EQ(dbtest::create(maker.db, base, true, "Carla"), 0);
            short member = 0;
            ASSERT_EQ(maker.db.AddUserToDB("Bruno", "", &member, nullptr), 0);
            ASSERT_EQ(member, kBruno);
            ASSERT_EQ(maker.db.AddUserToDB("Dora", "", &member, nullptr), 0);
            ASSERT_EQ(member, kDora);
            maker.db.Close();
        }
        ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
        ASSERT_EQ(user().Member(), kCarla);
        for (short n = 0; n <= kDora; ++n) userRecs.push_back(db().GetWhoCatMgr().sWhoNames.UserRecord(n));
    }

    NBDatabase& db() { return desk.db; }
    NBUser& user() { return db().GetUser(); }

    // A new shared category (with its entry set); its item number.
    short sharedCategory(const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = db().GetWhoCatMgr().AddWhoCat(wct::kSCatNames, name, "", CVWhoCatMgr::kModeAdd, 0, &found, 0,
                                                      1, 0, 1, &err);
        EXPECT_GE(n, 0) << name << " " << err;
        return n;
    }

    static void setText(NBEntry& e, const std::string& text) {
        stEntryFullTextInfo* t = e.Info()->FullText();
        std::memset(t->text, 0, sizeof t->text);
        std::memcpy(t->text, text.data(), text.size());
        e.Fixed()->textLength = uint16_t(text.size() + 1);
    }

    cvtest::ScriptedAlertSink sink;
    cvtest::ManualClock clock;
    dbtest::Place place;
    cvtest::TempDir& dir = place.dir;
    dbtest::Desk desk;
    std::string base;
    std::vector<int32_t> userRecs; // by member number

    // A new entry of the type with the text, filled by fill and saved; its
    // record number (0 when the save failed, *err the reason).
    int32_t saveNew(short type, const std::string& text, const std::function<void(NBEntry&)>& fill = {},
                    CVError* err = nullptr) {
        NBEntry e(&db(), entryread::kEdit, 1);
        EXPECT_EQ(e.InitializeForAdd(type, 0), 0);
        setText(e, text);
        if (fill) fill(e);
        e.CheckForChanges();
        CVError rc = 0;
        const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
        if (err) *err = rc;
        return rec;
    }

    // Reads the entry for update with its previous copy, lets change edit
    // it, and saves it: the save's code.
    CVError change(int32_t rec, const std::function<void(NBEntry&)>& edit) { return changeEntry(db(), rec, edit); }

    // Deletes the entry as a whole.
    CVError remove(int32_t rec, NBDeleteRequest request = wholeRequest()) { return removeEntry(db(), rec, request); }
    static NBDeleteRequest wholeRequest() {
        NBDeleteRequest r;
        r.wholeSeries = 1;
        r.removeEntry = 1;
        r.deleteNotFinish = 1;
        return r;
    }
public:
    // change and remove for any workstation's database.
    static CVError changeEntry(NBDatabase& db, int32_t rec, const std::function<void(NBEntry&)>& edit) {
        NBEntry e(&db, entryread::kEdit, 1);
        CVError rc = e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1);
        if (rc) return rc;
        e.CopyIntoPrevious();
        edit(e);
        e.CheckForChanges();
        e.SaveEntry(&rc, 0, eLockNone);
        return rc;
    }
    static CVError removeEntry(NBDatabase& db, int32_t rec, NBDeleteRequest request = wholeRequest()) {
        NBEntry e(&db, entryread::kEdit, 1);
        CVError rc = e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1);
        if (rc) return rc;
        return e.Delete(&request);
    }
    // Every index and every live entry's record can be locked; a new entry
    // can be saved, changed and deleted.
    static void stillWorks(NBDatabase& db) {
        for (int n : kIndexes) {
            auto idx = NBMakeIndex(db, n);
            EXPECT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0) << "index " << n;
            idx->LockIndex(eIndexWrite, 0);
        }
        for (const auto& [rec, e] : storedEntries(db)) {
            NBEntry x(&db, entryread::kEdit, 0);
            EXPECT_EQ(x.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0) << "entry " << rec;
            x.Unlock(eLockUpdate);
        }
        NBEntry e(&db, entryread::kEdit, 1);
        ASSERT_EQ(e.InitializeForAdd(eEntryTask, 0), 0);
        setText(e, "one more");
        e.CheckForChanges();
        CVError rc = 0;
        const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
        EXPECT_EQ(rc, 0);
        if (rec <= 0) return;
        EXPECT_EQ(changeEntry(db, rec, [](NBEntry& x) { setText(x, "one more, changed"); }), 0);
        EXPECT_EQ(removeEntry(db, rec), 0);
    }

protected:
    // A weekly rule on the weekdays (bit 0 Sunday).
    static st_cyc_time weekly(unsigned days) { return st_cyc_time::Make(0, 0, days); }
    // Makes the image recur on the rule from `from` to `to`.
    static void recur(NBEntry& e, st_cyc_time rule, un_date_time from, un_date_time to) {
        stEntryFixedInfo& f = *e.Fixed();
        f.cycRule = rule;
        f.lowerBound = from;
        f.upperBound = to;
    }
};

// A database with three shared categories and a seeded random source, for
// tests that save random entries.
class RandomEntriesFixture : public SaveFixture {
protected:
    explicit RandomEntriesFixture(uint32_t seed) : rng(seed) {}
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const char* name : {"Sales", "Ops", "Travel"}) categories.push_back(sharedCategory(name));
    }

    std::vector<short> categories;
    std::mt19937 rng;
    int pick(int n) { return int(rng() % unsigned(n)); }
    bool chance(int percent) { return pick(100) < percent; }
};

} // namespace savetest
