// Paper forms, the layout table and the layout rebuilt from the user's own
// sections. Values marked "authored" are this system's own choice where the
// published tables leave them open.
#include "report/cvreport.h"
#include "report/header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace cvreport {

namespace {

// code, orientation, 5, paper code, length, width, offsets (top, left, right,
// bottom), across, down, panel width, panel height, word 14, margins (top,
// bottom, left, right), mode, size from printer.
const paper_form kForms[] = {
    {5, 1, 5, 1, 11000, 8500, 1000, 1870, 1870, 0, 2, 2, 2380, 5000, 5000, 212, 298, 240, 112, 1, 0},
    {4, 1, 5, 1, 11000, 8500, 2260, 1350, 1390, 2334, 2, 1, 2880, 6406, 6406, 238, 162, 260, 196, 1, 0},
    {3, 1, 5, 1, 11000, 8500, 0, 0, 250, 1000, 3, 2, 2750, 5000, 4580, 250, 313, 478, 172, 0, 0},
    {2, 1, 5, 1, 11000, 8500, 0, 0, 1020, 4250, 2, 1, 3740, 6750, 6090, 375, 420, 445, 419, 0, 0},
    {1, 2, 5, 1, 8500, 11000, 0, 0, 0, 0, 2, 1, 5500, 8500, 7890, 325, 415, 589, 411, 0, 0},
    {0, 1, 5, 1, 11000, 8500, 0, 0, 0, 0, 1, 1, 8500, 11000, 10350, 395, 363, 733, 415, 0, 0},
    {7, 1, 5, 9, 11693, 8268, 0, 0, 0, 0, 1, 1, 8268, 11693, 11043, 250, 333, 577, 375, 0, 0},
    {8, 1, 5, 11, 8268, 5846, 0, 0, 0, 0, 1, 1, 5846, 8268, 7588, 300, 290, 620, 462, 0, 0},
    {9, 2, 5, 9, 8268, 11693, 0, 1, 0, 0, 2, 1, 5846, 8268, 7588, 300, 290, 620, 462, 0, 0},
    {11, 1, 5, 1, 11000, 8500, 0, 0, 0, 0, 1, 1, 8500, 11000, 10350, 395, 363, 733, 415, 0, 0},
};
constexpr int kFormCount = sizeof kForms / sizeof kForms[0];

const paper_form kForm6 = {6, 1, 5, 0, 8500, 8500, 0, 0, 3000, 0, 1, 1, 5500, 8500, 7890, 325, 415, 589, 411, 0, 0};

paper_form g_code10[2] = {{10, 1, 5, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1},
                          {10, 1, 5, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1}};

// The one overdue-tasks section of the day, week and month layouts.
// Its index, height and top are authored.
const section_element kOverdue = {13, 90, 1000, 0, 0, 0, 0, 1, {250, 450, 450, 2028, 0, 0, 0, 0}, 12};

// Layout 25: two-page day on form code 5.
const section_element kMains25[] = {
    {2, 1, 2184, 0, 0, 530, 0, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 4},
    {3, 2, 1040, 0, 0, 2714, 208, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 12},
    {6, 3, 936, 0, 0, 3754, 208, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 13},
    {4, 4, 3224, 1, 0, 530, 416, 1, {0, 130, 130, 1778, 1778, 2028, 0, 0}, 8},
    {5, 5, 936, 1, 0, 3754, 208, 1, {0, 1778, 1778, 2028, 0, 0, 0, 0}, 10},
};
// Authored: the notes section that a continuation page of layout 25 may take.
const section_element kExtras25[] = {
    {7, 101, 1040, 1, 0, 530, 208, 1, {0, 2028, 0, 0, 0, 0, 0, 0}, 14},
};
// Authored font specs (positive heights are character heights, the output
// layer's rule): 0 normal text, 1 bold text, 2 section titles, 3 hours, 4 day
// name, 5 mini-calendar, 6 small print, 7 month title.
const font_spec kFonts25[] = {{80, 0, 0}, {80, 0, 2}, {70, 0, 2}, {70, 0, 0},
                              {140, 0, 2}, {55, 0, 0}, {60, 0, 0}, {100, 0, 2}};
const font_spec kFontsSample[] = {{80, 0, 0}, {80, 0, 2}, {70, 0, 2}, {70, 0, 0},
                                  {120, 0, 2}, {55, 0, 0}, {60, 0, 0}}; // authored

// Page headers of layout 25 (authored beyond the published first-page
// items): the left page's items and the mirrored right page's; the mini
// calendars of the previous, current and next month sit on the left page
// above the holiday line; continuation pages carry the date alone.
const header_item kHeadLeft25[] = {
    {0, 0, 500, 0, 0, "%Font 5 -256 0%Dy#"},
    {330, 330, 400, 0, 0, "%Font 5 -110 0%Dy*"},
    {330, 330, 500, 0, 0, "%Font 5 -110 0%Mn*,  %Yr#"},
    {2028, 2028, 500, 1, 0, "%Font 4 -70 0Wk  %Wk#,  Day  %DyYr#,  %DyLf#  Left"},
    {1028, 2028, 400, 1, 0, "%Font 4 -70  0%(%Hldy0?%)"},
    {0, 0, 0, 0, 0, nullptr},
};
const header_item kHeadRight25[] = {
    {2028, 2028, 500, 1, 0, "%Font 5 -256 0%Dy#"},
    {1698, 1698, 400, 1, 0, "%Font 5 -110 0%Dy*"},
    {1698, 1698, 500, 1, 0, "%Font 5 -110 0%Mn*,  %Yr#"},
    {0, 0, 500, 0, 0, "%Font 4 -70 0Wk  %Wk#,  Day  %DyYr#,  %DyLf#  Left"},
    {0, 1000, 400, 0, 0, "%Font 4 -70  0%(%Hldy0?%)"},
    {0, 0, 0, 0, 0, nullptr},
};
const header_item kHeadContLeft25[] = {
    {0, 0, 400, 0, 0, "%Font 5 -180 0%Dy#"},
    {250, 250, 400, 0, 0, "%Font 5 -90 0%Dy*,  %Mn*  %Dy#,  %Yr#"},
    {0, 0, 0, 0, 0, nullptr},
};
const header_item kHeadContRight25[] = {
    {2028, 2028, 400, 1, 0, "%Font 5 -180 0%Dy#"},
    {1778, 1778, 400, 1, 0, "%Font 5 -90 0%Dy*,  %Mn*  %Dy#,  %Yr#"},
    {0, 0, 0, 0, 0, nullptr},
};
// Left, top, right, bottom, title font and height, initials font and row
// height, date font, unused, split-date font, style.
const mini_calendar kMinis25[3] = {
    {1108, 10, 1408, 330, 40, 65, 34, 50, 34, 0, 26, 1},
    {1418, 10, 1718, 330, 40, 65, 34, 50, 34, 0, 26, 5},
    {1728, 10, 2028, 330, 40, 65, 34, 50, 34, 0, 26, 1},
};
const void* const kHeaders25[12] = {kHeadLeft25,     kMinis25, kHeadRight25, nullptr, kHeadContRight25, nullptr,
                                    kHeadContLeft25, nullptr,  nullptr,      nullptr, nullptr,          nullptr};

// The free-form layouts (ids 260 to 269): one section over the whole panel
// inside its margins; the host's records are panel coordinates.
section_element FreeFormSection(const paper_form& f) {
    int16_t w = static_cast<int16_t>(f.panelWidth - f.leftMargin - f.rightMargin);
    return section_element{12, 1, static_cast<int16_t>(f.panelHeight - f.topMargin - f.bottomMargin), 0, 0, 0, 0, 1,
                           {0, w, 0, 0, 0, 0, 0, 0}, 0};
}

// Authored: the week and month layouts on form codes 5 (one column) and 0
// (two columns). A week day is one box (and a to-do box beside it on two
// columns); the last two day groups take appointment lists (kind 5).
section_element WeekDay(int id, int index, int top, int height, int page, int column, int width, int kind) {
    int16_t hourEnd = id == 3 ? 300 : 0; // the to-do list's code column
    return section_element{static_cast<int16_t>(id), static_cast<int16_t>(index), static_cast<int16_t>(height),
                           static_cast<int16_t>(page), static_cast<int16_t>(column), static_cast<int16_t>(top), 0, 1,
                           {0, hourEnd, hourEnd, static_cast<int16_t>(width), 0, 0, 0, 0}, static_cast<int16_t>(kind)};
}

struct WeekGeometry { int page, top, height; };
// Sunday (or Monday) to Saturday: four days on the left page, three on the right.
const WeekGeometry kWeek65[7] = {{0, 500, 1248}, {0, 1748, 984}, {0, 2732, 984}, {0, 3716, 984},
                                 {1, 500, 1456}, {1, 1956, 1372}, {1, 3328, 1372}};
const WeekGeometry kWeek60[7] = {{0, 600, 2800}, {0, 3400, 2400}, {0, 5800, 2400}, {0, 8200, 2400},
                                 {1, 700, 3300}, {1, 4000, 3300}, {1, 7300, 3300}};

// The sections and day groups of a week layout, for both week starts.
struct WeekTables {
    section_element sections[2][14];
    day_group groups[2][7];
};

const WeekTables* MakeWeek(WeekTables* t, const WeekGeometry* g, int width, bool todo) {
    for (int start = 0; start < 2; ++start)
        for (int d = 0; d < 7; ++d) {
            int kind = d >= 5 ? 5 : 4;
            int base = start * 20 + (todo ? 2 * d + 1 : d + 1);
            section_element* s = &t->sections[start][todo ? 2 * d : d];
            s[0] = WeekDay(2, base, g[d].top, g[d].height, g[d].page, 0, width, kind);
            if (todo) s[1] = WeekDay(3, base + 1, g[d].top, g[d].height, g[d].page, 1, width, 12);
            t->groups[start][d] = day_group{static_cast<int16_t>(d + 1), static_cast<int16_t>(todo ? 2 : 1), s};
        }
    return t;
}

const section_element kExtras65[] = {
    {3, 101, 1040, 0, 0, 500, 208, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 12},
    {6, 102, 936, 0, 0, 500, 208, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 13},
    {4, 103, 1248, 0, 0, 500, 416, 1, {0, 130, 130, 1778, 1778, 2028, 0, 0}, 8},
    {5, 104, 936, 0, 0, 500, 208, 1, {0, 1778, 1778, 2028, 0, 0, 0, 0}, 10},
};
const section_element kExtras60[] = {
    {6, 101, 1500, 0, 0, 500, 300, 1, {0, 300, 300, 3676, 0, 0, 0, 0}, 13},
    {4, 102, 2000, 0, 0, 500, 450, 1, {0, 200, 200, 3176, 3176, 3676, 0, 0}, 8},
    {5, 103, 1500, 0, 1, 500, 300, 1, {0, 3176, 3176, 3676, 0, 0, 0, 0}, 10},
};

// Month layouts: the grid's cell (kind 6) and the extra sections, the
// appointment list (kind 7) with a date column first.
const section_element kMain85[] = {{2, 1, 680, 0, 0, 585, 0, 1, {0, 0, 0, 507, 0, 0, 0, 0}, 6}};
const section_element kMain285[] = {{2, 1, 288, 0, 0, 408, 0, 1, {0, 0, 0, 640, 0, 0, 0, 0}, 6}};
const section_element kExtras85[] = {
    {2, 101, 1020, 0, 0, 500, 170, 1, {0, 0, 0, 1778, 1778, 2028, 0, 0}, 7},
    {3, 102, 1020, 0, 0, 500, 170, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 12},
    {6, 103, 850, 0, 0, 500, 170, 1, {0, 200, 200, 2028, 0, 0, 0, 0}, 13},
    {4, 104, 1190, 0, 0, 500, 340, 1, {0, 130, 130, 1778, 1778, 2028, 0, 0}, 8},
    {5, 105, 850, 0, 0, 500, 170, 1, {0, 1778, 1778, 2028, 0, 0, 0, 0}, 10},
};

layout_descriptor Make(int id, int pages, int columns, int colWidth, int unit, int lph,
                       std::initializer_list<int> tops, int off0, int off1, const font_spec* fonts,
                       int fontCount) {
    layout_descriptor d;
    d.id = static_cast<int16_t>(id);
    d.pagesPerSpread = static_cast<int16_t>(pages);
    d.columns = static_cast<int16_t>(columns);
    d.columnWidth = static_cast<int16_t>(colWidth);
    d.baseHeight = static_cast<int16_t>(unit);
    d.baseUnit = static_cast<int16_t>(unit);
    d.linesPerHour = static_cast<int16_t>(lph);
    d.lineOffset = 20; // authored
    auto t = tops.begin();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) d.tops[r][c] = static_cast<int16_t>(*t++);
    d.pageOffsets[0] = static_cast<int16_t>(off0);
    d.pageOffsets[1] = static_cast<int16_t>(off1);
    d.form = FormByCode(id % 20);
    d.fontCount = static_cast<int16_t>(fontCount);
    d.fonts = fonts;
    d.overdue = &kOverdue;
    return d;
}


