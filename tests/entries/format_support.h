// What the formatting tests share: a listener whose conventions each test
// sets, and a database object made with it (the currency format is read when
// the database object is made).
#pragma once
#include <memory>
#include <string>

#include "db/database/db.h"
#include "tests/support/testlistener.h"

namespace fmttest {

class ConventionListener : public cvtest::TestListener {
public:
    short IsMonthBeforeDay() override { return monthFirst; }
    short Uses24HourClock() override { return clock24; }
    void GetCurrencyFormat(stCurrencyFormat* f) override { *f = currency; }

    short monthFirst = 1;
    short clock24 = 1;
    stCurrencyFormat currency;
};

// A database object whose listener has the given conventions.
struct Desk {
    explicit Desk(short monthFirst = 1, short clock24 = 1, const stCurrencyFormat& currency = {}) {
        listener.monthFirst = monthFirst;
        listener.clock24 = clock24;
        listener.currency = currency;
        db = std::make_unique<NBDatabase>(&errors, &listener);
    }
    CVErrorMgr errors;
    ConventionListener listener;
    std::unique_ptr<NBDatabase> db;
};

} // namespace fmttest
