// The entry stored form: every field lands on its stored offset in its stored
// width, little-endian; the display part is coded and decoded as it is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "db/entries/entryparts.h"
#include "db/storage/coder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The little-endian value of width bytes at offset of an image.
uint32_t at(const unsigned char* image, unsigned offset, unsigned width) {
    // The value is put together from single bytes, so the expected layout is little-endian
    // whatever the byte order of the machine. The bytes 05 01 give 5 + 256 = 261. Widths up to 4
    // fit the result.
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint32_t(image[offset + i]) << (8 * i);
    return v;
}

// The bytes of an image outside [offset, offset + width) are all zero.
bool zeroOutside(const unsigned char* image, unsigned size, unsigned offset, unsigned width) {
    // Finds what a check of the field alone would miss: a store that is too wide or lands partly
    // on a neighbour leaves a non-zero byte outside the range. It works only on an image that was
    // cleared before the field was set.
    for (unsigned i = 0; i < size; ++i)
        if ((i < offset || i >= offset + width) && image[i]) return false;
    return true;
}

// One stored field: where it lies, how wide it is, and how to set it. The value travels as 32
// unsigned bits and each setter casts it to the field's own type, so signed fields fit the same
// table. The setters capture nothing, which lets them be plain function pointers.
struct FieldCase {
    const char* name;
    unsigned offset, width;
    uint32_t value;
    void (*set)(stEntryFixedInfo&, uint32_t);
};