// ---- The layouts of the other forms, built from each form's panel ----
//
// Column width and page offsets follow the forms (the panel less its
// margins, by column; the offsets are the right and left margins, as in the
// sampled layouts). Authored: the tops (the panel's top margin plus a header
// band), the unit (the usable height in forty lines), the section spans
// (the sampled day layout's columns carried to the column width) and the
// places of the sections, which the rebuild's own placement rule gives.

bool TwoColumnForm(int code) { return code <= 1 || code >= 6; }

// Storage of the built layouts' arrays: filled once, never moved.
std::deque<std::vector<section_element>>& Pool() {
    static std::deque<std::vector<section_element>> pool;
    return pool;
}
const section_element* Keep(std::vector<section_element> v) {
    Pool().push_back(std::move(v));
    return Pool().back().data();
}

// A section of the family's list with its spans carried to width w
// (authored: the sampled layout's columns).
section_element Listed(int id, int index, int w, int kind, int reserve) {
    int16_t W = static_cast<int16_t>(w);
    section_element s{static_cast<int16_t>(id), static_cast<int16_t>(index), 0, 0, 0, 0,
                      static_cast<int16_t>(reserve), 1, {0, 200, 200, W, 0, 0, 0, 0}, static_cast<int16_t>(kind)};
    if (id == 4) {
        int16_t t[8] = {0, 130, 130, static_cast<int16_t>(W - 250), static_cast<int16_t>(W - 250), W, 0, 0};
        std::copy(t, t + 8, s.spans);
    } else if (id == 5) {
        int16_t t[8] = {0, static_cast<int16_t>(W - 250), static_cast<int16_t>(W - 250), W, 0, 0, 0, 0};
        std::copy(t, t + 8, s.spans);
    } else if (id == 2 && kind == 7) {
        // The appointment list: no hour column, the text, the date.
        int16_t t[8] = {0, 0, 0, static_cast<int16_t>(W - 250), static_cast<int16_t>(W - 250), W, 0, 0};
        std::copy(t, t + 8, s.spans);
    }
    return s;
}

