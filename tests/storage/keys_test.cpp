// Index keys: the comparison rules, the minimum and maximum keys, the key
// bytes of every class (from dates, names, IDs, phone numbers and stored
// entries), and that bytewise order is the order of what the keys index,
// checked over random values against a plain comparison of those values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "db/entries/entrydisplay.h"
#include "db/storage/datekeys.h"
#include "db/storage/entrykeys.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies just the current length, so a comparison of two results also checks how long each key is,
// tie-breaker included.
Bytes bytesOf(const NBKey& k) { return Bytes(k.Bytes(), k.Bytes() + k.CurLength()); }

// Writes bytes as two-digit capitals with single spaces, the form the expected strings below use.
// Each byte takes three characters and a terminator, which fills h exactly. The last space is
// dropped, and no bytes give an empty string.
std::string hex(const Bytes& b) {
    std::string s;
    char h[4];
    for (unsigned char c : b) {
        std::snprintf(h, sizeof h, "%02X ", c);
        s += h;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// Reduces a comparison result to -1, 0 or 1, so that the tests depend on its sign and not on its
// size.
int sign(int v) { return (v > 0) - (v < 0); }

// Without a minute the date carries kNoTime, which fills the minute bits: 15 January 1995 then
// ends in 7F FF. Tests that mean midnight must pass 0.
un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = un_date_time::kNoTime) {
    return un_date_time::Make(y, m, d, minute);
}

// A random date-time of the system's range; the minute may be "no time".
un_date_time randomDate(std::mt19937& rng) {
    // Days stop at 28 so that every month and year drawn makes a real date. Years run from 1753 to
    // 2099.
    const unsigned y = 1753 + rng() % 347, m = 1 + rng() % 12, d = 1 + rng() % 28;
    // One date in eight has no time. The others take minutes 0 to 1440, so the end of the day,
    // 24:00, is drawn as well.
    const unsigned minute = rng() % 8 == 0 ? un_date_time::kNoTime : rng() % 1441;
    return D(y, m, d, minute);
}

// ---- comparison ----

TEST(Keys, CompareWithStoredBytes) {
    NBKey k(5, true); // current length 9: key bytes and a zero tie-breaker
    const unsigned char raw[] = {1, 2, 3, 4, 5, 0, 0, 0, 0};
    // Building from 5 bytes replaces the current length of 9, so the comparisons below look at key
    // bytes alone. That is why stored bytes after the fifth make no difference.
    k.BuildFromBytes(raw, 5); // without its tie-breaker: current length 5
    struct {
        Bytes stored;
        int expect;
    } cases[] = {
        {{1, 2, 3, 4, 5, 0, 0, 0, 9}, 0},  // equal whatever the tie-breaker
        {{1, 2, 3, 4, 5, 9, 9, 9, 9}, 0},
        {{1, 2, 3, 4, 6, 0, 0, 0, 0}, -1},
        {{1, 2, 3, 4, 4, 9, 9, 9, 9}, 1},
        {{1, 2, 3, 4}, 1},                 // the key is longer than the stored bytes
        {{0x81, 0, 0, 0, 0}, -1},          // bytes compare unsigned
        {{}, 1},
    };
    // Length counts in one direction here: stored bytes beyond the key's 5 are ignored and give 0,
    // while stored bytes that run out first make the key greater. The last case passes a length of
    // 0, where the vector's pointer may be null.
    for (auto& c : cases)
        EXPECT_EQ(sign(k.Compare(c.stored.data(), int(c.stored.size()))), c.expect) << hex(c.stored);
}

// Both keys hold the same date and type, so the tie-breaker alone can separate them. Compare takes
// it into account and CompareNoTB does not.
TEST(Keys, CompareKeysWithTieBreakers) {
    NBGlobalTimelineKey a, b;
    a.BuildFromDate(D(1995, 1, 15, 600), 0);
    b.BuildFromDate(D(1995, 1, 15, 600), 0);
    EXPECT_EQ(a.Compare(b), 0);
    b.SetIndexTieBreaker(7);
    EXPECT_LT(a.Compare(b), 0); // tie-breaker 0 against 7
    EXPECT_GT(b.Compare(a), 0);
    EXPECT_EQ(a.CompareNoTB(b), 0);
    // CompareNoTB: a longer key length is greater when the common bytes agree.
    NBKey shortKey(4, false), longKey(5, false);
    // Both keys are all zeros, so only their lengths differ. The answer is one-sided: 4 bytes
    // against 5 gives 0, and 5 against 4 gives 1. A caller cannot get one result by negating the
    // other.
    EXPECT_EQ(shortKey.CompareNoTB(longKey), 0);
    EXPECT_EQ(longKey.CompareNoTB(shortKey), 1);
}

// The two limits differ in kind and not only in bytes. The maximum counts as an occurrence key and
// is not storable, and with a tie-breaker it is 6 bytes longer than the key length. The minimum is
// an ordinary storable key with a 4-byte tie-breaker. For length 5 with a tie-breaker the current
// lengths are 11 and 9.
TEST(Keys, MinimumAndMaximum) {
    std::mt19937 rng(5);
    for (short len : {4, 5, 8, 9, 10, 13}) {
        for (bool tb : {false, true}) {
            NBKey max(len, tb), min(len, tb);
            max.SetToMaxValue();
            min.SetToMinValue();
            EXPECT_TRUE(max.IsOccurrence());
            EXPECT_FALSE(max.IsStorable());
            EXPECT_TRUE(min.IsStorable());
            EXPECT_EQ(max.CurLength(), len + (tb ? 6 : 0));
            EXPECT_EQ(min.CurLength(), len + (tb ? 4 : 0));
            EXPECT_EQ(bytesOf(max), Bytes(size_t(max.CurLength()), 0xFF));
            EXPECT_EQ(bytesOf(min), Bytes(size_t(min.CurLength()), 0));
            // Reads the byte just after the current length. The longest key here has 13 + 6 = 19
            // bytes, which stays inside the 30 a key can hold.
            EXPECT_EQ(max.Bytes()[max.CurLength()], 0); // the rest stays 0
            // Every stored item lies between them.
            for (int i = 0; i < 200; ++i) {
                Bytes item(size_t(min.CurLength()));
                // At least a quarter of the bytes are FF, so that short items come close to the
                // maximum and can even equal its bytes.
                for (auto& b : item) b = static_cast<unsigned char>(rng() % 4 == 0 ? 0xFF : rng());
                // The maximum must be strictly greater, even than an item of nothing but FF, while
                // the minimum may equal an item of zeros. Hence GT on one side and LE on the
                // other.
                EXPECT_GT(max.Compare(item.data(), int(item.size())), 0);
                EXPECT_LE(min.Compare(item.data(), int(item.size())), 0);
                NBKey stored(len, tb);
                stored.BuildFromBytes(item.data(), int(item.size()));
                EXPECT_GT(max.Compare(stored), 0);
                EXPECT_LT(stored.Compare(max), 0);
            }
        }
    }
}

TEST(Keys, BytesInAndOut) {
    NBKey k(8, true);
    Bytes big(40, 0xAB);
    k.BuildFromBytes(big.data(), 40); // cut to 30
    EXPECT_EQ(k.CurLength(), 30);
    unsigned char out[6];
    std::memset(out, 0x11, sizeof out);
    k.GetBytes(out, 6);
    EXPECT_EQ(Bytes(out, out + 6), Bytes(6, 0xAB));
    const unsigned char two[] = {7, 8};
    // The shorter key must leave nothing of the 30 bytes before it: GetBytes is asked for 6 and
    // has to give zeros after the first two, not AB from the old key or 11 from the buffer.
    k.BuildFromBytes(two, 2);
    std::memset(out, 0x11, sizeof out);
    k.GetBytes(out, 6); // a shorter key clears the rest
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{7, 8, 0, 0, 0, 0}));
    // A null source leaves the key as it was, so the length stays at the 2 bytes built before and
    // does not become 5.
    k.BuildFromBytes(nullptr, 5); // refused
    EXPECT_EQ(k.CurLength(), 2);
    // The tie-breaker goes after the full key length, not after the bytes now in use. A key of
    // length 8 holding 2 bytes therefore becomes 8 + 4 = 12 long.
    k.SetIndexTieBreaker(0x01020304);
    EXPECT_EQ(k.GetIndexTieBreaker(), 0x01020304u);
    EXPECT_EQ(k.CurLength(), 12);
}