TEST(EntryFormTest, FixedRecordFieldsLieOnTheirStoredBytes) {
    // Values such as 0x81020304 have four different bytes, so a swapped order shows, and others
    // set the top bit to catch a loss of sign or width. From byte 54 on the rows overlap, because
    // each type uses the same area for its own fields: the event length takes 54 and 55, a task's
    // completion 54 to 57.
    const FieldCase cases[] = {
        {"status", 0, 2, 261, [](stEntryFixedInfo& f, uint32_t v) { f.status = uint16_t(v); }},
        {"recNum", 2, 4, 0x81020304, [](stEntryFixedInfo& f, uint32_t v) { f.recNum = int32_t(v); }},
        {"stamp", 6, 4, 0xF0E0D0C0, [](stEntryFixedInfo& f, uint32_t v) { f.uniqueID.stamp = v; }},
        {"firstRecNum", 10, 4, 524287, [](stEntryFixedInfo& f, uint32_t v) { f.uniqueID.firstRecNum = int32_t(v); }},
        {"version", 14, 2, 100, [](stEntryFixedInfo& f, uint32_t v) { f.version = uint16_t(v); }},
        {"dbID", 16, 4, 0xDEADBEEF, [](stEntryFixedInfo& f, uint32_t v) { f.dbID = v; }},
        {"type", 20, 2, 0xFFFF, [](stEntryFixedInfo& f, uint32_t v) { f.type = int16_t(v); }},
        {"start", 22, 4, 0x7CA1A3C0,
         [](stEntryFixedInfo& f, uint32_t v) { f.startDateTime = un_date_time(v); }},
        {"advanceNotice", 26, 2, 0x1235, [](stEntryFixedInfo& f, uint32_t v) { f.advanceNotice = uint16_t(v); }},
        {"alarm", 28, 4, 0x7CA1A7FF, [](stEntryFixedInfo& f, uint32_t v) { f.alarmDateTime = un_date_time(v); }},
        {"created", 32, 4, 0x7CA10001, [](stEntryFixedInfo& f, uint32_t v) { f.createdDateTime = un_date_time(v); }},
        {"modified", 36, 4, 0x7CA20002,
         [](stEntryFixedInfo& f, uint32_t v) { f.modifiedDateTime = un_date_time(v); }},
        {"isRecurring", 40, 2, 512, [](stEntryFixedInfo& f, uint32_t v) { f.isRecurring = uint16_t(v); }},
        {"cycSlot", 42, 2, 0xFFFF, [](stEntryFixedInfo& f, uint32_t v) { f.cycSlot = int16_t(v); }},
        {"textLength", 44, 2, 61378, [](stEntryFixedInfo& f, uint32_t v) { f.textLength = uint16_t(v); }},
        {"reserved46", 46, 2, 32767, [](stEntryFixedInfo& f, uint32_t v) { f.reserved46 = uint16_t(v); }},
        {"reserved48", 48, 2, 25, [](stEntryFixedInfo& f, uint32_t v) { f.reserved48 = uint16_t(v); }},
        {"flags", 50, 1, 0x81, [](stEntryFixedInfo& f, uint32_t v) { f.flags = uint8_t(v); }},
        {"byte 51", 51, 1, 0x01, [](stEntryFixedInfo& f, uint32_t v) { f.reserved51 = uint8_t(v); }},
        {"access", 52, 2, 0x5A1F, [](stEntryFixedInfo& f, uint32_t v) { f.access = uint16_t(v); }},
        {"cycRule", 72, 4, 0x1234A8FF,
         [](stEntryFixedInfo& f, uint32_t v) {
             // The rule is two 16-bit words with the low one first. For 0x1234A8FF the first word
             // is 0xA8FF in bytes 72 and 73, and 0x1234 follows in 74 and 75.
             f.cycRule = st_cyc_time{uint16_t(v), uint16_t(v >> 16)};
         }},
        {"lowerBound", 76, 4, 0x7CA10800, [](stEntryFixedInfo& f, uint32_t v) { f.lowerBound = un_date_time(v); }},
        {"upperBound", 80, 4, 0x7CA1F5A0, [](stEntryFixedInfo& f, uint32_t v) { f.upperBound = un_date_time(v); }},
        {"linkSetRec", 84, 4, 77, [](stEntryFixedInfo& f, uint32_t v) { f.linkSetRec = int32_t(v); }},
        {"display dataLength", 88, 2, 3747, [](stEntryFixedInfo& f, uint32_t v) { f.displayRef.dataLength = uint16_t(v); }},
        {"display storedLength", 90, 2, 3711,
         [](stEntryFixedInfo& f, uint32_t v) { f.displayRef.storedLength = uint16_t(v); }},
        {"display position", 92, 4, 0x00012340,
         [](stEntryFixedInfo& f, uint32_t v) { f.displayRef.position = int32_t(v); }},
        {"text position", 100, 4, 0x55667788, [](stEntryFixedInfo& f, uint32_t v) { f.textRef.position = int32_t(v); }},
        {"attach storedLength", 106, 2, 8206,
         [](stEntryFixedInfo& f, uint32_t v) { f.attachRef.storedLength = uint16_t(v); }},
        {"old words dataLength", 112, 2, 0xABCD,
         [](stEntryFixedInfo& f, uint32_t v) { f.oldWordsRef.dataLength = uint16_t(v); }},
        {"new words position", 124, 4, 0x01020304,
         [](stEntryFixedInfo& f, uint32_t v) { f.newWordsRef.position = int32_t(v); }},
        // The per-type area.
        {"event length", 54, 2, 0x00F1,
         [](stEntryFixedInfo& f, uint32_t v) { f.perType.sched.eventLen = stEventLen{uint16_t(v)}; }},
        {"completion", 54, 4, 0x7CA1A000,
         [](stEntryFixedInfo& f, uint32_t v) { f.perType.task.completion = un_date_time(v); }},
        {"priority", 58, 1, 255, [](stEntryFixedInfo& f, uint32_t v) { f.perType.task.priority = uint8_t(v); }},
        {"task byte 59", 59, 1, 7, [](stEntryFixedInfo& f, uint32_t v) { f.perType.task.zero = uint8_t(v); }},
        {"work start", 60, 4, 0x7CA1A7FF,
         [](stEntryFixedInfo& f, uint32_t v) { f.perType.task.workStart = un_date_time(v); }},
        {"elapsed", 64, 4, 0xFFFFFFF6, [](stEntryFixedInfo& f, uint32_t v) { f.perType.task.elapsed = int32_t(v); }},
        {"name tie", 56, 4, 0x11223344, [](stEntryFixedInfo& f, uint32_t v) { f.perType.people.nameTie = v; }},
        {"company tie", 60, 4, 0x55667788, [](stEntryFixedInfo& f, uint32_t v) { f.perType.people.companyTie = v; }},
        {"zip tie", 64, 4, 0x99AABBCC, [](stEntryFixedInfo& f, uint32_t v) { f.perType.people.zipTie = v; }},
        {"address format", 68, 4, 8,
         [](stEntryFixedInfo& f, uint32_t v) { f.perType.people.addressFormat = int32_t(v); }},
        {"note position", 54, 1, 0xEE, [](stEntryFixedInfo& f, uint32_t v) { f.perType.note.position[0] = uint8_t(v); }},
        {"note position end", 61, 1, 0xDD,
         [](stEntryFixedInfo& f, uint32_t v) { f.perType.note.position[7] = uint8_t(v); }},
        {"call 54", 54, 4, 0x01020304, [](stEntryFixedInfo& f, uint32_t v) { f.perType.call.value54 = int32_t(v); }},
        {"call 58", 58, 4, 0x05060708, [](stEntryFixedInfo& f, uint32_t v) { f.perType.call.value58 = int32_t(v); }},
        {"call status", 62, 2, 7, [](stEntryFixedInfo& f, uint32_t v) { f.perType.call.callStatus = uint16_t(v); }},
        {"incoming", 64, 1, 1, [](stEntryFixedInfo& f, uint32_t v) { f.perType.call.incoming = uint8_t(v); }},
        {"call 65", 65, 1, 9, [](stEntryFixedInfo& f, uint32_t v) { f.perType.call.value65 = uint8_t(v); }},
        {"amount", 54, 4, 0x80000000, [](stEntryFixedInfo& f, uint32_t v) { f.perType.expense.amount = int32_t(v); }},
        {"count", 58, 2, 1234, [](stEntryFixedInfo& f, uint32_t v) { f.perType.expense.count = uint16_t(v); }},
        {"amount 2", 60, 2, 4321, [](stEntryFixedInfo& f, uint32_t v) { f.perType.expense.amount2 = uint16_t(v); }},
        {"expense type", 62, 1, 15,
         [](stEntryFixedInfo& f, uint32_t v) { f.perType.expense.expenseType = uint8_t(v); }},
        {"expense done", 63, 1, 1, [](stEntryFixedInfo& f, uint32_t v) { f.perType.expense.done = uint8_t(v); }},
    };
    for (const FieldCase& c : cases) {
        stEntryFixedInfo f;
        f.Clear();
        c.set(f, c.value);
        // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. For two
        // bytes the mask is 0x10000 - 1, or 0xFFFF.
        const uint32_t mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
        EXPECT_EQ(at(f.Bytes(), c.offset, c.width), c.value & mask) << c.name;
        // A clean surrounding proves the width from above, as the line before proves it from
        // below. Both rely on the record having been cleared for this row.
        EXPECT_TRUE(zeroOutside(f.Bytes(), sizeof f, c.offset, c.width)) << c.name;
    }
}