// The usual sections of the day families by id, with their entry kinds.
struct Listing { int id, kind, reserveUnits; };
constexpr Listing kDayList[] = {{2, 4, 0}, {3, 12, 2}, {6, 13, 2}, {4, 8, 4}, {5, 10, 2}};

// A descriptor of the family on form code f with the form's numbers.
layout_descriptor FromForm(int id, int pages, int columns, int lph, const font_spec* fonts, int fontCount) {
    const paper_form* f = FormByCode(id % 20);
    int width = (f->panelWidth - f->leftMargin - f->rightMargin) / columns;
    int top = f->topMargin + 318, cont = f->topMargin + 288;           // authored
    int unit = (f->panelHeight - f->bottomMargin - top) / 40;           // authored
    return Make(id, pages, columns, width, unit, lph, {top, top, top, top, cont, cont}, f->rightMargin,
                f->leftMargin, fonts, fontCount);
}

// Extra sections from index 101, each ten units high at a continuation top.
const section_element* Extras(const layout_descriptor& d, std::initializer_list<Listing> list, int* count) {
    std::vector<section_element> v;
    for (const Listing& e : list) {
        section_element s = Listed(e.id, 101 + static_cast<int>(v.size()), d.columnWidth, e.kind,
                                   e.reserveUnits * d.baseUnit);
        s.top = d.tops[2][0];
        s.height = static_cast<int16_t>(10 * d.baseUnit);
        v.push_back(s);
    }
    *count = static_cast<int>(v.size());
    return Keep(std::move(v));
}

// The main sections placed by the rebuild's rule for the whole list, the
// appointment grid grown to the hours 8 to 18.
void PlaceMains(layout_descriptor* d, std::initializer_list<Listing> list) {
    std::vector<section_element> v;
    std::vector<int16_t> ids;
    for (const Listing& e : list) {
        v.push_back(Listed(e.id, static_cast<int>(v.size()) + 1, d->columnWidth, e.kind, 0));
        ids.push_back(static_cast<int16_t>(e.id));
    }
    ids.push_back(0);
    layout_descriptor base = *d;
    base.mains = v.data();
    base.mainCount = static_cast<int16_t>(v.size());
    layout_descriptor* r = RebuildLayout(&base, ids.data(), d->baseUnit, 8 * 60, 18 * 60);
    if (!r) return;
    std::vector<section_element> placed(r->mains, r->mains + r->mainCount);
    FreeLayout(r);
    for (size_t j = 0; j < placed.size(); ++j)
        placed[j].reserve = static_cast<int16_t>(list.begin()[j].reserveUnits * d->baseUnit);
    d->mainCount = static_cast<int16_t>(placed.size());
    d->mains = Keep(std::move(placed));
}

// The sections of a day layout: one-page layouts of one column hold the
// appointments alone and take the others as extras.
layout_descriptor FillDay(layout_descriptor d) {
    bool two = d.columns == 2, onePage = d.pagesPerSpread == 1;
    int n = 0;
    if (onePage && !two) {
        PlaceMains(&d, {kDayList[0]});
        d.extras = Extras(d, {kDayList[1], kDayList[2], kDayList[3], kDayList[4]}, &n);
    } else {
        PlaceMains(&d, {kDayList[0], kDayList[1], kDayList[2], kDayList[3], kDayList[4]});
        d.extras = Extras(d, {{7, 14, 2}}, &n);
    }
    d.extraCount = static_cast<int16_t>(n);
    return d;
}