// Checks that NewKey, called through the base class, gives an empty key of the caller's own class
// with the same length and tie-breaker setting.
TEST(Keys, NewKeyIsOfTheSameClass) {
    std::vector<std::unique_ptr<NBKey>> keys;
    keys.emplace_back(new NBKey(6, true));
    keys.emplace_back(new NBGlobalTimelineKey);
    keys.emplace_back(new NBLastModKey);
    keys.emplace_back(new NBMessageKey);
    keys.emplace_back(new NBScheduleKey);
    keys.emplace_back(new NBNotesFollowUpKey);
    keys.emplace_back(new NBPeopleFollowUpKey);
    keys.emplace_back(new NBUnfinishedTaskKey);
    keys.emplace_back(new NBFinishedTaskKey);
    keys.emplace_back(new NBWorkRecordKey);
    keys.emplace_back(new NBUnfinishedTaskPriorityDateKey);
    keys.emplace_back(new NBDateAndAdvNoticeKey);
    keys.emplace_back(new NBNotesPositionKey);
    keys.emplace_back(new NBPeopleNameKey);
    keys.emplace_back(new NBPeopleCompanyKey);
    keys.emplace_back(new NBPeopleZipCodeKey);
    keys.emplace_back(new NBUniqueEntryIDKey);
    keys.emplace_back(new NBPhoneNumberKey);
    // Both arrays run parallel to the order of the keys above, so a class added there needs an
    // entry at the same place in each. Classes marked false that still have a tie-breaker, such as
    // the name keys, count it in the key length: 5 letters + 4 bytes = 9. The people follow-up key
    // has 4 date bytes more, which makes 13.
    const short lengths[] = {6, 5, 5, 5, 8, 4, 13, 5, 5, 5, 5, 10, 8, 9, 9, 9, 8, 8};
    const bool tbs[] = {true, true, true, true, true, true, false, true, true,
                        true, true, true, false, false, false, false, false, true};
    for (size_t i = 0; i < keys.size(); ++i) {
        const NBKey& k = *keys[i];
        std::unique_ptr<NBKey> n = k.NewKey();
        ASSERT_TRUE(n);
        // typeid gives the class of the object itself when it is applied to a reference to a
        // polymorphic type, so the check sees the derived class and not NBKey.
        const NBKey& made = *n;
        EXPECT_EQ(typeid(made), typeid(k));
        EXPECT_EQ(n->KeyLength(), lengths[i]) << typeid(k).name();
        EXPECT_EQ(n->HasTieBreaker(), tbs[i]) << typeid(k).name();
        EXPECT_EQ(n->CurLength(), lengths[i] + (tbs[i] ? 4 : 0));
        const bool people = dynamic_cast<const NBPeopleAlphaKey*>(&k) != nullptr;
        EXPECT_EQ(k.GetKeyClassNumber(), people ? 5 : 7);
    }
}

// ---- key bytes ----

