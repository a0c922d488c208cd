// Stored values as display texts and keys: phone numbers as they lie in a
// display part, key bytes as they lie in an index page, whole entries (fixed
// record and display part) built into every key and formatted as names and
// addresses, packed dates, times, rules and amounts, and the call-status and
// expense-type records. The first byte picks the reader, the rest is the
// stored data. Every text stays inside the room its function promises.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/format.h"
#include "db/entries/labellist.h"
#include "db/entries/phone.h"
#include "db/scheduling/cycslot.h"
#include "db/storage/datekeys.h"
#include "db/storage/entrykeys.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/testlistener.h"

namespace {

using fuzzsupport::Input;
using fuzzsupport::within;

void phone(Input& in) {
    NBPhoneNumber p;
    in.take(&p, sizeof p);
    char buf[NBPhoneNumber::kFormatBuffer + 8];
    for (short flags = 0; flags < 8; ++flags) {
        // Filled anew each round with a nonzero byte, so a zero left by an earlier text can't pass
        // for the end of this one.
        std::memset(buf, 0x55, sizeof buf);
        p.Format(buf, 0, flags);
        within(buf, NBPhoneNumber::kFormatBuffer);
    }
    p.FormatAreaCode(buf);
    within(buf, NBPhoneNumber::kPartBuffer);
    p.FormatLocalNumber(buf);
    within(buf, NBPhoneNumber::kPartBuffer);
    NBPhoneNumberKey key;
    p.GenerateKey(key);
    char area[4];
    in.take(area, 3);
    area[3] = '\0';
    // The rest as typed or imported text, exactly sized.
    const std::string text(in.rest(), in.left());
    p.Parse(area, text.c_str(), int(text.size()));
    // Whatever the typed text held, Parse must leave the number's last byte zero, or later readers
    // of the digits would run on.
    if (p.number[NBPhoneNumber::kNumberBytes - 1] != 0) __builtin_trap();
    // The extension and label it does not set keep their stored bytes.
    p.ParseForTranslate(area, text.c_str(), int(text.size()));
    within(p.number, NBPhoneNumber::kNumberBytes);
    p.Format(buf, 0, 7);
    within(buf, NBPhoneNumber::kFormatBuffer);
}

// Numbers 0 to 15 have their own case and 16 falls to the default: 33 gives 33 % 17 = 16, a phone
// number key. The entry reader loops over the same 17, so a new class means changing both numbers.
std::unique_ptr<NBKey> keyOfClass(unsigned which) {
    switch (which % 17) {
    case 0: return std::make_unique<NBGlobalTimelineKey>();
    case 1: return std::make_unique<NBLastModKey>();
    case 2: return std::make_unique<NBMessageKey>();
    case 3: return std::make_unique<NBScheduleKey>();
    case 4: return std::make_unique<NBNotesFollowUpKey>();
    case 5: return std::make_unique<NBPeopleFollowUpKey>();
    case 6: return std::make_unique<NBUnfinishedTaskKey>();
    case 7: return std::make_unique<NBFinishedTaskKey>();
    case 8: return std::make_unique<NBWorkRecordKey>();
    case 9: return std::make_unique<NBUnfinishedTaskPriorityDateKey>();
    case 10: return std::make_unique<NBDateAndAdvNoticeKey>();
    case 11: return std::make_unique<NBNotesPositionKey>();
    case 12: return std::make_unique<NBPeopleNameKey>();
    case 13: return std::make_unique<NBPeopleCompanyKey>();
    case 14: return std::make_unique<NBPeopleZipCodeKey>();
    case 15: return std::make_unique<NBUniqueEntryIDKey>();
    default: return std::make_unique<NBPhoneNumberKey>();
    }
}

void keyBytes(Input& in) {
    auto key = keyOfClass(in.get<uint8_t>());
    // The + 1 lets the length reach kMaxBytes itself as well as 0. The array is always taken
    // whole, so n never goes past it.
    const int n = in.get<uint8_t>() % (NBKey::kMaxBytes + 1);
    unsigned char bytes[NBKey::kMaxBytes];
    in.take(bytes, sizeof bytes);
    key->BuildFromBytes(bytes, n);
    char text[40];
    std::memset(text, 0x55, sizeof text);
    key->GetKeyAsText(nullptr, text, 32);
    // A first byte still at 0x55 is taken to mean that this key class wrote no text, and there is
    // nothing to check.
    if (text[0] != 0x55) within(text, 32);
    key->GetDate();
    if (auto* d = dynamic_cast<NBAbstractDateKey*>(key.get())) {
        diskInfo slot;
        d->Unbuild(slot);
        d->GetType();
        d->GetPriority();
        // And back: a slot of any bytes makes a key of any class.
        in.take(slot.bytes, sizeof slot.bytes);
        d->BuildFromCyc(slot);
        // A key built from a slot must be its class's key length plus the occurrence bytes,
        // whatever the slot held.
        if (d->CurLength() != d->KeyLength() + NBKey::kOccurrenceBytes) __builtin_trap();
    }
    if (auto* p = dynamic_cast<NBPhoneNumberKey*>(key.get())) {
        char digits[11], ext[5];
        p->UnBuild(digits, ext);
        // Both parts must come out at full width, ten digits and four for the extension, each with
        // its closing zero filling its array exactly.
        if (std::strlen(digits) != 10 || std::strlen(ext) != 4) __builtin_trap();
    }
    // The highest key of the same length and tie-breaker setting is compared in both directions.
    // Only the reads matter here, so the results are dropped.
    NBKey max(key->KeyLength(), key->HasTieBreaker());
    max.SetToMaxValue();
    key->Compare(max);
    max.Compare(*key);
}

void entry(Input& in) {
    stEntryFixedInfo fixed;
    auto display = std::make_unique<stEntryDisplayInfo>();
    in.take(&fixed, sizeof fixed);
    in.take(display.get(), sizeof *display);
    for (unsigned k = 0; k < 17; ++k) {
        auto key = keyOfClass(k);
        key->BuildFromEntry(fixed, *display);
        // Each class copies fields of its own choice from the entry, and none may build a key
        // longer than an index page's key can be.
        if (key->CurLength() > NBKey::kMaxBytes) __builtin_trap();
    }
    const uint8_t flags = in.get<uint8_t>();
    // One buffer serves all the formats, but each text is checked against its own smaller or equal
    // limit, not against the buffer's size.
    char buf[cvfmt::kAddressBuffer];
    FormatName(buf, display.get(), flags & 1);
    within(buf, cvfmt::kNameBuffer);
    FormatNameAndCompany(buf, display.get(), flags & 1);
    within(buf, cvfmt::kNameCompanyBuffer);
    FormatFirstLast(buf, display.get());
    within(buf, cvfmt::kNameBuffer);
    FormatAddress(buf, display.get(), flags & 2, flags & 4, flags & 8, flags & 16);
    within(buf, cvfmt::kAddressBuffer);
    for (const auto& raw : display->perType.people.phones) {
        NBPhoneNumber p;
        p.Load(raw);
        // Sized to exactly the promised room, unlike the buffer in phone, so a single byte too
        // many is an overrun the sanitizer can see.
        char text[NBPhoneNumber::kFormatBuffer];
        p.Format(text, 0, 7);
        within(text, sizeof text);
    }
}

// A listener whose conventions come from the input.
class Conventions : public cvtest::TestListener {
public:
    short IsMonthBeforeDay() override { return monthFirst; }
    short Uses24HourClock() override { return clock24; }
    // The currency record is filled from raw input, so its fields can hold any values.
    void GetCurrencyFormat(stCurrencyFormat* f) override { *f = currency; }
    short monthFirst = 1, clock24 = 1;
    stCurrencyFormat currency;
};

void values(Input& in) {
    Conventions listener;
    listener.monthFirst = in.get<uint8_t>() & 1;
    listener.clock24 = in.get<uint8_t>() & 1;
    in.take(&listener.currency, sizeof listener.currency);
    CVErrorMgr errors;
    NBDatabase db(&errors, &listener);
    // Each format runs once without a database and once with one whose listener gives the input's
    // conventions. The input moves on between rounds, so the second formats different values.
    NBDatabase* dbs[] = {nullptr, &db};
    for (NBDatabase* d : dbs) {
        const un_date_time date(in.get<uint32_t>());
        // At most 39, so the 64-byte buffer is larger than any length passed on.
        const short length = short(in.get<uint8_t>() % 40);
        char buf[64];
        FormatDate(d, date, buf, length, in.get<int16_t>());
        // The limit is the smaller of the given length and 17: a length of 30 is checked against
        // 17, a length of 5 against 5. With 0 there is no room to check.
        if (length > 0) within(buf, size_t(length < 17 ? length : 17));
        // Works on the date text just written. With length 0 there may be none in buf, so null is
        // passed instead.
        ShrinkDateStr(length > 0 ? buf : nullptr);
        FormatTime(d, in.get<int16_t>(), buf, in.get<uint8_t>() & 1, in.get<uint8_t>() & 1);
        within(buf, cvfmt::kTimeBuffer);
        FormatAmount(d, in.get<int32_t>(), buf, length);
        // Amounts are held to their length only from 5 up.
        if (length >= 5) within(buf, size_t(length));
        st_cyc_time rule;
        rule.word0 = in.get<uint16_t>();
        rule.word1 = in.get<uint16_t>();
        FormatCyclical(d, buf, rule);
        within(buf, cvfmt::kCyclicalBuffer);
        FormatTimeInterval(buf, in.get<int32_t>(), short(in.get<uint8_t>() % 4), in.get<int16_t>());
        within(buf, cvfmt::kIntervalBuffer);
        FormatElapsedTime(d, buf, un_date_time(in.get<uint32_t>()), in.get<int32_t>(), in.get<int32_t>(),
                          in.get<uint8_t>() & 1, short(in.get<uint8_t>() % 4), 0);
        within(buf, cvfmt::kIntervalBuffer);
        FormatDaysInYear(d, date, buf, length);
        FormatWeekNum(d, date, buf, length);
        FormatPriority(in.get<int16_t>(), buf);
        within(buf, cvfmt::kPriorityBuffer);
        FormatReal(buf, in.get<uint16_t>(), in.get<int16_t>());
        within(buf, cvfmt::kRealBuffer);
    }
    // The text is copied before the next get, so the number read from the input comes from the
    // same bytes the text starts with.
    const std::string text(in.rest(), in.left());
    UnFormatReal(text.c_str(), in.get<int16_t>());
}

// The label records in a store of their own, made once per process.
eRecTypes recordType(int32_t i) {
    return i == NBCallStatus::kRecNo ? NBCallStatus::kRecType : i == NBExpenseType::kRecNo ? NBExpenseType::kRecType : 2040;
}

void labels(Input& in) {
    // Shared by all inputs in the process, so a store that failed to open makes every later call
    // return here.
    static fuzzsupport::ScratchRecordStore store("fuzz_entryformat", NBExpenseType::kRecNo, recordType);
    if (!store.ok) return;
    const bool expense = in.get<uint8_t>() & 1;
    const int32_t rec = expense ? NBExpenseType::kRecNo : NBCallStatus::kRecNo;
    // At most 599 bytes, and then no more than are left: 1000 becomes 400, and with 50 left it
    // becomes 50.
    size_t n = in.get<uint16_t>() % 600;
    if (n > in.left()) n = in.left();
    if (!store.put(rec, in.data + in.at, n)) return;
    in.at += n;
    // Made after put, so that it meets this input's record and not the one an earlier input left
    // in the shared store.
    std::unique_ptr<NBLabelList> list;
    if (expense)
        list = std::make_unique<NBExpenseType>(store.db);
    else
        list = std::make_unique<NBCallStatus>(store.db);
    char buf[NBLabelList::kLabelBytes + 8];
    // Runs from one below the first label to one past the last, so both indexes just outside the
    // list are formatted too.
    for (short i = -1; i <= list->Count(); ++i) {
        list->Format(buf, sizeof buf, i);
        within(buf, NBLabelList::kLabelBytes);
    }
    const std::string text(in.rest(), in.left());
    short index = -1;
    // The length given is at most 39 and never more than the text has: 45 characters are passed as
    // 5.
    list->Parse(text.c_str(), short(text.size() % 40), &index);
    // The index must stay -1 for no match or name a label the list really has.
    if (index < -1 || index >= list->Count()) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    if (size < 1) return 0;
    Input in{data + 1, size - 1};
    // The first byte's remainder by 5 picks the reader, which sees only the bytes after it: 7
    // gives 2, the whole-entry reader.
    switch (data[0] % 5) {
    case 0: phone(in); break;
    case 1: keyBytes(in); break;
    case 2: entry(in); break;
    case 3: values(in); break;
    default: labels(in); break;
    }
    return 0;
}