layout_descriptor DayLayout(int id) {
    bool two = TwoColumnForm(id % 20);
    return FillDay(FromForm(id, id / 20 == 2 ? 1 : 2, two ? 2 : 1, 2, kFonts25, 8));
}

// Authored font specs of the address layouts: 0 normal, 1 bold, 2 titles,
// 3 small print.
const font_spec kFontsAddress[] = {{80, 0, 0}, {80, 0, 2}, {120, 0, 2}, {60, 0, 0}};

// An address book (kind 3) or telephone list (kind 11): one address list
// over the panel inside its margins; base height 0.
layout_descriptor AddressLayout(int id) {
    layout_descriptor d = FromForm(id, 1, 1, 0, kFontsAddress, 4);
    const paper_form* f = d.form;
    // Authored: where the telephone numbers take a column of their own
    // (thirty digits wide in the normal font, whose height is the unit) the
    // unit keeps that column within half the list's width.
    int code = id % 20;
    if (code < 3 || code > 5) d.baseUnit = static_cast<int16_t>(std::min<int>(d.baseUnit, d.columnWidth / 30));
    d.baseHeight = 0;
    d.overdue = nullptr;
    for (int r = 0; r < 3; ++r) d.tops[r][0] = d.tops[r][1] = f->topMargin; // authored
    section_element s = Listed(8, 1, d.columnWidth, id / 20 == 7 ? 3 : 11, 0);
    s.spans[1] = s.spans[2] = 0; // one span over the column
    s.top = f->topMargin;
    s.height = static_cast<int16_t>(f->panelHeight - f->bottomMargin - f->topMargin);
    d.mainCount = 1;
    d.mains = Keep({s});
    return d;
}

// Envelopes, labels and rotary cards on the host's code-10 form: one
// section whose size the host's form gives when it prints. Authored: the
// unit of 130 (the normal font's height), base height 0 as the address
// layouts have.
layout_descriptor SheetLayout(int id, int sectionId, int kind) {
    layout_descriptor d = Make(id, 1, 1, 0, 130, 0, {0, 0, 0, 0, 0, 0}, 0, 0, kFontsAddress, 4);
    d.baseHeight = 0;
    d.form = CVSHAREDDATA[1];
    d.overdue = nullptr;
    section_element s{static_cast<int16_t>(sectionId), 1, 0, 0, 0, 0, 0, 1, {}, static_cast<int16_t>(kind)};
    d.mainCount = 1;
    d.mains = Keep({s});
    return d;
}

// A week layout on the form: four days on the left page and three on the
// right, the unit's whole lines shared out from the page tops (authored),
// with a to-do box beside each day on two-column forms.
layout_descriptor WeekLayout(int id) {
    bool two = TwoColumnForm(id % 20);
    layout_descriptor d = FromForm(id, 2, two ? 2 : 1, 1, kFonts25, 8);
    int bottom = d.form->panelHeight - d.form->bottomMargin;
    WeekGeometry g[7];
    for (int day = 0; day < 7; ++day) {
        int page = day < 4 ? 0 : 1, n = page ? 3 : 4, k = page ? day - 4 : day;
        int top = d.tops[page][0];
        int h = (bottom - top) / n / d.baseUnit * d.baseUnit;
        g[day] = WeekGeometry{page, top + k * h, h};
    }
    static std::deque<WeekTables> weeks;
    weeks.emplace_back();
    const WeekTables* w = MakeWeek(&weeks.back(), g, d.columnWidth, two);
    d.days = 7;
    d.sundayGroups = w->groups[0];
    d.mondayGroups = w->groups[1];
    int n = 0;
    if (two) d.extras = Extras(d, {kDayList[2], kDayList[3], kDayList[4]}, &n);
    else d.extras = Extras(d, {kDayList[1], kDayList[2], kDayList[3], kDayList[4]}, &n);
    d.extraCount = static_cast<int16_t>(n);
    d.topBand = static_cast<int16_t>(2 * d.baseUnit); // authored
    d.dayTitleFont = 2; // authored: the section titles' font, whose titles fit every form's column
    return d;
}

// Authored header lists, built from a layout's own numbers: each list is
// kept for the life of the process with its template texts.
const char* KeepText(std::string text) {
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back().c_str();
}
const header_item* KeepItems(std::vector<header_item> items) {
    static std::deque<std::vector<header_item>> lists;
    items.push_back(header_item{});
    lists.push_back(std::move(items));
    return lists.back().data();
}
// A font switch of an authored template: positive heights are character
// heights, the output layer's rule for the authored font specs too.
std::string FontToken(int slot, int height) {
    return "%Font " + std::to_string(slot) + " " + std::to_string(height) + " 0";
}

// A calendar's record in the box, its rows and fonts shared out of its height.
mini_calendar Calendar(int left, int top, int right, int bottom, int style) {
    const int titleHeight = (bottom - top) / 6, initialsHeight = (bottom - top) / 7;
    const int rowHeight = (bottom - top - titleHeight - initialsHeight) / 5;
    mini_calendar m;
    m.left = static_cast<int16_t>(left);
    m.right = static_cast<int16_t>(right);
    m.top = static_cast<int16_t>(top);
    m.bottom = static_cast<int16_t>(bottom);
    m.titleFont = static_cast<int16_t>(titleHeight * 3 / 4);
    m.titleHeight = static_cast<int16_t>(titleHeight);
    m.initialsFont = static_cast<int16_t>(initialsHeight * 3 / 4);
    m.initialsHeight = static_cast<int16_t>(initialsHeight);
    m.dateFont = static_cast<int16_t>(rowHeight * 7 / 10);
    m.splitFont = static_cast<int16_t>(rowHeight * 9 / 20);
    m.style = static_cast<int16_t>(style);
    return m;
}

