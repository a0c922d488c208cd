// What the host shows and answers in the user's place: alerts printed as
// boxes, lock waits told, and the listener of one workstation, whose notices
// go down the host's own wire (a pipe to the other workstation).
#pragma once
#include <string>

#include "db/database/listener.h"
#include "os/cvfile.h"
#include "platform/kernel/kalert.h"

namespace host {

// Prints each alert as a box with the answer given: the one that ends any
// question (nobody is at the keyboard).
class PrintingSink : public kernel::AlertSink {
public:
    int Show(const std::string& text, const std::string* caption, unsigned style) override;
};

// Tells each refused attempt of a waiting lock, and the end of the wait.
class PrintingLockCallbacks : public CVLockFailureCallbacks {
public:
    explicit PrintingLockCallbacks(const char* who) : who_(who) {}
    short LockFailed(short attempt) override;
    short LockWaitEnded() override;

private:
    const char* who_;
};

// One workstation's listener. The member signs in without a password (the
// demo's database has none); a password asked for is refused. Notices are
// written to `wire` when it is set, each as the byte 'N' and its 116 bytes.
// The date selected in the workstation's view is `selected` (none while its
// year is 0).
class HostListener : public CVDBListener {
public:
    explicit HostListener(const char* who) : who_(who) {}
    static constexpr char kNoticeTag = 'N';
    int wire = -1;
    un_date_time selected;

    void EntryWritten(NBEntry*) override {}
    void SendNetMessage(CVNetMessage* notice) override;
    void ProgressStep(long, long) override {}
    void ProgressEnd() override {}
    void ProgressBegin(long) override {}
    void DatabaseOpened(const char* baseName) override;
    void NewMailStatus(short, long) override {}
    void NextAlarmChanged(const un_date_time*) override {}
    void CurrentUserChanged(const char* userName) override;
    void WhoCatAdded(short, short) override {}
    void GetDefaultAreaCode(char* buf, short size) override { fill(buf, size, "212"); }
    void GetDefaultAddressFormatName(char* buf, short size) override { fill(buf, size, "USA"); }
    short IsMonthBeforeDay() override { return 1; }
    short ConfirmDelete(NBEntry*, un_date_time*, short*) override { return 0; }
    short FinishEMailChoice(short*, short*, short, short) override { return 3; }
    short AskPassword(ePasswordMode mode, const char* baseName, VerifyPassword* verify, NBSWhoNames* names,
                      short openMode, NBUser* user, const char* userName) override;
    short GetSalvageFileSpec(CVFileSpec*) override { return 1; }
    void GetCurrencyFormat(stCurrencyFormat* format) override;
    // The system INI file: a file of the configuration directory.
    void GetSystemIniFileName(char* buf, short size) override;
    short IsNetworkActive() override { return 1; }
    void GetOwnerName(char* buf, short size) override { fill(buf, size, "Owner"); }
    short Uses24HourClock() override { return 0; }
    eCalWeekStart GetWeekStart() override { return eWeekStartSunday; }
    short GetSelectedDate(un_date_time* date) override;

    const char* Who() const { return who_; }

private:
    static void fill(char* buf, short size, const char* text);
    const char* who_;
};

} // namespace host
