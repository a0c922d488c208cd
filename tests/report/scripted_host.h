// A scripted host: it answers the report's fill callback by handing each
// section the entries a test listed for that section's id, through
// FORMATITEM, and records what each call returned.
#pragma once
#include "report/format.h"

#include <map>
#include <string>
#include <vector>

namespace reporttest {

struct ScriptedEntry {
    unsigned startMinute = un_date_time::kNoTime;
    unsigned endMinute = un_date_time::kNoTime;
    std::string text;
    std::string second;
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
            r.start = un_date_time::Make(c->date.Year(), c->date.Month(), c->date.Day(), e.startMinute);
            r.end = e.endMinute == un_date_time::kNoTime
                        ? un_date_time()
                        : un_date_time::Make(c->date.Year(), c->date.Month(), c->date.Day(), e.endMinute);
            r.text = e.text.c_str();
            r.second = e.second.empty() ? nullptr : e.second.c_str();
            h->results.push_back(cvreport::FORMATITEM(c, &r));
        }
        return 0;
    }
};

} // namespace reporttest