// Authored: the one-page month's calendars of the previous, current and
// next month, side by side over the last week row's cells from the week's
// fourth column on (which no month's days reach), where those cells are
// tall enough (600) for a calendar to be read.
const mini_calendar* MonthMinis(const layout_descriptor& d) {
    const int h = d.mains[0].height, w = d.dayCellWidth;
    if (h < 600) return nullptr;
    const int x0 = d.altOffsets[0] + 3 * w, across = 4 * w;
    const int top = d.tops[1][0] + d.baseHeight + 5 * h + 30, bottom = top + h - 60;
    static std::deque<std::array<mini_calendar, 3>> specs;
    specs.emplace_back();
    for (int k = 0; k < 3; ++k)
        specs.back()[k] = Calendar(x0 + across * k / 3 + 40, top, x0 + across * (k + 1) / 3 - 40, bottom, k == 1 ? 5 : 1);
    return specs.back().data();
}

// Authored: the two-page month's calendars, nine months from the one before
// the page's down the left page's heading column (each a ninth of the six
// week rows), where a ninth is tall (400) and the column wide enough (400)
// whichever of its page offsets the page takes (a calendar's box is not
// moved by the offset, the column is).
const mini_calendar* SpreadMinis(const layout_descriptor& d) {
    const int w = d.dayCellWidth, ninth = 6 * d.mains[0].height / 9;
    const int left = std::max(d.pageOffsets[0], d.pageOffsets[1]) + 40;
    const int right = std::min(d.pageOffsets[0], d.pageOffsets[1]) + w - 40;
    if (right - left < 400 || ninth < 400) return nullptr;
    const int top = d.tops[0][0] + d.baseHeight;
    static std::deque<std::array<mini_calendar, 3>> specs;
    specs.emplace_back();
    for (int k = 0; k < 3; ++k)
        specs.back()[k] = Calendar(left, top + k * ninth + 30, right, top + (k + 1) * ninth - 30, k == 1 ? 5 : 1);
    return specs.back().data();
}

// Authored: the month pages' headers. Over the grid the month and year,
// centred across the days' columns in the title band above the grid's top;
// continuation pages the same at their own top; in every cell its day
// number at the top left, within the first line.
const void* const* MonthHeaders(const layout_descriptor& d, int gridWidth) {
    // The grid hangs from the page row's top (header index 0 the first
    // row's, 1 the second's); the title sits in the band above it.
    const header_item* pages[2];
    for (int row = 0; row < 2; ++row) {
        int gridTop = d.tops[row][0];
        int band = gridTop - (d.turnedPages ? d.form->leftMargin : d.form->topMargin);
        pages[row] = KeepItems({{0, static_cast<int16_t>(gridWidth), static_cast<int16_t>(gridTop - band / 4), 2, 0,
                                 KeepText(FontToken(5, std::max(60, band * 3 / 5)) + "%MN*  %Yr#")}});
    }
    int dayHeight = std::max(50, d.baseUnit * 3 / 4);
    int contBand = d.tops[2][0] - d.form->topMargin;
    const header_item* cont = KeepItems(
        {{0, static_cast<int16_t>(d.columnWidth), static_cast<int16_t>(d.tops[2][0] - contBand / 4), 2, 0,
          KeepText(FontToken(5, std::max(60, contBand * 3 / 5)) + "%MN*  %Yr#")}});
    // One-page cells: the number in the entries' indent at the cell's left.
    if (d.pagesPerSpread == 1) dayHeight = std::min(dayHeight, 80);
    const header_item* cell = KeepItems({{d.lineOffset, d.lineOffset, static_cast<int16_t>(d.baseUnit - d.baseUnit / 8),
                                          0, 0, KeepText(FontToken(5, dayHeight) + "%Dy#")}});
    static std::deque<std::array<const void*, 12>> tables;
    if (d.turnedPages) {
        const mini_calendar* minis = MonthMinis(d);
        tables.push_back({pages[0], minis, pages[1], minis, cont, nullptr, cont, nullptr, cell, nullptr, nullptr,
                          nullptr});
    } else {
        // The left page's calendars (the renderer draws nine from the first two).
        tables.push_back({pages[0], SpreadMinis(d), pages[1], nullptr, cont, nullptr, cont, nullptr, cell, nullptr,
                          nullptr, nullptr});
    }
    return tables.back().data();
}

// Authored: the day pages' headers on the model of layout 25's. The band
// above a page's first row holds the day number, the day's name over the
// month and year beside it, the week and day count and the holiday at the
// other edge; the right page mirrors them; continuation pages carry the date
// on one line. Where a page's two columns start at different heights the
// band lies over the first column only.
const void* const* DayHeaders(const layout_descriptor& d) {
    static std::deque<std::array<const void*, 12>> tables;
    tables.emplace_back();
    std::array<const void*, 12>& t = tables.back();
    t.fill(nullptr);
    for (int h = 0; h < 4; ++h) {
        int row = h < 2 ? h : 2;
        int top = d.tops[row][0], band = top - d.form->topMargin;
        int W = d.columns == 2 && d.tops[row][0] != d.tops[row][1] ? d.columnWidth : d.columns * d.columnWidth;
        if (band < 120) continue;
        bool mirror = h % 2 == 1;
        int16_t y = static_cast<int16_t>(top - band / 8);
        int big = std::min(band * 7 / 10, 260), line = std::min(band * 3 / 10, 110), small = std::min(band / 5, 75);
        int16_t y2 = static_cast<int16_t>(y - line - line / 4);
        int16_t edge = static_cast<int16_t>(mirror ? W : 0), other = static_cast<int16_t>(mirror ? 0 : W);
        int16_t near = static_cast<int16_t>(mirror ? W - big - 60 : big + 60);
        int16_t a = mirror ? 1 : 0, b = mirror ? 0 : 1;
        if (h >= 2) {
            t[2 * h] = KeepItems({{edge, edge, y, a, 0, KeepText(FontToken(5, line) + "%Dy*,  %Mn*  %Dy#,  %Yr#")}});
            continue;
        }
        t[2 * h] = KeepItems({
            {edge, edge, y, a, 0, KeepText(FontToken(5, big) + "%Dy#")},
            {near, near, y2, a, 0, KeepText(FontToken(5, line) + "%Dy*")},
            {near, near, y, a, 0, KeepText(FontToken(5, line) + "%Mn*,  %Yr#")},
            {other, other, y, b, 0, KeepText(FontToken(4, small) + "Wk  %Wk#,  Day  %DyYr#,  %DyLf#  Left")},
            {static_cast<int16_t>(mirror ? 0 : W / 2), static_cast<int16_t>(mirror ? W / 2 : W), y2, b, 0,
             KeepText(FontToken(4, small) + "%(%Hldy0?%)")},
        });
    }
    return t.data();
}

