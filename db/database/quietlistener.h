// A base for hosts without a window of their own (the translator's final
// open, the side-by-side programs): the notices the engine sends are
// ignored; the questions are left to the host.
#pragma once

#include "db/database/listener.h"

class CVDBQuietListener : public CVDBListener {
public:
    void EntryWritten(NBEntry*) override {}
    void SendNetMessage(CVNetMessage*) override {}
    void ProgressStep(long, long) override {}
    void ProgressEnd() override {}
    void ProgressBegin(long) override {}
    void DatabaseOpened(const char*) override {}
    void NewMailStatus(short, long) override {}
    void NextAlarmChanged(const un_date_time*) override {}
    void CurrentUserChanged(const char*) override {}
    void WhoCatAdded(short, short) override {}
};