TEST(Keys, DateKeyBytes) {
    // The value packs the year in 12 bits, the month in 4, the day in 5 and the minute in 11. 1995
    // is 7CB and January is 1; 15 shifted left by 11 is 7800, and 545 is 221, which gives 7A21.
    // The keys store it with the high byte first, so that comparing bytes compares dates.
    const un_date_time t = D(1995, 1, 15, 545); // 0x7CB17A21
    struct Case {
        std::string name;
        std::unique_ptr<NBKey> key;
        std::string bytes;
    };
    std::vector<Case> cases;
    // Takes ownership of the raw pointer. The blocks below keep using the concrete type to build
    // the key and hand it over last.
    auto add = [&](std::string name, NBKey* k, std::string b) { cases.push_back({name, std::unique_ptr<NBKey>(k), b}); };
    {
        auto* k = new NBGlobalTimelineKey;
        k->BuildFromDate(t, 3);
        add("timeline", k, "7C B1 7A 21 03 00 00 00 00");
    }
    {
        auto* k = new NBGlobalTimelineKey;
        // Minute 1442 lies past the end of a day and marks a finished item. It is stored like any
        // minute, 7800 + 5A2 = 7DA2, and the type byte also gets its high bit, so type 1 becomes
        // 81.
        k->BuildFromDate(D(1995, 1, 15, 1442), 1);
        add("timeline finished", k, "7C B1 7D A2 81 00 00 00 00");
    }
    {
        auto* k = new NBMessageKey;
        k->BuildFromDate(t, 5);
        add("message", k, "7C B1 7A 21 05 00 00 00 00");
    }
    {
        auto* k = new NBScheduleKey;
        k->BuildFromDate(t, 0);
        // The end is a second full date after the start: 605 is 25D, so its low half is 7A5D.
        // Entries with the same start therefore sort by their end.
        k->setEndDate(D(1995, 1, 15, 605));
        add("schedule", k, "7C B1 7A 21 7C B1 7A 5D 00 00 00 00");
    }
    {
        auto* k = new NBNotesFollowUpKey;
        k->BuildFromDateOnly(t);
        add("notes follow-up", k, "7C B1 78 00 00 00 00 00");
    }
    {
        auto* k = new NBPeopleFollowUpKey;
        // The name is cut to 5 letters and put in capitals, and the minute is cleared to 0. The
        // tie-breaker 01020304 belongs to the key itself here, so no separate one follows it.
        k->BuildFromName("smithson", 0x01020304, t);
        add("people follow-up", k, "7C B1 78 00 53 4D 49 54 48 01 02 03 04");
    }
    {
        auto* k = new NBUnfinishedTaskKey;
        // The priority takes the place of the date's low byte, so 7A21 becomes 7A05 and the low 8
        // bits of the minute are lost. Tasks of one day and the same high minute bits then sort by
        // priority.
        k->BuildFromDateTypePriority(t, 1, 5);
        add("unfinished task", k, "7C B1 7A 05 01 00 00 00 00");
    }
    {
        auto* k = new NBUnfinishedTaskKey;
        // A date of 0 would sort before all others. Year 3000, BB8 in hex, puts undated tasks
        // after every real date.
        k->BuildFromDateTypePriority(un_date_time(0), 1, 255);
        add("undated task", k, "BB 80 00 FF 01 00 00 00 00"); // the year 3000
    }
    {
        auto* k = new NBUnfinishedTaskPriorityDateKey;
        // The same parts as in the unfinished task key, with the priority moved to the front: 05,
        // then the date's upper three bytes, then the type.
        k->BuildFromDateTypePriority(t, 1, 5);
        add("priority-date", k, "05 7C B1 7A 01 00 00 00 00");
    }
    {
        auto* k = new NBDateAndAdvNoticeKey;
        // The notice holds a count above its low two bits and a unit in them: 0 for days, 1 for
        // weeks, 2 for months. Two days before the 15th is the 13th, and 13 shifted left by 11 is
        // 6800. A task loses its minute to 7FF, and its priority is stored as 255 - 5 = FA, so
        // larger priority numbers sort first.
        k->BuildFromPriority(t, (2 << 2) | 0, 5, 1); // a task, two days' notice
        add("adv notice task", k, "7C B1 7F FF FA 01 7C B1 68 00 00 00 00 00");
    }
    {
        auto* k = new NBDateAndAdvNoticeKey;
        // A meeting keeps its minute, 7A21, and its priority byte is 0 whatever is passed. A week
        // before the 15th is the 8th, which gives 4000 in the notice date.
        k->BuildFromPriority(t, (1 << 2) | 1, 5, 0); // a meeting, a week's notice
        add("adv notice meeting", k, "7C B1 7A 21 00 00 7C B1 40 00 00 00 00 00");
    }
    {
        auto* k = new NBDateAndAdvNoticeKey;
        k->BuildFromPriority(t, 0, 255, 1); // no priority: stored as 1
        add("adv notice no priority", k, "7C B1 7F FF 01 01 7C B1 78 00 00 00 00 00");
    }
    {
        auto* k = new NBDateAndAdvNoticeKey;
        // Three months back from January 1995 crosses the year: October 1994 is 7CA and A, with
        // the day still 15.
        k->BuildFromPriority(t, (3 << 2) | 2, 0, 3); // a person, three months
        add("adv notice months", k, "7C B1 7F FF 00 03 7C AA 78 00 00 00 00 00");
    }
    {
        auto* k = new NBDateAndAdvNoticeKey;
        // The two limits of a day ignore the notice and the priority given. The lowest takes
        // minute 0 and a notice date of 1 January 1753; the highest, below, takes minute 7FF, FF
        // in the priority and type bytes, and a notice date of 31 December 2099 at minute 1440.
        k->BuildFromPriority(t, 8, 5, NBDateAndAdvNoticeKey::kLowestOfDay);
        add("adv notice lowest", k, "7C B1 78 00 00 00 6D 91 08 00 00 00 00 00");
    }
    {
        auto* k = new NBDateAndAdvNoticeKey;
        k->BuildFromPriority(t, 8, 5, NBDateAndAdvNoticeKey::kHighestOfDay);
        add("adv notice highest", k, "7C B1 7F FF FF FF 83 3C FD A0 00 00 00 00");
    }
    for (auto& c : cases) {
        EXPECT_EQ(hex(bytesOf(*c.key)), c.bytes) << c.name;
        EXPECT_TRUE(c.key->IsStorable()) << c.name;
    }
}