// The table above looks at bytes; this test reads the fields back as numbers. A field rebuilt from
// bytes without its sign would give 65535 for slot -1, and callers that test for -1 or for
// negative types would go wrong.
TEST(EntryFormTest, FieldsReadBackAsTheirNumbersWithSign) {
    stEntryFixedInfo f;
    f.Clear();
    f.cycSlot = -1;
    f.type = eEntryMultiple;
    f.recNum = -2;
    f.perType.task.elapsed = -10;
    EXPECT_EQ(int16_t(f.cycSlot), -1);
    EXPECT_EQ(f.type, eEntryMultiple);
    EXPECT_EQ(int32_t(f.recNum), -2);
    EXPECT_EQ(int32_t(f.perType.task.elapsed), -10);
    const un_date_time when = un_date_time::Make(1994, 6, 15, 600);
    f.startDateTime = when;
    EXPECT_EQ(un_date_time(f.startDateTime), when);
    f.cycRule = st_cyc_time::Make(2, 3, 99);
    // The stored rule is turned back into a plain st_cyc_time first, so the kind and both fields
    // are read from what the record really holds and not from the value that was put in.
    const st_cyc_time rule = f.cycRule;
    EXPECT_EQ(rule.Kind(), 2u);
    EXPECT_EQ(rule.FieldA(), 3u);
    EXPECT_EQ(rule.FieldB(), 99u);
}

