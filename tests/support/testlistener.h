// A listener that answers every question of the engine the quiet way and
// records what it was told, for the database tests.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/database/listener.h"
#include "db/database/netmsg.h"

namespace cvtest {

class TestListener : public CVDBListener {
public:
    void EntryWritten(NBEntry* entry) override {
        ++entriesWritten;
        if (onEntryWritten) onEntryWritten(entry);
    }
    void SendNetMessage(CVNetMessage* notice) override {
        sent.push_back(notice->Data());
        if (onSent) onSent(notice->Data());
    }
    void ProgressStep(long, long) override {}
    void ProgressEnd() override {}
    void ProgressBegin(long) override {}
    void DatabaseOpened(const char* baseName) override {
        opened.push_back(baseName ? baseName : "<closed>");
    }
    void NewMailStatus(short hasNewMail, long) override { newMail = hasNewMail; }
    void NextAlarmChanged(const un_date_time* when) override { nextAlarms.push_back(when ? when->value : 0); }
    void CurrentUserChanged(const char* userName) override { currentUser = userName ? userName : ""; }
    void WhoCatAdded(short typeBit, short index) override { added.push_back({typeBit, index}); }
    void GetDefaultAreaCode(char* buf, short size) override { copy(areaCode, buf, size); }
    void GetDefaultAddressFormatName(char* buf, short size) override { copy(addressFormat, buf, size); }
    short IsMonthBeforeDay() override { return 1; }
    short ConfirmDelete(NBEntry*, un_date_time*, short* allLater) override {
        ++deleteQuestions;
        if (allLater) *allLater = confirmAllLater;
        return confirmAnswer;
    }
    short FinishEMailChoice(short* choice, short* spawnTask, short kind, short entryType) override {
        finishAsked.push_back({kind, entryType});
        if (choice) *choice = finishAnswer;
        if (spawnTask) *spawnTask = finishSpawn;
        return finishResult;
    }
    short AskPassword(ePasswordMode, const char*, VerifyPassword*, NBSWhoNames*, short, NBUser*,
                      const char*) override {
        ++passwordQuestions;
        return 0;
    }
    short GetSalvageFileSpec(CVFileSpec* spec) override { return onSalvageFileSpec ? onSalvageFileSpec(spec) : 1; }
    void GetCurrencyFormat(stCurrencyFormat* format) override {
        ++currencyAsked;
        std::strcpy(format->symbol, "DM");
        format->decimal = ',';
        format->decimals = 2;
    }
    void GetSystemIniFileName(char* buf, short size) override { copy(iniFile, buf, size); }
    short IsNetworkActive() override { return networkActive; }
    void GetOwnerName(char* buf, short size) override { copy(ownerName, buf, size); }
    short Uses24HourClock() override { return 1; }
    eCalWeekStart GetWeekStart() override { return weekStart; }
    short GetSelectedDate(un_date_time* date) override {
        if (!selected.value || !date) return 0;
        *date = selected;
        return 1;
    }

    // ConfirmDelete's answer (non-zero cancels) and its choice of the later
    // occurrences too.
    short confirmAnswer = 0, confirmAllLater = 0;
    // FinishEMailChoice's result (3 cancels), its answer and its wish for a
    // follow-up task; the kind and entry type of each question.
    short finishResult = 3, finishAnswer = 0, finishSpawn = 0;
    std::vector<std::pair<short, short>> finishAsked;
    int deleteQuestions = 0;
    std::vector<stMessageData> sent;
    std::function<void(NBEntry*)> onEntryWritten; // called at each EntryWritten
    std::function<void(const stMessageData&)> onSent; // called at each SendNetMessage
    // Answers GetSalvageFileSpec (without it the choice is cancelled: 1).
    std::function<short(CVFileSpec*)> onSalvageFileSpec;
    std::vector<uint32_t> nextAlarms; // the ring times NextAlarmChanged was told
    un_date_time selected;            // the host's selected date; 0 none
    std::vector<std::string> opened;
    std::vector<std::pair<short, short>> added;
    std::string currentUser, areaCode = "212", addressFormat = "USA", iniFile, ownerName = "Owner";
    short newMail = -1;
    short networkActive = 0;
    eCalWeekStart weekStart = eWeekStartSunday;
    int entriesWritten = 0, passwordQuestions = 0, currencyAsked = 0;

private:
    static void copy(const std::string& s, char* buf, short size) {
        if (!buf || size <= 0) return;
        size_t n = s.size() < size_t(size - 1) ? s.size() : size_t(size - 1);
        std::memcpy(buf, s.data(), n);
        buf[n] = '\0';
    }
};

} // namespace cvtest
