// A host for the side-by-side programs: it answers nothing and lets
// everybody in.
#pragma once
#include <cstdio>

#include "db/database/netmsg.h"
#include "db/database/quietlistener.h"

namespace sidebyside {

// A host that answers nothing and lets everybody in.
class QuietListener : public CVDBQuietListener {
public:
    // As in the other text answers here, snprintf cuts the answer to the caller's size and ends it
    // with a null character.
    void GetDefaultAreaCode(char* buf, short size) override { std::snprintf(buf, size_t(size), "212"); }
    void GetDefaultAddressFormatName(char* buf, short size) override { std::snprintf(buf, size_t(size), "USA"); }
    // Fits the dates the ASCII benchmark writes, month first: in 02/28/94 the 28 can only be a
    // day.
    short IsMonthBeforeDay() override { return 1; }
    short ConfirmDelete(NBEntry*, un_date_time*, short*) override { return 0; }
    short FinishEMailChoice(short*, short*, short, short) override { return 3; }
    // Answers at once without reading the password or filling in any argument.
    short AskPassword(ePasswordMode, const char*, VerifyPassword*, NBSWhoNames*, short, NBUser*, const char*) override {
        return 0;
    }
    short GetSalvageFileSpec(CVFileSpec*) override { return 1; }
    // Leaves the caller's structure as it was passed in.
    void GetCurrencyFormat(stCurrencyFormat*) override {}
    void GetSystemIniFileName(char* buf, short size) override { std::snprintf(buf, size_t(size), "bench.ini"); }
    short IsNetworkActive() override { return 0; }
    void GetOwnerName(char* buf, short size) override { std::snprintf(buf, size_t(size), "Owner"); }
    short Uses24HourClock() override { return 1; }
    eCalWeekStart GetWeekStart() override { return eWeekStartSunday; }
    // Returns 0 and leaves the caller's date untouched.
    short GetSelectedDate(un_date_time*) override { return 0; }
};

} // namespace sidebyside