TEST(EntryFormTest, OwnerTakesTheElevenHighBitsOfTheAccessWord) {
    stEntryFixedInfo f;
    f.Clear();
    // The flags go in first, so the calls below have to keep them. An owner written over the whole
    // word would pass the Owner checks and still lose the access flags.
    f.access = entryaccess::kEveryoneReads | entryaccess::kNewEntry;
    f.SetOwner(719);
    EXPECT_EQ(f.Owner(), 719);
    // 719 times 32 is 23,008, or 0x59E0; with the flags 0x11 the word is 0x59F1.
    EXPECT_EQ(at(f.Bytes(), 52, 2), (719u << 5) | 0x11u);
    // 2047 is the largest number that eleven bits hold. Setting it over 719 shows that the old
    // owner is replaced, and that a full field does not spill into the five flag bits.
    f.SetOwner(2047);
    EXPECT_EQ(f.Owner(), 2047);
    EXPECT_EQ(f.access & entryaccess::kFlagBits, 0x11);
}

TEST(EntryFormTest, PartReferencesAndHeadersFollowTheFixedRecord) {
    stEntryFixedInfo f;
    f.Clear();
    f.recNum = 4711;
    f.uniqueID.stamp = 0xA5A5A5A5;
    f.uniqueID.firstRecNum = 4700;
    f.version = entryform::kVersion;
    // A header is the fixed record's bytes 2..15 with the kind for the version.
    const struct {
        eEntryPartKind kind;
        eEntryReadFlags flag;
        unsigned refOffset;
    } parts[] = {{ePartDisplay, entryread::kDisplay, 88},
                 {ePartFullText, entryread::kFullText, 96},
                 {ePartAttachments, entryread::kAttachments, 104},
                 {ePartOldWords, entryread::kOldWords, 112},
                 {ePartNewWords, entryread::kNewWords, 120}};
    for (const auto& p : parts) {
        const stEntryPartHeader h = f.PartHeader(p.kind);
        const auto* hb = reinterpret_cast<const unsigned char*>(&h);
        // Twelve bytes are compared: record number, stamp and first record number, 4 bytes each.
        // The version would come next at byte 14 of the record; in the header that place, byte 12,
        // holds the kind.
        EXPECT_EQ(std::memcmp(hb, f.Bytes() + 2, 12), 0) << p.kind;
        EXPECT_EQ(at(hb, 12, 2), unsigned(p.kind));
        // This one must stop the test, because the next line does arithmetic on the pointer.
        ASSERT_NE(f.Ref(p.flag), nullptr);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(f.Ref(p.flag)) - f.Bytes(), long(p.refOffset));
        // The storage request carries the kind and the owning record, so a stored block can be
        // traced to its entry without the fixed record.
        const allocRecFlags s = EntryPartStorage(p.kind, 4711);
        EXPECT_EQ(s.flags, 0x24);
        EXPECT_EQ(s.multiple, 0);
        EXPECT_EQ(s.kind, p.kind);
        EXPECT_EQ(s.owner, 4711u);
    }
    // Neither flag names a part with a reference in the fixed record, so null is the answer. A
    // loop over read flags has to test for it before using the result.
    EXPECT_EQ(f.Ref(entryread::kFixed), nullptr);
    EXPECT_EQ(f.Ref(entryread::kLinks), nullptr);
}