// Authored: the week pages' headers. The band above a page's days holds the
// month and year at the binding edge and the week number at the other; a
// day's own band its name and its date (entries 8 and 10, one list for both
// sides).
const void* const* WeekHeaders(const layout_descriptor& d) {
    static std::deque<std::array<const void*, 12>> tables;
    tables.emplace_back();
    std::array<const void*, 12>& t = tables.back();
    t.fill(nullptr);
    const int16_t W = static_cast<int16_t>(d.columns * d.columnWidth);
    for (int h = 0; h < 4; ++h) {
        int row = h < 2 ? h : 2;
        int top = d.tops[row][0], band = top - d.form->topMargin;
        if (band < 100) continue;
        bool mirror = h % 2 == 1;
        int16_t y = static_cast<int16_t>(top - band / 6);
        int line = std::min(band / 2, 110);
        int16_t edge = static_cast<int16_t>(mirror ? W : 0), other = static_cast<int16_t>(mirror ? 0 : W);
        int16_t a = mirror ? 1 : 0, b = mirror ? 0 : 1;
        t[2 * h] = KeepItems({{edge, edge, y, a, 0, KeepText(FontToken(5, line) + "%MN*  %Yr#")},
                              {other, other, y, b, 0, KeepText(FontToken(4, line * 3 / 4) + "%(%Wk?%Sufx  Week%)")}});
    }
    int base = d.baseHeight, text = std::max(40, base * 3 / 5);
    int16_t y = static_cast<int16_t>(base - base / 5), in = static_cast<int16_t>(2 * d.lineOffset);
    const header_item* day = KeepItems({{in, in, y, 0, 0, KeepText(FontToken(4, text) + "%DY*")},
                                        {static_cast<int16_t>(W - in), static_cast<int16_t>(W - in), y, 1, 0,
                                         KeepText(FontToken(5, text) + "%Mn*  %Dy#")}});
    t[8] = t[10] = day;
    return t.data();
}

// A month layout on the form: the grid's cell (kind 6) and the extras, the
// appointment list (kind 7) first. Two pages: a heading column and three
// days on the left page, four days on the right. One page: the grid runs
// along the turned panel, each cell three lines high (authored).
layout_descriptor MonthLayout(int id) {
    bool onePage = id >= 280;
    layout_descriptor d = FromForm(id, onePage ? 1 : 2, 1, 1, kFonts25, 6);
    const paper_form* f = d.form;
    int cellWidth = 0, cellHeight = 0, cellTop = 0;
    if (onePage) {
        // Turned, the page's x runs up the panel from its bottom edge and its
        // y across it from its left edge: the grid lies between the bottom
        // and top margins across, and below a title band inside the left
        // margin down to the right margin. Authored: the band of 250; the
        // unit the room's nineteenth (a day-name row and six cells of three
        // lines) but no taller than 130, the cells as many whole lines as
        // the room then holds.
        int top = f->leftMargin + 250;
        d.tops[0][0] = d.tops[0][1] = d.tops[1][0] = d.tops[1][1] = static_cast<int16_t>(top);
        int room = f->panelWidth - f->rightMargin - top;
        int unit = std::min(room / 19, 130);
        d.baseUnit = d.baseHeight = static_cast<int16_t>(unit);
        cellWidth = (f->panelHeight - f->topMargin - f->bottomMargin) / 7 / 10 * 10;
        cellHeight = (room - unit) / 6 / unit * unit;
        cellTop = top + unit;
        d.turnedPages = 1;
        d.altOffsets[0] = d.altOffsets[1] = f->bottomMargin;
    } else {
        cellWidth = d.columnWidth / 4;
        int room = f->panelHeight - f->bottomMargin - d.tops[1][0] - d.baseUnit;
        cellHeight = room / 6 / d.baseUnit * d.baseUnit;
        cellTop = d.tops[1][0] + d.baseUnit;
    }
    // One-page cells fill from their top: their text starts behind the day
    // number's indent of 100 (authored).
    int16_t textFrom = static_cast<int16_t>(onePage ? 100 : 0);
    section_element cell{2, 1, static_cast<int16_t>(cellHeight), 0, 0, static_cast<int16_t>(cellTop), 0, 1,
                         {0, 0, textFrom, static_cast<int16_t>(cellWidth), 0, 0, 0, 0}, 6};
    d.mainCount = 1;
    d.mains = Keep({cell});
    int n = 0;
    d.extras = Extras(d, {{2, 7, 2}, kDayList[1], kDayList[2], kDayList[3], kDayList[4]}, &n);
    d.extraCount = static_cast<int16_t>(n);
    d.topBand = static_cast<int16_t>(2 * d.baseUnit); // authored
    d.dayCellWidth = static_cast<int16_t>(cellWidth);
    d.headers = MonthHeaders(d, onePage ? 7 * cellWidth : 4 * cellWidth);
    return d;
}

