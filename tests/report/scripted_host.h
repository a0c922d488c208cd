// A scripted host: it answers the report's fill callback by handing each
// section the entries a test listed for that section's id, through
// FORMATITEM, and records what each call returned.
#pragma once
#include "report/format.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace reporttest {

struct ScriptedEntry {
    unsigned startMinute = un_date_time::kNoTime;
    unsigned endMinute = un_date_time::kNoTime;
    std::string text;
    std::string second;
    // The fields of the list kinds.
    int16_t type = 0;
    std::string code = "";
    int32_t amount = 0;
    std::string expenseType = "";
    int32_t duration = 0;
    std::string prefix = "";
    const cvreport::people_record* people = nullptr;
    int endDays = 0;   // the end lies this many days after the start's day
    int startDays = 0; // the start lies this many days after the section's date (within the month)
};

class ScriptedHost {
public:
    explicit ScriptedHost(cvreport::view_pass* pass) {
        context.pass = pass;
        context.fill = &Fill;
        current() = this;
    }
    ~ScriptedHost() { current() = nullptr; }
    // The entries of sections of this id on every day.
    void Add(int sectionId, const ScriptedEntry& e) { entries[sectionId].push_back(e); }
    // The entries of sections of this id on one day only (after those of every day).
    void AddOn(un_date_time day, int sectionId, const ScriptedEntry& e) {
        dated[{day.DatePart(), sectionId}].push_back(e);
    }
    cvreport::format_context context;
    std::map<int, std::vector<ScriptedEntry>> entries;
    std::map<std::pair<uint32_t, int>, std::vector<ScriptedEntry>> dated;
    std::vector<uint32_t> results;
    std::vector<int> sectionsFilled;

private:
    static ScriptedHost*& current() {
        static ScriptedHost* h = nullptr;
        return h;
    }
    // A month cell comes with the appointment and to-do list contexts: the
    // first entry the cell refuses and every one after it go to the list of
    // the cell's section id, and the answer is 1.
    static long Fill(cvreport::format_context* c, void* appointments, void* todos) {
        ScriptedHost* h = current();
        if (!h) return 0;
        const int id = c->section->id;
        h->sectionsFilled.push_back(id);
        std::vector<ScriptedEntry> list = h->entries[id];
        auto on = h->dated.find({c->date.DatePart(), id});
        if (on != h->dated.end()) list.insert(list.end(), on->second.begin(), on->second.end());
        auto* rest = static_cast<cvreport::format_context*>(id == 3 ? todos : appointments);
        bool overflowed = false;
        for (const ScriptedEntry& e : list) {
            cvreport::entry_record r;
            r.start = un_date_time::Make(c->date.Year(), c->date.Month(), c->date.Day() + e.startDays, e.startMinute);
            r.end = e.endMinute == un_date_time::kNoTime
                        ? un_date_time()
                        : un_date_time::Make(c->date.Year(), c->date.Month(), c->date.Day(), e.endMinute);
            if (e.endDays && r.end.value) // days within the month
                r.end = un_date_time::Make(c->date.Year(), c->date.Month(), c->date.Day() + e.endDays, e.endMinute);
            r.type = e.type;
            std::snprintf(r.code, sizeof r.code, "%s", e.code.c_str());
            r.amount = e.amount;
            r.expenseType = e.expenseType.empty() ? nullptr : e.expenseType.c_str();
            r.duration = e.duration;
            r.prefix = e.prefix.empty() ? nullptr : e.prefix.c_str();
            r.people = e.people;
            r.text = e.text.c_str();
            r.second = e.second.empty() ? nullptr : e.second.c_str();
            uint32_t result = cvreport::FORMATITEM(overflowed ? rest : c, &r);
            if (!overflowed && rest && rest != c && (result & 0xFFFF) == 0) {
                overflowed = true;
                result = cvreport::FORMATITEM(rest, &r);
            }
            h->results.push_back(result);
        }
        return overflowed ? 1 : 0;
    }
};

} // namespace reporttest