TEST(EntryFormTest, DisplayFieldsLieOnTheirStoredBytes) {
    auto d = std::make_unique<stEntryDisplayInfo>();
    // The offsets chain through the whole part. Two addresses of 209 bytes from 1519 end at 1937,
    // where the phones begin; six phones of 47 end at 2219; twelve custom records of 42 end at
    // 2723; the text copy of 1,024 ends at 3,747. A field that grows by one byte moves whatever
    // follows it and breaks those rows.
    const struct {
        const char* name;
        unsigned offset, width;
        unsigned char* (*field)(stEntryDisplayInfo&);
    } cases[] = {
        {"personal who names", 14, 8, [](stEntryDisplayInfo& x) { return x.bits.who.pNames; }},
        {"attendees", 24, 90, [](stEntryDisplayInfo& x) { return x.bits.who.sNames; }},
        {"shared who groups", 114, 6, [](stEntryDisplayInfo& x) { return x.bits.who.sGroups; }},
        {"personal categories", 120, 30, [](stEntryDisplayInfo& x) { return x.bits.cat.pNames; }},
        {"personal category groups", 150, 2, [](stEntryDisplayInfo& x) { return x.bits.cat.pGroups; }},
        {"shared categories", 152, 90, [](stEntryDisplayInfo& x) { return x.bits.cat.sNames; }},
        {"shared category groups", 242, 6, [](stEntryDisplayInfo& x) { return x.bits.cat.sGroups; }},
        {"mail-to", 248, 90, [](stEntryDisplayInfo& x) { return x.bits.mailTo; }},
        {"mail-to groups", 338, 6, [](stEntryDisplayInfo& x) { return x.bits.mailToGroups; }},
        {"read", 344, 90, [](stEntryDisplayInfo& x) { return x.bits.readBits; }},
        {"holding", 434, 90, [](stEntryDisplayInfo& x) { return x.bits.holding; }},
        {"declined", 524, 90, [](stEntryDisplayInfo& x) { return x.bits.declined; }},
        {"readers", 614, 90, [](stEntryDisplayInfo& x) { return x.bits.readers; }},
        {"modifiers", 704, 90, [](stEntryDisplayInfo& x) { return x.bits.modifiers; }},
        {"reader groups", 794, 6, [](stEntryDisplayInfo& x) { return x.bits.readerGroups; }},
        {"modifier groups", 800, 6, [](stEntryDisplayInfo& x) { return x.bits.modifierGroups; }},
        {"last name", 806, 40, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.lastName; }},
        {"first name", 846, 30, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.firstName; }},
        {"initial", 876, 3, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.initial; }},
        {"salutation", 879, 20, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.salutation; }},
        {"nickname", 899, 20, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.nickname; }},
        {"title", 919, 40, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.title; }},
        {"company", 959, 60, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.company; }},
        {"field 1 label", 1019, 25,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.fields[0].label; }},
        {"field 4 text", 1019 + 3 * 125 + 25, 100,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.fields[3].text; }},
        {"address 1 line 1", 1519, 40,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.addresses[0].line1; }},
        {"address 1 city", 1639, 25,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.addresses[0].city; }},
        {"address 1 state", 1664, 16,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.addresses[0].state; }},
        {"address 1 postal code", 1680, 11,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.addresses[0].postalCode; }},
        {"address 1 country", 1691, 25,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.addresses[0].country; }},
        {"address 1 label", 1716, 10,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.people.addresses[0].label; }},
        {"address 1 word", 1726, 2,
         [](stEntryDisplayInfo& x) { return x.perType.people.addresses[0].word.bytes; }},
        {"address 2 word", 1935, 2,
         [](stEntryDisplayInfo& x) { return x.perType.people.addresses[1].word.bytes; }},
        {"phone 1", 1937, 47, [](stEntryDisplayInfo& x) { return x.perType.people.phones[0]; }},
        {"phone 6", 1937 + 5 * 47, 47, [](stEntryDisplayInfo& x) { return x.perType.people.phones[5]; }},
        {"caller", 806, 50, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.call.caller; }},
        {"call phone", 856, 47, [](stEntryDisplayInfo& x) { return x.perType.call.phone; }},
        {"expense text 1", 806, 40, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.expense.text1; }},
        {"expense text 2", 846, 100, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.expense.text2; }},
        {"expense text 3", 946, 40, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.expense.text3; }},
        {"subject", 806, 200, [](stEntryDisplayInfo& x) { return (unsigned char*)x.perType.message.subject; }},
        {"custom 1 in use", 2219, 1, [](stEntryDisplayInfo& x) { return &x.custom[0].inUse; }},
        {"custom 12 text", 2219 + 11 * 42 + 1, 41,
         [](stEntryDisplayInfo& x) { return (unsigned char*)x.custom[11].text; }},
        {"text copy", 2723, 1024, [](stEntryDisplayInfo& x) { return (unsigned char*)x.text; }},
    };
    for (const auto& c : cases) {
        d->Clear();
        // The width written is the table's, not the field's own size. A wrong offset shows as a
        // byte outside the range or as a missing first or last byte; a wrong size shows in the row
        // of the next field, as 806 + 40 = 846 does for the last and first names.
        std::memset(c.field(*d), 0xA5, c.width);
        EXPECT_TRUE(zeroOutside(d->Bytes(), sizeof *d, c.offset, c.width)) << c.name;
        EXPECT_EQ(d->Bytes()[c.offset], 0xA5) << c.name;
        EXPECT_EQ(d->Bytes()[c.offset + c.width - 1], 0xA5) << c.name;
    }
    // The bit area is the 792 bytes from 14.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&d->bits) - d->Bytes(), 14);
    // 14 and 792 make 806, the byte at which the per-type area starts for people, calls, expenses
    // and messages alike.
    EXPECT_EQ(sizeof d->bits, 792u);
}