const std::vector<layout_descriptor>& Table() {
    static const std::vector<layout_descriptor> table = [] {
        std::vector<layout_descriptor> t;
        layout_descriptor l25 = Make(25, 2, 1, 2028, 104, 2, {530, 530, 530, 530, 500, 500}, 112, 240, kFonts25, 8);
        l25.mainCount = 5;
        l25.mains = kMains25;
        l25.extraCount = 1;
        l25.extras = kExtras25;
        l25.headers = kHeaders25;
        t.push_back(l25);
        // The other sampled layouts: their published numbers; pages and
        // columns follow their families; sections come with the layout data.
        t.push_back(FillDay(Make(24, 2, 1, 2424, 133, 2, {790, 790, 790, 790, 700, 700}, 196, 260, kFontsSample, 7)));
        t.push_back(FillDay(Make(21, 2, 2, 2250, 164, 2, {1484, 500, 828, 828, 610, 610}, 411, 589, kFontsSample, 7)));
        t.push_back(FillDay(Make(20, 2, 2, 3676, 222, 2, {1288, 400, 844, 844, 650, 650}, 415, 733, kFontsSample, 7)));
        t.push_back(FillDay(Make(45, 1, 1, 2028, 130, 2, {530, 530, 530, 530, 500, 500}, 112, 240, kFontsSample, 7)));
        layout_descriptor l65 = Make(65, 2, 1, 2028, 104, 1, {500, 500, 500, 500, 500, 500}, 112, 240, kFontsSample, 7);
        static WeekTables tables65;
        const WeekTables* week65 = MakeWeek(&tables65, kWeek65, 2028, false);
        l65.days = 7;
        l65.sundayGroups = week65->groups[0];
        l65.mondayGroups = week65->groups[1];
        l65.extraCount = 4;
        l65.extras = kExtras65;
        l65.topBand = 208;
        l65.dayTitleFont = 2; // authored
        t.push_back(l65);
        layout_descriptor l60 = Make(60, 2, 2, 3676, 150, 1, {600, 600, 700, 700, 500, 500}, 415, 733, kFontsSample, 7);
        static WeekTables tables60;
        const WeekTables* week60 = MakeWeek(&tables60, kWeek60, 3676, true);
        l60.days = 7;
        l60.sundayGroups = week60->groups[0];
        l60.mondayGroups = week60->groups[1];
        l60.extraCount = 3;
        l60.extras = kExtras60;
        l60.topBand = 300;
        l60.dayTitleFont = 2; // authored
        t.push_back(l60);
        layout_descriptor l85 = Make(85, 2, 1, 2028, 85, 1, {500, 500, 500, 500, 500, 500}, 112, 240, kFontsSample, 6);
        l85.mainCount = 1;
        l85.mains = kMain85;
        l85.extraCount = 5;
        l85.extras = kExtras85;
        l85.topBand = 170;
        l85.dayCellWidth = 507;
        l85.headers = MonthHeaders(l85, 4 * 507);
        t.push_back(l85);
        layout_descriptor l285 = Make(285, 1, 1, 2028, 96, 1, {312, 312, 440, 440, 500, 500}, 112, 240, kFontsSample, 6);
        l285.mainCount = 1;
        l285.mains = kMain285;
        l285.extraCount = 5;
        l285.extras = kExtras85;
        l285.topBand = 192;
        l285.turnedPages = 1;
        l285.dayCellWidth = 640;
        l285.altOffsets[0] = l285.altOffsets[1] = 298; // authored: the turned page's left margin
        l285.headers = MonthHeaders(l285, 7 * 640);
        t.push_back(l285);
        static section_element freeForm[10];
        for (int code = 0; code < 10; ++code) {
            const paper_form* f = FormByCode(code);
            if (!f) continue;
            freeForm[code] = FreeFormSection(*f);
            layout_descriptor d = Make(260 + code, 1, 1, freeForm[code].spans[1], 0, 0, {0, 0, 0, 0, 0, 0},
                                       f->rightMargin, f->leftMargin, nullptr, 0);
            d.overdue = nullptr;
            d.mainCount = 1;
            d.mains = &freeForm[code];
            t.push_back(d);
        }
        // The day families on the forms the samples leave.
        auto have = [&t](int id) {
            for (const layout_descriptor& d : t)
                if (d.id == id) return true;
            return false;
        };
        for (int base : {20, 40, 60, 80, 280})
            for (int code = 0; code < 10; ++code)
                if (!have(base + code))
                    t.push_back(base >= 80 ? MonthLayout(base + code)
                                           : base == 60 ? WeekLayout(base + code) : DayLayout(base + code));
        for (int base : {140, 160})
            for (int code = 0; code < 10; ++code) t.push_back(AddressLayout(base + code));
        t.push_back(SheetLayout(190, 9, 9));
        t.push_back(SheetLayout(230, 10, 1));
        t.push_back(SheetLayout(250, 10, 2));
        for (layout_descriptor& d : t) {
            if (d.headers) continue;
            if (d.id < 60) d.headers = DayHeaders(d);
            else if (d.id < 80) d.headers = WeekHeaders(d);
        }
        return t;
    }();
    return table;
}

} // namespace

paper_form* const CVSHAREDDATA[2] = {&g_code10[0], &g_code10[1]};

int16_t section_element::Left() const {
    int16_t v = 0;
    bool any = false;
    for (int s = 0; s < 4; ++s)
        if (spans[2 * s] != spans[2 * s + 1] && (!any || spans[2 * s] < v)) {
            v = spans[2 * s];
            any = true;
        }
    return v;
}

int16_t section_element::Right() const {
    int16_t v = 0;
    bool any = false;
    for (int s = 0; s < 4; ++s)
        if (spans[2 * s] != spans[2 * s + 1] && (!any || spans[2 * s + 1] > v)) {
            v = spans[2 * s + 1];
            any = true;
        }
    return v;
}

const paper_form* FormTable(int* count) {
    if (count) *count = kFormCount;
    return kForms;
}

const paper_form* FormByCode(int code) {
    for (const paper_form& f : kForms)
        if (f.code == code) return &f;
    if (code == 6) return &kForm6;
    if (code == 10) return CVSHAREDDATA[1];
    return nullptr;
}

uint32_t PAPERSIZEFROMFORM(int16_t code) {
    for (int i = 0; i < kFormCount; ++i)
        if (kForms[i].code == code)
            return static_cast<uint32_t>(static_cast<uint16_t>(kForms[i].paperCode)) | (static_cast<uint32_t>(i) << 16);
    return 10u << 16;
}

const layout_descriptor* LayoutById(int id) {
    for (const layout_descriptor& d : Table())
        if (d.id == id) return &d;
    return nullptr;
}

void FreeLayout(const layout_descriptor* layout) {
    if (!layout || !layout->rebuilt) return;
    delete[] layout->mains;
    delete layout;
}

const section_element* SectionByIndex(const layout_descriptor* l, int index) {
    if (!l) return nullptr;
    if (l->overdue && l->overdue->index == index) return l->overdue;
    for (int i = 0; i < l->mainCount; ++i)
        if (l->mains[i].index == index) return &l->mains[i];
    for (int i = 0; i < l->extraCount; ++i)
        if (l->extras[i].index == index) return &l->extras[i];
    for (const day_group* g : {l->sundayGroups, l->mondayGroups}) {
        if (!g) continue;
        for (int d = 0; d < l->days; ++d)
            for (int i = 0; i < g[d].count; ++i)
                if (g[d].sections[i].index == index) return &g[d].sections[i];
    }
    return nullptr;
}

