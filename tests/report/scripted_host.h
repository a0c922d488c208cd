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
    cvreport::format_context context;
    std::map<int, std::vector<ScriptedEntry>> entries;
    std::vector<uint32_t> results;
    std::vector<int> sectionsFilled;

private:
    static ScriptedHost*& current() {
        static ScriptedHost* h = nullptr;
        return h;
    }
    static long Fill(cvreport::format_context* c, void*, void*) {
        ScriptedHost* h = current();
        if (!h) return 0;
        h->sectionsFilled.push_back(c->section->id);
        for (const ScriptedEntry& e : h->entries[c->section->id]) {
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
            h->results.push_back(cvreport::FORMATITEM(c, &r));
        }
        return 0;
    }
};

} // namespace reporttest