TEST(EntryFormTest, TextsAreCutToTheirFieldsAndKeepTheirNeighbours) {
    auto d = std::make_unique<stEntryDisplayInfo>();
    d->Clear();
    // The text copy follows directly on the last custom field, so a known letter in it reveals a
    // write that runs over.
    std::memset(d->text, 'T', sizeof d->text);
    // A custom-field text of 40 characters ends with its NUL in the record's
    // last byte; the text copy after the 12th record is untouched.
    const std::string forty(40, 'c');
    // 48 characters are offered to a field of 41 bytes: 40 are kept and the NUL takes the last
    // one, at 2219 + 462 + 41 = 2722. The next byte, 2723, must still be the T.
    EntrySetText(d->custom[11].text, (forty + "overflow").c_str());
    EXPECT_EQ(std::memcmp(d->custom[11].text, forty.data(), 40), 0);
    EXPECT_EQ(d->Bytes()[2219 + 11 * 42 + 41], 0);
    EXPECT_EQ(d->Bytes()[2723], 'T');
    char out[64];
    EntryGetText(d->custom[11].text, out, sizeof out);
    EXPECT_EQ(std::string(out), forty);
    // A field read without its NUL stops at the field's end; out is cut to fit.
    std::memset(d->perType.people.initial, 'I', 3);
    // The three bytes are full, so nothing in the field ends the text. The reader has to stop by
    // the field's size; searching for a NUL would run on into the salutation.
    EntryGetText(d->perType.people.initial, out, sizeof out);
    EXPECT_EQ(std::string(out), "III");
    // The output size includes the NUL, so 3 bytes take two characters.
    EntryGetText(d->perType.people.initial, out, 3);
    EXPECT_EQ(std::string(out), "II");
    // A name marker of four characters of code 0x1F.
    EXPECT_EQ(std::strlen(entryform::kEmptyName), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entryform::kEmptyName[i], '\x1F');
}

TEST(EntryFormTest, TextNeedsAPartOfItsOwnPastTheDisplayCopy) {
    // The argument counts the NUL, as the stored text length does. The limit is lower than the
    // 1,024 bytes of the display copy, so a text of 1,010 to 1,023 characters fits the copy in
    // full and is nevertheless given a part of its own.
    EXPECT_TRUE(EntryTextNeedsPart(1011));  // 1,010 characters
    EXPECT_FALSE(EntryTextNeedsPart(1010)); // 1,009 characters
    EXPECT_FALSE(EntryTextNeedsPart(1));
    EXPECT_TRUE(EntryTextNeedsPart(entryform::kMaxTextLength));
}

TEST(EntryFormTest, DatesAreValidWithoutDateOrInTheCalendarRange) {
    // The high word is the year times 16 plus the month. A high word below 16 therefore has year 0
    // and counts as no date, even with 15 in the month's place, while 0x0010 is year 1 and is held
    // to the calendar. The remaining rows stand on both sides of 1753 and 2099 and of months 1 and
    // 12.
    const struct {
        uint32_t value;
        bool valid;
    } cases[] = {
        {0, true},
        {0x000F07FF, true}, // high word 15: no date
        {un_date_time::Make(1753, 1, 1, 0).value, true},
        {un_date_time::Make(2099, 12, 31, 1440).value, true},
        {un_date_time::Make(1752, 12, 31).value, false},
        {un_date_time::Make(2100, 1, 1).value, false},
        {un_date_time::Make(1994, 0, 1).value, false},
        {un_date_time::Make(1994, 13, 1).value, false},
        {0x00100000, false}, // year 1, month 0
    };
    for (const auto& c : cases) EXPECT_EQ(EntryDateValid(un_date_time(c.value)), c.valid) << std::hex << c.value;
}