bool IsColumnTop(const layout_descriptor* l, int y) {
    if (!l) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < std::min<int>(l->columns, 4); ++c)
            if (l->tops[r][c] == y) return true;
    return false;
}

layout_descriptor* RebuildLayout(const layout_descriptor* base, const int16_t* ids, int unit, int firstMinute,
                                 int lastMinute) {
    if (!base || !ids || !base->form) return nullptr;
    // The list lies in the 15 words before the options' next field: read no further.
    constexpr int kMaxIds = 15;
    int n = 0;
    while (n < kMaxIds && ids[n] != 0) ++n;
    auto* d = new (std::nothrow) layout_descriptor(*base);
    if (!d) return nullptr;
    auto* mains = new (std::nothrow) section_element[kMaxIds];
    if (!mains) {
        delete d;
        return nullptr;
    }
    d->rebuilt = true;
    d->extraCount = 0;
    d->extras = nullptr;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        const section_element* found = nullptr;
        for (int i = 0; i < base->mainCount && !found; ++i)
            if (base->mains[i].id == ids[k]) found = &base->mains[i];
        for (int i = 0; i < base->extraCount && !found; ++i)
            if (base->extras[i].id == ids[k]) found = &base->extras[i];
        if (found) mains[count++] = *found;
    }
    const paper_form& f = *base->form;
    auto usable = [&](int page, int column) {
        return f.panelHeight - f.bottomMargin - base->tops[page ? 1 : 0][column];
    };
    // Places section j as part `part` of `parts` equal parts of its page and column.
    auto place = [&](section_element& s, int page, int column, int part, int parts) {
        s.page = static_cast<int16_t>(page);
        s.column = static_cast<int16_t>(column);
        int h = usable(page, column) / parts;
        s.height = static_cast<int16_t>(h);
        s.top = static_cast<int16_t>(h * part);
    };
    // The one-page two-column rule, by "slot" (column, or page for two pages
    // of one column): which slot and part section j takes.
    auto twoSlots = [&](int j, int nn, int* slot, int* part, int* parts) {
        if (nn <= 2) { *slot = j; *part = 0; *parts = 1; }
        else if (nn == 3) {
            if (j == 0) { *slot = 0; *part = 0; *parts = 1; }
            else { *slot = 1; *part = j - 1; *parts = 2; }
        } else if (nn == 4) { *slot = j / 2; *part = j % 2; *parts = 2; }
        else {
            if (j < 2) { *slot = 0; *part = j; *parts = 2; }
            else { *slot = 1; *part = j - 2; *parts = 3; }
        }
    };
    for (int j = 0; j < count; ++j) {
        section_element& s = mains[j];
        s.index = static_cast<int16_t>(j + 1);
        s.reserve = 0;
        if (s.spanned == 2) {
            for (int k = 0; k < 8; ++k)
                if (s.spans[k] > d->columnWidth) s.spans[k] = static_cast<int16_t>(s.spans[k] - d->columnWidth);
            s.spanned = 1;
        }
        bool placed = true;
        int nn = std::max(1, n);
        if (d->pagesPerSpread == 1 && d->columns == 1) {
            place(s, 0, 0, j, nn);
        } else if (j >= 5) {
            placed = false; // beyond the rules: keeps its copied height and top
        } else if (d->pagesPerSpread == 1 && d->columns == 2) {
            int slot, part, parts;
            twoSlots(j, std::min(nn, 5), &slot, &part, &parts);
            place(s, 0, slot, part, parts);
        } else if (d->pagesPerSpread == 2 && d->columns == 2) {
            if (nn < 5 || j <= 2) place(s, j / 2, j % 2, 0, 1);
            else place(s, 1, 1, j - 3, 2);
        } else {
            int slot, part, parts;
            twoSlots(j, std::min(nn, 5), &slot, &part, &parts);
            place(s, slot, 0, part, parts);
        }
        if (placed) s.top = static_cast<int16_t>(s.top + base->tops[s.page ? 1 : 0][s.column]);
    }
    // The appointment grid grows to hold every hour of the printed day; the
    // other sections of its page and column give what they can above the
    // base height.
    for (int g = 0; g < count; ++g) {
        section_element& grid = mains[g];
        if (grid.id != 2 || grid.spans[0] == grid.spans[1]) continue;
        int firstHour = (firstMinute + 59) / 60, lastHour = lastMinute / 60;
        long needed = d->baseHeight + static_cast<long>(unit) * d->linesPerHour * (lastHour - firstHour + 1);
        if (grid.height >= needed) break;
        int k = 0;
        for (int j = 0; j < count; ++j)
            if (j != g && mains[j].page == grid.page && mains[j].column == grid.column) ++k;
        if (k == 0) break;
        long share = (needed - grid.height + k - 1) / k;
        int change[kMaxIds] = {};
        long gained = 0;
        for (int j = 0; j < count; ++j) {
            if (j == g || mains[j].page != grid.page || mains[j].column != grid.column) continue;
            long give = std::min<long>(share, std::max(0, mains[j].height - d->baseHeight));
            change[j] = static_cast<int>(-give);
            gained += give;
        }
        change[g] = static_cast<int>(gained);
        int16_t oldTop[kMaxIds];
        for (int j = 0; j < count; ++j) oldTop[j] = mains[j].top;
        for (int j = 0; j < count; ++j) {
            if (mains[j].page != grid.page || mains[j].column != grid.column) continue;
            long move = 0;
            for (int i = 0; i < count; ++i)
                if (i != j && mains[i].page == grid.page && mains[i].column == grid.column && oldTop[i] < oldTop[j])
                    move += change[i];
            mains[j].top = static_cast<int16_t>(oldTop[j] + move);
            mains[j].height = static_cast<int16_t>(mains[j].height + change[j]);
        }
        break;
    }
    d->mainCount = static_cast<int16_t>(count);
    d->mains = mains;
    return d;
}

} // namespace cvreport