TEST(Keys, DateKeyAccessors) {
    NBGlobalTimelineKey g;
    // The type is read back as 1 although the byte stored for minute 1442 is 81, so the finished
    // mark does not reach callers of GetType.
    g.BuildFromDate(D(1995, 1, 15, 1442), 1);
    EXPECT_EQ(g.GetType(), 1);
    EXPECT_EQ(g.GetPriority(), 255);
    EXPECT_EQ(g.GetDate(), D(1995, 1, 15, 1442));
    g.BuildFromDate(D(1996, 2, 2, 5), 255); // type 255 keeps the type byte
    EXPECT_EQ(g.GetType(), 1);
    NBScheduleKey s;
    // A schedule key has no room for a type, so setting one has no effect and it reads as 0. The
    // two follow-up keys below likewise report a fixed type even when nothing was built.
    s.setType(5);
    EXPECT_EQ(s.GetType(), 0);
    EXPECT_EQ(NBNotesFollowUpKey().GetType(), 4);
    EXPECT_EQ(NBPeopleFollowUpKey().GetType(), 3);
    NBFinishedTaskKey f;
    f.BuildFromDateTypePriority(D(1995, 1, 15, 545), 1, 40);
    EXPECT_EQ(f.GetDate(), un_date_time(0x7CB17AFF)); // the low byte comes back as 255
    EXPECT_EQ(f.GetPriority(), 40);
    EXPECT_EQ(f.GetType(), 1);
    NBDateAndAdvNoticeKey a;
    // The priority is read back as stored, 255 - 20 = 235, not as it was passed in. A notice of 4
    // is a count of 1 in days, so the notice date is the 14th at minute 0.
    a.BuildFromPriority(D(1995, 1, 15, 545), 4, 20, 1);
    EXPECT_EQ(a.GetPriority(), 235);
    EXPECT_EQ(a.GetType(), 1);
    EXPECT_EQ(a.GetAdvNoticeDate(), D(1995, 1, 14, 0));
    // The lowest and highest keys of a day.
    NBGlobalTimelineKey lo, hi;
    // The minute passed in is ignored in both limits. The lowest key has minute 0 and a zero
    // tie-breaker. The highest has minute 7FF and then FF up to the length of an occurrence key, 5
    // + 6 = 11 bytes, so it also ends a range that holds stored keys with the largest tie-breaker.
    lo.BuildMinForDate(D(1995, 1, 15, 545));
    hi.BuildMaxForDate(D(1995, 1, 15, 545));
    EXPECT_EQ(hex(bytesOf(lo)), "7C B1 78 00 00 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(hi)), "7C B1 7F FF FF FF FF FF FF FF FF");
    EXPECT_TRUE(hi.IsOccurrence());
    NBUnfinishedTaskKey tlo;
    tlo.BuildMinForDate(D(1995, 1, 15, 545));
    EXPECT_EQ(hex(bytesOf(tlo)), "7C B1 78 FF 00 00 00 00 00");
    // Every key of the day lies between them.
    std::mt19937 rng(8);
    for (int i = 0; i < 500; ++i) {
        NBGlobalTimelineKey k;
        // Minute 2047 is the value for no time and the largest that fits, so half of the keys sit
        // at the very top of the day. They must still come before the lowest key of the 16th.
        k.BuildFromDate(D(1995, 1, 15, rng() % 2 ? rng() % 1441 : 2047), short(rng() % 8));
        k.SetIndexTieBreaker(rng());
        EXPECT_LE(lo.Compare(k), 0);
        EXPECT_GT(hi.Compare(k), 0);
        NBGlobalTimelineKey next;
        next.BuildMinForDate(D(1995, 1, 16, 0));
        EXPECT_LT(k.Compare(next), 0);
    }
}

TEST(Keys, NameIdAndPhoneKeyBytes) {
    NBPeopleNameKey n;
    n.BuildFromName("Smithson", 7);
    EXPECT_EQ(hex(bytesOf(n)), "53 4D 49 54 48 00 00 00 07");
    NBPeopleNameKey lower;
    // Smithson and smithers part only at the sixth letter. Cut to 5, both are SMITH, so the names
    // compare equal.
    lower.BuildFromName("smithers", 7);
    EXPECT_EQ(n.CompareNames(lower), 0); // case makes no difference
    n.BuildFromName("li", 0x01020304);
    EXPECT_EQ(hex(bytesOf(n)), "4C 49 00 00 00 01 02 03 04");
    n.BuildFromName("\xe9t\xe9-1", 1); // only a-z change
    EXPECT_EQ(hex(bytesOf(n)), "E9 54 E9 2D 31 00 00 00 01");
    n.BuildFromName(nullptr, 2);
    EXPECT_EQ(hex(bytesOf(n)), "00 00 00 00 00 00 00 00 02");
    EXPECT_EQ(n.GetTieBreaker(), 2u);
    n.SetTieBreaker(0xA0B0C0D0);
    EXPECT_EQ(hex(bytesOf(n)), "00 00 00 00 00 A0 B0 C0 D0");

    NBUniqueEntryIDKey u;
    const unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The ID is stored back to front. Its numbers have their low byte first, and turning all 8
    // bytes round puts the second number in front with its high byte leading, which makes byte
    // order the order of the numbers.
    u.BuildFromUniqueID(id);
    EXPECT_EQ(hex(bytesOf(u)), "08 07 06 05 04 03 02 01");

    NBPhoneNumberKey p;
    // The number and extension are split into two 32-bit values. The first is 303 times 100000
    // plus the next two digits, 55. The second is the last five digits, 51212, followed by the
    // extension filled up to four digits, 1200. Each fits 32 bits, and leading zeros come back
    // because the digit counts are fixed.
    p.BuildFromPhone("3035551212", "12");
    // 30300055 and 512121200, big-endian, then the tie-breaker.
    EXPECT_EQ(hex(bytesOf(p)), "01 CE 57 97 1E 86 59 70 00 00 00 00");
    char digits[11], ext[5];
    // The buffers need room for 10 and 4 digits and a terminator each. The extension is filled
    // with zeros on the right, so its original length is not kept: 12 comes back as 1200, and a
    // null one as 0000.
    p.UnBuild(digits, ext);
    EXPECT_STREQ(digits, "3035551212");
    EXPECT_STREQ(ext, "1200");
    p.BuildFromPhone("0012345678", nullptr);
    p.UnBuild(digits, ext);
    EXPECT_STREQ(digits, "0012345678");
    EXPECT_STREQ(ext, "0000");
    // Characters that are not digits count as 0; a short number is padded.
    p.BuildFromPhone("30a", "1x");
    p.UnBuild(digits, ext);
    EXPECT_STREQ(digits, "3000000000");
    EXPECT_STREQ(ext, "1000");
    // Key bytes from anywhere unbuild into digits all the same.
    const unsigned char junk[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    // All FF is larger than any value built from digits. UnBuild must still write exactly 10 and 4
    // digits and end both strings, since strspn stops at the first other character.
    p.BuildFromBytes(junk, 12);
    p.UnBuild(digits, ext);
    EXPECT_EQ(std::strspn(digits, "0123456789"), 10u);
    EXPECT_EQ(std::strspn(ext, "0123456789"), 4u);
}

TEST(Keys, PhoneKeyRoundTripAndOrder) {
    std::mt19937 rng(21);
    auto randomDigits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += char('0' + rng() % 10);
        return s;
    };
    for (int i = 0; i < 2000; ++i) {
        const std::string a = randomDigits(10), ea = randomDigits(4);
        // One pair in four has the same number, so that the extension has to decide. Comparing the
        // joined text is a fair check because each side always has 14 digits, and equal-length
        // digit strings sort as numbers do.
        const std::string b = rng() % 4 ? randomDigits(10) : a, eb = randomDigits(4);
        NBPhoneNumberKey ka, kb;
        ka.BuildFromPhone(a.c_str(), ea.c_str());
        kb.BuildFromPhone(b.c_str(), eb.c_str());
        char digits[11], ext[5];
        ka.UnBuild(digits, ext);
        ASSERT_EQ(digits, a);
        ASSERT_EQ(ext, ea);
        ASSERT_EQ(sign(ka.Compare(kb)), sign((a + ea).compare(b + eb))) << a << ea << " " << b << eb;
    }
}

// -1, 0 or 1 as a plain comparison of two values.
template <typename T>
int cmp(const T& a, const T& b) {
    // Needs only operator<, so it works for the tuples below, which compare their first members
    // first and go on to the next when those are equal.
    return a < b ? -1 : b < a ? 1 : 0;
}

TEST(Keys, DateKeysOrderAsTheirValues) {
    std::mt19937 rng(33);
    for (int i = 0; i < 5000; ++i) {
        // A third of the pairs share a date, so that the type decides the order. Minute 1442 is
        // never drawn, so the type byte here is the plain type without the finished bit.
        const un_date_time a = randomDate(rng), b = rng() % 3 ? randomDate(rng) : a;
        const short ta = short(rng() % 8), tb = short(rng() % 8);
        NBGlobalTimelineKey ka, kb;
        ka.BuildFromDate(a, ta);
        kb.BuildFromDate(b, tb);
        ASSERT_EQ(sign(ka.Compare(kb)), cmp(std::tuple(a.value, ta), std::tuple(b.value, tb)));
        // Schedule keys: by start, then end.
        const un_date_time ea = randomDate(rng), eb = rng() % 2 ? randomDate(rng) : ea;
        NBScheduleKey sa, sb;
        sa.BuildFromDate(a, 0);
        sa.setEndDate(ea);
        sb.BuildFromDate(b, 0);
        sb.setEndDate(eb);
        const auto va = std::tuple(a.value, ea.value), vb = std::tuple(b.value, eb.value);
        ASSERT_EQ(sign(sa.Compare(sb)), cmp(va, vb));
    }
}

TEST(Keys, TaskKeysOrderByDateThenPriority) {
    std::mt19937 rng(34);
    // A date's order for the task keys: undated after every date, the low 8
    // bits of the minute left out.
    auto order = [](un_date_time d) {
        // Only the year is replaced, so undated values still differ among themselves by their day
        // and minute bits. The shift drops the byte that the priority overwrites: minutes 221 and
        // 2FF of one day count as equal.
        if (d.Year() == 0) d.SetYear(3000);
        return d.value >> 8;
    };
    for (int i = 0; i < 5000; ++i) {
        // A value below 10000 hex has zero year and month bits but may have day and minute bits,
        // so this draws undated values that are not plain 0.
        const un_date_time a = rng() % 10 ? randomDate(rng) : un_date_time(rng() % 0x10000);
        const un_date_time b = rng() % 3 ? (rng() % 10 ? randomDate(rng) : un_date_time(0)) : a;
        const short pa = short(rng() % 3 ? rng() % 101 : 255), pb = short(rng() % 2 ? rng() % 101 : 255);
        NBUnfinishedTaskKey ka, kb;
        ka.BuildFromDateTypePriority(a, 1, pa);
        kb.BuildFromDateTypePriority(b, 1, pb);
        const auto va = std::tuple(order(a), pa), vb = std::tuple(order(b), pb);
        ASSERT_EQ(sign(ka.Compare(kb)), cmp(va, vb));
        NBUnfinishedTaskPriorityDateKey qa, qb;
        qa.BuildFromDateTypePriority(a, 1, pa);
        qb.BuildFromDateTypePriority(b, 1, pb);
        // The same values in the other order: here the priority decides first and the date only
        // between equal priorities.
        const auto wa = std::tuple(pa, order(a)), wb = std::tuple(pb, order(b));
        ASSERT_EQ(sign(qa.Compare(qb)), cmp(wa, wb));
    }
}

TEST(Keys, PeopleAndIdKeysOrderAsTheirValues) {
    std::mt19937 rng(35);
    const char letters[] = "abcXYZ";
    // Does by hand what the name key should do: cut to 5, capitals, and zero bytes up to length 5.
    // With equal lengths, comparing the strings is comparing the key's bytes, and a short name
    // sorts before a longer one that starts with it.
    auto upper5 = [](const std::string& s) {
        std::string r = s.substr(0, 5);
        for (char& c : r) c = char(std::toupper(static_cast<unsigned char>(c)));
        r.resize(5, '\0');
        return r;
    };
    for (int i = 0; i < 5000; ++i) {
        std::string a, b;
        // Lengths run from 0 to 7, so empty names and names cut after 5 letters both occur. Six
        // letters in two cases make equal names likely, which leaves the order to the tie-breaker.
        for (int k = int(rng() % 8); k > 0; --k) a += letters[rng() % 6];
        for (int k = int(rng() % 8); k > 0; --k) b += letters[rng() % 6];
        if (rng() % 4 == 0) b = a;
        const uint32_t ta = rng() % 3, tb = rng() % 3;
        NBPeopleNameKey ka, kb;
        ka.BuildFromName(a.c_str(), ta);
        kb.BuildFromName(b.c_str(), tb);
        const auto va = std::tuple(upper5(a), ta), vb = std::tuple(upper5(b), tb);
        ASSERT_EQ(sign(ka.Compare(kb)), cmp(va, vb)) << a << " " << b;

        // Unique IDs: by first record number, then stamp, both unsigned.
        unsigned char ia[8], ib[8];
        for (auto& c : ia) c = static_cast<unsigned char>(rng());
        // Each byte is kept half the time, so the IDs often agree in their leading bytes and the
        // later ones get to decide.
        for (int k = 0; k < 8; ++k) ib[k] = rng() % 2 ? ia[k] : static_cast<unsigned char>(rng());
        NBUniqueEntryIDKey ua, ub;
        ua.BuildFromUniqueID(ia);
        ub.BuildFromUniqueID(ib);
        // Reads four bytes with the low one first, so 1, 2, 3, 4 give 04030201. The ID's second
        // four bytes are compared first, to match the reversed key.
        auto le = [](const unsigned char* p) {
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        };
        const auto xa = std::tuple(le(ia + 4), le(ia)), xb = std::tuple(le(ib + 4), le(ib));
        ASSERT_EQ(sign(ua.Compare(ub)), cmp(xa, xb));
    }
}

// Keys sorted bytewise come out in the order of the values they hold, for
// the follow-up keys: the day (the minute left out), then the name in
// capitals, then the tie-breaker; checked by sorting both ways.
TEST(Keys, FollowUpKeysSortAsAPlainSortOfTheirValues) {
    std::mt19937 rng(36);
    struct Item {
        uint32_t day;
        std::string name;
        uint32_t tie;
        NBPeopleFollowUpKey key;
        NBNotesFollowUpKey note;
    };
    std::vector<Item> items(3000);
    const char letters[] = "abyzAB";
    for (auto& it : items) {
        // One item in five falls on the first three days of January 1995. Without such crowding
        // few items would share a day, and the name and tie-breaker would hardly be tested.
        const un_date_time d = rng() % 5 ? randomDate(rng) : D(1995, 1, 1 + rng() % 3, rng() % 1441);
        it.day = d.DatePart();
        std::string raw;
        for (int k = int(rng() % 7); k > 0; --k) raw += letters[rng() % 6];
        it.name = raw.substr(0, 5);
        for (char& c : it.name) c = char(std::toupper(static_cast<unsigned char>(c)));
        it.name.resize(5, '\0');
        it.tie = rng() % 4;
        // The key gets the uncut name and the date with its minute, so it must do the cutting, the
        // capitals and the clearing of the minute that the plain values had done above.
        it.key.BuildFromName(raw.c_str(), it.tie, d);
        it.note.BuildFromDateOnly(d);
    }
    std::vector<const Item*> byKey, byValue, notesByKey;
    for (const auto& it : items) {
        byKey.push_back(&it);
        byValue.push_back(&it);
        notesByKey.push_back(&it);
    }
    // Stable sorts are needed because the lists are compared pointer by pointer: items with equal
    // values must keep their input order in both. The pointers stay valid since items is not
    // resized after it is filled.
    std::stable_sort(byKey.begin(), byKey.end(), [](const Item* a, const Item* b) { return a->key.Compare(b->key) < 0; });
    std::stable_sort(byValue.begin(), byValue.end(), [](const Item* a, const Item* b) {
        return std::tie(a->day, a->name, a->tie) < std::tie(b->day, b->name, b->tie);
    });
    EXPECT_EQ(byKey, byValue);
    // The note keys keep a zero tie-breaker, so the day alone orders them, and items of one day
    // must stay in input order.
    std::stable_sort(notesByKey.begin(), notesByKey.end(),
                     [](const Item* a, const Item* b) { return a->note.Compare(b->note) < 0; });
    std::vector<const Item*> byDay;
    for (const auto& it : items) byDay.push_back(&it);
    std::stable_sort(byDay.begin(), byDay.end(), [](const Item* a, const Item* b) { return a->day < b->day; });
    EXPECT_EQ(notesByKey, byDay);
}

TEST(Keys, KeysAsText) {
    cvtest::ManualClock clock;
    clock.set(1995, 1, 15);
    char buf[32];
    NBGlobalTimelineKey g;
    g.BuildFromDate(D(1995, 6, 1, 545), 0);
    g.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "Jun 1,1995");
    NBUnfinishedTaskKey t;
    // The text shows the priority when there is one. With 255, no priority, it falls back to the
    // date, and with no date either it reads None.
    t.BuildFromDateTypePriority(D(1995, 1, 20), 1, 15);
    t.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "Priority A5");
    t.BuildFromDateTypePriority(D(1995, 1, 20), 1, 255);
    t.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "Fri-Jan 20");
    t.BuildFromDateTypePriority(un_date_time(0), 1, 255);
    t.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "None");
    t.BuildFromDateTypePriority(D(1995, 1, 20), 1, 0);
    // The size counts the terminator, so 6 leaves room for the 5 characters Prior.
    t.GetKeyAsText(nullptr, buf, 6);
    EXPECT_STREQ(buf, "Prior");
    NBPeopleNameKey n;
    n.BuildFromName("o'hara", 1);
    n.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "O'HAR");
    // A first byte of FF and a run of 1F are what the people keys hold when an entry has no postal
    // code or no name, as the cases of PeopleKeysChooseTheirName show. They must read as None and
    // not as raw characters.
    n.BuildFromName("\xFF", 1);
    n.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "None");
    n.BuildFromName("\x1F\x1F\x1F\x1F", 1);
    n.GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "None");
    n.BuildFromName("ab\x05z", 1);
    n.GetKeyAsText(nullptr, buf, 2);
    EXPECT_STREQ(buf, "A");
    std::strcpy(buf, "keep");
    // These classes have no text and leave the buffer alone, so a caller must set it beforehand if
    // it reads it afterwards.
    NBPhoneNumberKey().GetKeyAsText(nullptr, buf, sizeof buf);
    NBUniqueEntryIDKey().GetKeyAsText(nullptr, buf, sizeof buf);
    NBNotesPositionKey().GetKeyAsText(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "keep");
}