class DisplayStoreTest : public ::testing::Test {
protected:
    // The record number and stamps are distinctive, so a header made from this record can be told
    // from a cleared one. The display and text start as zeros, and a test sets only what it is
    // about. The output takes 3,747 bytes, which is the most that storing a display part yields,
    // since a part that codes badly is kept raw.
    void SetUp() override {
        fixed.Clear();
        fixed.recNum = 12;
        fixed.uniqueID.stamp = 0x01020304;
        fixed.uniqueID.firstRecNum = 12;
        display = std::make_unique<stEntryDisplayInfo>();
        display->Clear();
        text = std::make_unique<stEntryFullTextInfo>();
        std::memset(text.get(), 0, sizeof *text);
        out.assign(entryform::kDisplayBytes, 0);
    }
    // Stores the display part and reads it back.
    std::unique_ptr<stEntryDisplayInfo> roundTrip(const stEntryFullTextInfo* full, uint16_t* stored) {
        // Besides coding, this call stamps the entry's header into the display part. That is why
        // the tests can compare the result with *display byte for byte, though they never set the
        // header themselves. With no full text the copy in the part stays as it is.
        CompressDisplayInfo(*display, fixed, full, out.data(), stored);
        auto back = std::make_unique<stEntryDisplayInfo>();
        // The reader gets only the bytes and their length. Coded parts end at 3,711 bytes, so a
        // length of 3,747 can mean nothing but a raw part.
        EXPECT_EQ(ExpandDisplayInfo(out.data(), *stored, fixed, back.get()), 0);
        return back;
    }

    stEntryFixedInfo fixed;
    std::unique_ptr<stEntryDisplayInfo> display;
    std::unique_ptr<stEntryFullTextInfo> text;
    Bytes out;
};

TEST_F(DisplayStoreTest, ShortPartIsCodedAndDecodesToItself) {
    EntrySetText(display->perType.people.lastName, "Lindqvist");
    // The last byte of the attendee bits, at 24 + 89 = 113. With a name further on and zeros
    // between, the part has long runs to shorten and single bytes that must survive.
    display->bits.who.sNames[89] = 0x80;
    uint16_t stored = 0;
    auto back = roundTrip(nullptr, &stored);
    // A length of 0 would mean that no part is stored, and one above the limit that it was stored
    // raw, so the two checks together show that the coded form was used.
    EXPECT_GT(stored, 0);
    EXPECT_LE(stored, entryform::kDisplayCodedMax);
    EXPECT_EQ(std::memcmp(back.get(), display.get(), sizeof *display), 0);
    // The header is the entry's.
    EXPECT_EQ(int32_t(back->header.recNum), 12);
    EXPECT_EQ(back->header.kind, ePartDisplay);
    EXPECT_EQ(uint32_t(back->header.uniqueID.stamp), 0x01020304u);
}

TEST_F(DisplayStoreTest, PartThatCodesTooLongIsStoredRaw) {
    // Literal bytes cost two bytes a run of 4,095: nearly random bytes do not
    // fit in 3,711.
    std::mt19937 rng(7);
    // The fixed seed gives the same bytes in each run. The header is left out, since it is written
    // during storing, and so is the last byte, which keeps the text copy closed by its NUL. The |
    // 1 keeps zeros out of the filled range.
    for (unsigned i = 14; i < 3746; ++i) display->Bytes()[i] = static_cast<unsigned char>(rng() | 1);
    uint16_t stored = 0;
    auto back = roundTrip(nullptr, &stored);
    EXPECT_EQ(stored, entryform::kDisplayBytes);
    // Raw means unchanged: the stored bytes are the part itself with the header in place, with no
    // mark in front to tell it from coded bytes.
    EXPECT_EQ(std::memcmp(out.data(), display->Bytes(), entryform::kDisplayBytes), 0);
    EXPECT_EQ(std::memcmp(back.get(), display.get(), sizeof *display), 0);
    // At the limit: whatever codes to 3,712 bytes or more is stored raw.
    std::vector<unsigned char> coded(entryform::kDisplayBytes + 16);
    // Coding the same bytes directly shows that the raw form was really called for. At two bytes a
    // run, 3,747 literal bytes can come to 3,749, more than the part itself, so the buffer has 16
    // bytes to spare.
    const uint16_t n = Compress_buffer(display->Bytes(), coded.data(), entryform::kDisplayBytes,
                                       uint16_t(coded.size()));
    EXPECT_GE(n, 3712);
}

