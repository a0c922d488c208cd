// Stored entries as texts: a fixed record and a display part as they lie on
// disk (fields filled to their widths, any bytes) turned into the salvage
// lines, the headings of every type, a person's daily line, the begin and
// end texts, the cancellation subject and the strings that order equal
// people names. Every text stays inside the room its function promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/database/db.h"
#include "db/entries/entrytext.h"
#include "db/entries/salvage.h"
#include "db/entries/tiebreak.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/testlistener.h"

namespace {

struct TwelveHours : cvtest::TestListener {
    short Uses24HourClock() override { return clock24; }
    short IsMonthBeforeDay() override { return monthFirst; }
    short clock24 = 0, monthFirst = 1;
};

void check(NBDatabase* db, const stEntryFixedInfo& f, const stEntryDisplayInfo& d) {
    using fuzzsupport::within;
    const std::string fields = NBSalvageFields(f, &d);
    if (fields.size() > 4000) __builtin_trap();
    for (const char* who : {"", "Sales"}) {
        if (NBSchedHeading(db, f, who).size() > 200 || NBTaskHeading(db, f, who).size() > 200) __builtin_trap();
    }
    if (NBPeopleHeading(d).size() >= entrytext::kPeopleHeadingBytes) __builtin_trap();
    if (NBMessageHeading(d).size() > sizeof d.perType.message.subject) __builtin_trap();
    char buf[512];
    std::memset(buf, 0x55, sizeof buf);
    NBFormatAddressForDaily(d, buf);
    within(buf, entrytext::kDailyBuffer);
    for (int keep = 0; keep < 2; ++keep) {
        std::memset(buf, 0x55, sizeof buf);
        NBFormatBeginTime(db, f, f.lowerBound, buf, keep);
        within(buf, entrytext::kShortTimeBuffer);
        std::memset(buf, 0x55, sizeof buf);
        NBFormatEndTime(db, f, f.lowerBound, buf, keep);
        within(buf, entrytext::kShortTimeBuffer);
    }
    std::memset(buf, 0x55, sizeof buf);
    NBFormatEventEnd(db, f, buf, entrytext::kEventEndBuffer);
    within(buf, entrytext::kEventEndBuffer);
    std::memset(buf, 0x55, sizeof buf);
    const un_date_time occurrence = f.alarmDateTime;
    NBCancellationSubject(db, f, &occurrence, buf);
    within(buf, entrytext::kSubjectBuffer);
    NBCancellationSubject(db, f, nullptr, buf);
    within(buf, entrytext::kSubjectBuffer);
    for (short index : {7, 8, 10}) {
        std::string p, s;
        NBPeopleTieStrings(index, d, &p, &s);
        if (p.size() > 60 || s.size() > 60) __builtin_trap();
    }
    const kernel::MemHandle h = NBCopyLinesToBuffer(fields.c_str(), d.text, EntryTextLength(d.text, sizeof d.text));
    if (h) kernel::GlobalFree(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static CVErrorMgr errors;
    static TwelveHours listener;
    static NBDatabase db(&errors, &listener);
    fuzzsupport::Input in{data, size};
    const uint8_t conventions = in.get<uint8_t>();
    listener.clock24 = conventions & 1;
    listener.monthFirst = (conventions >> 1) & 1;
    stEntryFixedInfo f;
    stEntryDisplayInfo d;
    in.take(&f, sizeof f);
    in.take(&d, sizeof d);
    check(conventions & 4 ? nullptr : &db, f, d);
    return 0;
}
