// Damaged holiday records. The input is a short script of edits and then the
// record's body: byte 0 the number of edits (at most 8), three bytes each
// (what, a 16-bit argument), the rest stored as general record 29. The record
// is read; when it loads, the walks run, the edits are made, and the calendar
// is written and read back by another calendar, which must see exactly the
// same tables. Every result must be a code, never a crash, a read past the
// record or a walk that names a slot out of range.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/scheduling/holiday.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"

namespace {

// Records 1..29, 29 the holidays.
eRecTypes typeOf(int32_t i) { return i == NBHolidays::kRecNo ? NBHolidays::kRecType : 2040; }

void walks(NBHolidays& h) {
    for (stCountryID c = h.GetFirstCountry(); c >= 0; c = h.GetNextCountry()) {
        if (c >= NBHolidayCountries::kCapacity) __builtin_trap();
        int n = 0;
        for (stHolidayID id = h.GetFirstHolidayByCountry(c); id >= 0; id = h.GetNextHolidayByCountry())
            if (id >= NBHolidayNames::kCapacity || ++n > 200 * 100) __builtin_trap();
    }
    for (stHolidayID id = h.GetFirstHolidayByHoliday(); id >= 0; id = h.GetNextHolidayByHoliday()) {
        char name[stHoliday::kName];
        if (h.GetHolidayLabel(id, name, sizeof name) || std::strlen(name) >= sizeof name) __builtin_trap();
        for (stCountryID c = h.GetFirstCountryForHoliday(id); c >= 0; c = h.GetNextCountryForHoliday())
            if (c >= NBHolidayCountries::kCapacity) __builtin_trap();
        for (stDateID d = h.GetFirstDateForHoliday(id); d >= 0; d = h.GetNextDateForHoliday())
            if (h.GetDateHoliday(d) != id) __builtin_trap();
    }
    for (stHolidayID id = h.GetFirstHolidayByDate(un_date_time::Make(1753, 1, 1), 0x7F); id >= 0;
         id = h.GetNextHolidayByDate())
        if (id >= NBHolidayNames::kCapacity) __builtin_trap();
}

void edit(NBHolidays& h, uint8_t what, uint16_t arg) {
    eHolidayAddReturnFlags f;
    const int16_t id = int16_t(arg % 260) - 10;
    char text[16];
    std::snprintf(text, sizeof text, "Fz%u", arg);
    switch (what % 9) {
    case 0: h.DeleteCountry(id); break;
    case 1: h.DeleteHoliday(id); break;
    case 2: h.DeleteDate(stDateID(arg % 2010)); break;
    case 3: h.AddCountry(text, &f); break;
    case 4: h.AddHoliday(text, &f); break;
    case 5: {
        un_date_time d = un_date_time::Make(1990 + arg % 20, 1 + arg % 12, 1 + arg % 28);
        h.AddDate(&d, id, &f);
        break;
    }
    case 6: {
        const stCountryID list[] = {stCountryID(arg % 7), stCountryID((arg >> 3) % 7), -1};
        h.ChangeHolidayCountryList(id, list);
        break;
    }
    case 7: h.ChangeCountryLabel(id, text); break;
    default: h.ChangeHolidayLabel(id, text); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static fuzzsupport::ScratchRecordStore store("fuzz_holiday", NBHolidays::kRecNo, typeOf);
    if (!store.ok || size < 1) return 0;
    const size_t edits = data[0] % 9;
    if (size < 1 + 3 * edits) return 0;
    const uint8_t* body = data + 1 + 3 * edits;
    size_t bodySize = size - 1 - 3 * edits;
    if (bodySize > NBRecordMgr::kMaxBody) bodySize = NBRecordMgr::kMaxBody;
    if (!store.put(NBHolidays::kRecNo, body, bodySize)) return 0;

    NBHolidays& h = store.db.GetHolidays();
    if (h.ReadHolidays(eLockNone) != 0) return 0;
    walks(h);
    for (size_t i = 0; i < edits; ++i) {
        const uint8_t* e = data + 1 + 3 * i;
        edit(h, e[0], uint16_t(e[1] | (e[2] << 8)));
    }
    walks(h);
    // Written and read back, the calendar is the same.
    if (h.WriteHolidays() != 0) return 0;
    std::vector<unsigned char> mine(NBHolidays::kRecordBytes), theirs(NBHolidays::kRecordBytes);
    h.Encode(mine.data());
    NBHolidays back(store.db);
    if (back.ReadHolidays(eLockNone) != 0) __builtin_trap();
    back.Encode(theirs.data());
    if (mine != theirs) __builtin_trap();
    return 0;
}