TEST_F(DisplayStoreTest, TextCopyKeepsNothingOfAnEarlierLongerText) {
    // The copy held a long text; the new text is short, and its own buffer
    // holds old bytes behind its NUL.
    std::memset(display->text, 'o', sizeof display->text - 1);
    std::memset(text->text, 'x', 2000);
    EntrySetText(text->text, 100, "short text");
    // The text takes indexes 0 to 9 and its NUL index 10, so this puts an old byte directly behind
    // the end, whatever the call above did with the rest of its 100 bytes. Copying 1,023 bytes
    // blindly would carry it into the display part.
    text->text[11] = 'x';
    uint16_t stored = 0;
    auto back = roundTrip(text.get(), &stored);
    EXPECT_EQ(std::string(back->text), "short text");
    // The string comparison stops at the NUL, so the bytes behind it are looked at one by one.
    // Remains of the earlier text would be stored with the entry though no reader shows them. The
    // loop stops at the first wrong byte, and the index is in the message.
    for (unsigned i = 10; i < sizeof back->text; ++i) ASSERT_EQ(back->text[i], 0) << i;
}

TEST_F(DisplayStoreTest, TextCopyHoldsTheFirst1023Characters) {
    std::memset(text->text, 'a', 1500);
    text->text[1500] = 0;
    uint16_t stored = 0;
    auto back = roundTrip(text.get(), &stored);
    EXPECT_EQ(std::strlen(back->text), 1023u);
    // The copy starts at 2723, so its 1,024th byte is 3746, the last of the part. It has to be the
    // NUL, or readers of the copy would run past the end.
    EXPECT_EQ(back->Bytes()[3746], 0);
    // Reading the text without its part gives the copy with the text's header.
    auto full = std::make_unique<stEntryFullTextInfo>();
    // The filler shows that the whole target is written. Any byte the call left alone would still
    // be 0xEE and fail one of the checks below, which ask for the header, the 1,023 characters and
    // zeros to the end.
    std::memset(full.get(), 0xEE, sizeof *full);
    TextFromDisplay(*back, fixed, full.get());
    EXPECT_EQ(full->header.kind, ePartFullText);
    EXPECT_EQ(int32_t(full->header.recNum), 12);
    // The text had 1,500 characters, so what comes back from the copy is cut. Whoever needs the
    // rest of a long text has to read its own part.
    EXPECT_EQ(std::strlen(full->text), 1023u);
    for (unsigned i = 1024; i < sizeof full->text; ++i) ASSERT_EQ(full->text[i], 0) << i;
}

TEST_F(DisplayStoreTest, StoredLengthsThatDoNotDecodeToThePartAreRefused) {
    auto back = std::make_unique<stEntryDisplayInfo>();
    // No block: zeros with the entry's header.
    std::memset(back.get(), 0xEE, sizeof *back);
    // A stored length of 0 is no error: the caller gets an empty part that still names its entry,
    // and the filler must be gone from the rest.
    EXPECT_EQ(ExpandDisplayInfo(out.data(), 0, fixed, back.get()), 0);
    EXPECT_EQ(int32_t(back->header.recNum), 12);
    EXPECT_EQ(back->header.kind, ePartDisplay);
    EXPECT_TRUE(zeroOutside(back->Bytes(), sizeof *back, 0, 14));
    // Coded bytes that decode to fewer or more bytes than the part.
    uint16_t n = Compress_buffer(display->Bytes(), out.data(), 3000, uint16_t(out.size()));
    // The bytes decode without trouble, but to 3,000 of the 3,747 expected. A short part is
    // refused as damaged and not filled up with zeros.
    EXPECT_EQ(ExpandDisplayInfo(out.data(), n, fixed, back.get()), cverr::kDamaged212);
    // Zeros code into very few bytes, so the stored length looks ordinary while the decoded 5,000
    // bytes exceed the part by 1,253. The decoder has to be bounded by the target's size, since
    // the stored length gives no warning.
    Bytes longer(5000, 0);
    n = Compress_buffer(longer.data(), out.data(), 5000, uint16_t(out.size()));
    EXPECT_EQ(ExpandDisplayInfo(out.data(), n, fixed, back.get()), cverr::kDamaged212);
    // Coded bytes cut inside a word.
    EXPECT_EQ(ExpandDisplayInfo(out.data(), 1, fixed, back.get()), cverr::kDamaged212);
}

} // namespace