// ---- keys of stored entries ----

struct StoredEntry {
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
    // Starts from a cleared entry that is not recurring. A person's names are set to the marker
    // for a missing name, because an empty string counts as a name that is present and would stop
    // the search for another one.
    StoredEntry(eEntryType type, un_date_time start) {
        fixed.Clear();
        display.Clear();
        fixed.type = type;
        fixed.startDateTime = start;
        fixed.cycSlot = -1;
        if (type == eEntryPeople) {
            std::strcpy(display.perType.people.lastName, entryform::kEmptyName);
            std::strcpy(display.perType.people.firstName, entryform::kEmptyName);
        }
    }
    stPeopleDisplay& people() { return display.perType.people; }
    // Builds a new key from the entry as it stands at the call, so a test can change a field and
    // ask again.
    template <typename K>
    K key() const {
        K k;
        k.BuildFromEntry(fixed, display);
        return k;
    }
};

TEST(Keys, FromEntriesOfEachType) {
    const un_date_time start = D(1995, 1, 15, 545);
    StoredEntry sched(eEntrySchedule, start);
    // The schedule key's end comes from the start plus this length: 545 + 60 = 605, which is 25D.
    sched.fixed.perType.sched.eventLen = stEventLen::Minutes(60);
    sched.fixed.modifiedDateTime = D(1995, 1, 10, 100);
    EXPECT_EQ(hex(bytesOf(sched.key<NBScheduleKey>())), "7C B1 7A 21 7C B1 7A 5D 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(sched.key<NBGlobalTimelineKey>())), "7C B1 7A 21 00 00 00 00 00");
    // This index takes the modified date, not the start: the 10th gives 5000, and minute 100 is
    // 64.
    EXPECT_EQ(hex(bytesOf(sched.key<NBLastModKey>())), "7C B1 50 64 00 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(sched.key<NBDateAndAdvNoticeKey>())), "7C B1 7A 21 00 00 7C B1 78 00 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(sched.key<NBWorkRecordKey>())), "7C B1 7A FF 00 00 00 00 00");

    StoredEntry task(eEntryTask, D(1995, 1, 15));
    task.fixed.perType.task.priority = 15;
    // Indexes of work done read this date while the others read the start. The 20th at minute 600
    // is A258, and the priority 0F then replaces the 58.
    task.fixed.perType.task.completion = D(1995, 1, 20, 600);
    EXPECT_EQ(hex(bytesOf(task.key<NBUnfinishedTaskKey>())), "7C B1 7F 0F 01 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(task.key<NBUnfinishedTaskPriorityDateKey>())), "0F 7C B1 7F 01 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(task.key<NBFinishedTaskKey>())), "7C B1 A2 0F 01 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(task.key<NBWorkRecordKey>())), "7C B1 A2 0F 01 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(task.key<NBGlobalTimelineKey>())), "7C B1 7F FF 01 00 00 00 00");
    task.fixed.flags = 0x02; // done: the completion date with minute 1442
    EXPECT_EQ(hex(bytesOf(task.key<NBGlobalTimelineKey>())), "7C B1 A5 A2 81 00 00 00 00");

    StoredEntry message(eEntryMessage, D(1995, 1, 15));
    // A message is filed by its creation, so the start date of the 15th does not appear in either
    // key: the 12th at minute 700 is 62BC.
    message.fixed.createdDateTime = D(1995, 1, 12, 700);
    EXPECT_EQ(hex(bytesOf(message.key<NBGlobalTimelineKey>())), "7C B1 62 BC 05 00 00 00 00");
    EXPECT_EQ(hex(bytesOf(message.key<NBMessageKey>())), "7C B1 62 BC 05 00 00 00 00");

    StoredEntry note(eEntryNote, D(1995, 1, 15, 545));
    const unsigned char pos[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // The position is copied as it is, without the reversal the unique ID gets.
    std::memcpy(note.fixed.perType.note.position, pos, 8);
    EXPECT_EQ(hex(bytesOf(note.key<NBNotesPositionKey>())), "09 08 07 06 05 04 03 02");
    EXPECT_EQ(hex(bytesOf(note.key<NBNotesFollowUpKey>())), "7C B1 78 00 00 00 00 00");

    // An entry without a date is the minimum key of the global time line.
    StoredEntry undated(eEntryNote, un_date_time(0));
    NBGlobalTimelineKey min;
    min.SetToMinValue();
    // The whole key is the minimum, type byte included: a note would otherwise have type 4 there.
    const NBGlobalTimelineKey k = undated.key<NBGlobalTimelineKey>();
    EXPECT_EQ(bytesOf(k), bytesOf(min));
    EXPECT_TRUE(k.IsStorable());

    const unsigned char id[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(&sched.fixed.uniqueID, id, 8);
    EXPECT_EQ(hex(bytesOf(sched.key<NBUniqueEntryIDKey>())), "88 77 66 55 44 33 22 11");
}

TEST(Keys, RecurringEntriesGiveFlaggedKeys) {
    StoredEntry e(eEntryTask, D(1995, 1, 15));
    e.fixed.isRecurring = 1;
    e.fixed.cycSlot = 3;
    e.fixed.perType.task.completion = D(1995, 1, 20, 600);
    // Indexes that file a recurring entry by its occurrences refuse its own key.
    EXPECT_FALSE(e.key<NBGlobalTimelineKey>().IsStorable());
    EXPECT_FALSE(e.key<NBUnfinishedTaskKey>().IsStorable());
    EXPECT_FALSE(e.key<NBUnfinishedTaskPriorityDateKey>().IsStorable());
    EXPECT_FALSE(e.key<NBDateAndAdvNoticeKey>().IsStorable());
    EXPECT_FALSE(e.key<NBNotesFollowUpKey>().IsStorable());
    EXPECT_FALSE(e.key<NBScheduleKey>().IsStorable());
    EXPECT_FALSE(e.key<NBPeopleFollowUpKey>().IsStorable());
    EXPECT_EQ(e.key<NBGlobalTimelineKey>().CurLength(), 11); // key length + 6
    // The others file it as any entry.
    EXPECT_TRUE(e.key<NBLastModKey>().IsStorable());
    EXPECT_TRUE(e.key<NBMessageKey>().IsStorable());
    EXPECT_TRUE(e.key<NBFinishedTaskKey>().IsStorable());
    EXPECT_TRUE(e.key<NBWorkRecordKey>().IsStorable());
    EXPECT_TRUE(e.key<NBUniqueEntryIDKey>().IsStorable());
    EXPECT_TRUE(e.key<NBPeopleNameKey>().IsStorable());
    // A flagged key sorts after the stored key of equal key bytes, whatever
    // the stored key's tie-breaker.
    StoredEntry once = e;
    once.fixed.isRecurring = 0;
    NBGlobalTimelineKey stored = once.key<NBGlobalTimelineKey>();
    stored.SetIndexTieBreaker(0xFFFFFFFF);
    const NBGlobalTimelineKey flagged = e.key<NBGlobalTimelineKey>();
    EXPECT_GT(flagged.Compare(stored), 0);
    EXPECT_LT(stored.Compare(flagged), 0);
}

TEST(Keys, PeopleKeysChooseTheirName) {
    struct Case {
        const char* last;
        const char* first;
        const char* company;
        const char* zip;
        const char* name;    // name index
        const char* company5; // company index
        const char* zip5;    // postal-code index
        const char* follow;  // follow-up index
    };
    const char* M = entryform::kEmptyName;
    // The name index tries the last name, the first name, the company and then the postal code.
    // The follow-up index stops at the company and uses 1F bytes when nothing is found. The
    // postal-code index uses no name at all and puts FF first, so entries without a code sort
    // last. Expected texts need at least 5 bytes with their zeros written out, because exactly 5
    // are read from each.
    const Case cases[] = {
        {"Smith", "Anna", "Acme", "80302", "SMITH", "ACME\0", "80302", "SMITH"},
        {M, "anna", "Acme", "80302", "ANNA\0", "ACME\0", "80302", "ANNA\0"},
        {M, M, "Acme", "80302", "ACME\0", "ACME\0", "80302", "ACME\0"},
        {M, M, "", "80302", "80302", "80302", "80302", "\x1F\x1F\x1F\x1F\0"},
        {"Li", M, "", "", "LI\0\0\0", "LI\0\0\0", "\xFF\0\0\0\0", "LI\0\0\0"},
        {M, M, "", "", "\0\0\0\0\0", "\0\0\0\0\0", "\xFF\0\0\0\0", "\x1F\x1F\x1F\x1F\0"},
        {"", "Bo", "", "", "\0\0\0\0\0", "\0\0\0\0\0", "\xFF\0\0\0\0", "\0\0\0\0\0"}, // an empty last name is present
    };
    for (const Case& c : cases) {
        StoredEntry e(eEntryPeople, D(1995, 1, 15));
        std::strcpy(e.people().lastName, c.last);
        std::strcpy(e.people().firstName, c.first);
        std::strcpy(e.people().company, c.company);
        std::strcpy(e.people().addresses[0].postalCode, c.zip);
        std::strcpy(e.people().addresses[1].postalCode, "99999"); // never used
        // Three different values show which field each key reads. The name and follow-up keys
        // share the name's tie-breaker; the company and postal-code keys have their own.
        e.fixed.perType.people.nameTie = 0x0101;
        e.fixed.perType.people.companyTie = 0x0202;
        e.fixed.perType.people.zipTie = 0x0303;
        // Takes the 5 name bytes from the given offset, zeros included. The follow-up key has its
        // 4 date bytes first, so its name starts at 4 and not at 0.
        auto name5 = [](const NBKey& k, int at) { return std::string(reinterpret_cast<const char*>(k.Bytes()) + at, 5); };
        const NBPeopleNameKey n = e.key<NBPeopleNameKey>();
        const NBPeopleCompanyKey co = e.key<NBPeopleCompanyKey>();
        const NBPeopleZipCodeKey z = e.key<NBPeopleZipCodeKey>();
        const NBPeopleFollowUpKey f = e.key<NBPeopleFollowUpKey>();
        EXPECT_EQ(name5(n, 0), std::string(c.name, 5)) << c.last << "/" << c.first;
        EXPECT_EQ(name5(co, 0), std::string(c.company5, 5)) << c.last << "/" << c.first;
        EXPECT_EQ(name5(z, 0), std::string(c.zip5, 5)) << c.last << "/" << c.first;
        EXPECT_EQ(name5(f, 4), std::string(c.follow, 5)) << c.last << "/" << c.first;
        EXPECT_EQ(n.GetTieBreaker(), 0x0101u);
        EXPECT_EQ(co.GetTieBreaker(), 0x0202u);
        EXPECT_EQ(z.GetTieBreaker(), 0x0303u);
        EXPECT_EQ(f.GetTieBreaker(), 0x0101u);
        EXPECT_EQ(hex(Bytes(f.Bytes(), f.Bytes() + 4)), "7C B1 78 00");
    }
}

} // namespace
