// The week report: a week on a spread of two pages, each day a box of its
// sections, the extra sections on continuation pages. The filled days are
// put on the pages in the first of three passes that succeeds: every day in
// its box, the days restacked over the two pages, or the days flowed over
// as many pages as they need.
#include "report/format.h"
#include "report/header.h"
#include "report/placement.h"

#include <algorithm>

namespace cvreport {

namespace {

using namespace place;

struct Day {
    std::vector<size_t> blocks; // positions in the step's block list
};

// What one FORMATWEEKLY call placed: its blocks in block-store order (the
// tail of the store from `first` on) and its days.
struct Week {
    view_pass* pass = nullptr;
    const layout_descriptor* l = nullptr;
    int32_t first = 0;
    std::vector<Blk> blocks;
    std::vector<Day> days;
    int T = 0, H0 = 0, u = 1, W = 0, C = 1;
    int bottom = 0; // the page area bottom
};

un_date_time AddDays(un_date_time d, long n) {
    if (n > 0) CVDate::DateFwrd(&d, n, 'D');
    else if (n < 0) CVDate::DateBack(&d, -n, 'D');
    return d;
}

bool ColumnTop(const Week& w, int y) { return IsColumnTop(w.l, y); }

// The top-band correction of a block placed at top: its items were laid out
// below its own section's top.
int Correction(const Week& w, const Blk& b, int top, bool continued) {
    int own = continued ? 0 : (ColumnTop(w, b.sec->top) ? w.T : 0);
    return (ColumnTop(w, top) ? w.T : 0) - own;
}

// Shifts the items of a block (found by serial, section and key) by delta.
void ShiftItems(view_pass* pass, const block_record& b, int delta) {
    if (delta == 0) return;
    uint8_t bytes[data_entry::kSize];
    for (int32_t i = 0; i < pass->items.Count(); ++i) {
        data_entry e = data_entry::Unpack(pass->items.Get(i));
        if (e.serial != b.serial || e.section != b.section || e.blockKey != b.blockKey) continue;
        e.top += delta;
        e.bottom += delta;
        e.Pack(bytes);
        pass->items.Put(i, bytes);
    }
}

block_record Filler(const Week& w, int page, int column, int top, int bottom) {
    block_record f;
    f.page = static_cast<uint16_t>(page);
    f.section = 0;
    f.blockKey = static_cast<uint16_t>(7000 + (w.l->id % 20));
    f.left = column * w.W;
    f.right = f.left + w.W;
    f.top = top;
    f.bottom = bottom;
    f.date = w.pass->startDate;
    f.serial = static_cast<uint16_t>(w.pass->blockSerial);
    return f;
}

// Notes fillers in the columns right of the last extra block, on its page.
void FillAfter(Week& w, const Blk& last, int top, int bottom, std::vector<block_record>* out) {
    int column = w.W > 0 ? last.rec.left / w.W : 0;
    for (int c = column + std::max<int>(1, last.sec->spanned); c < w.C; ++c)
        out->push_back(Filler(w, last.rec.page, c, top < 0 ? ContTop(w.l, c) : top, bottom));
}

// Pages of a spread with `count` - 1 continuation pages between its first
// and its right page; the page number moves past them.
void SpreadPages(view_pass* pass, int count) {
    int n = pass->pageNumber;
    PutPage(pass, n, 0);
    for (int k = 1; k < count; ++k) PutPage(pass, n + k, 3);
    PutPage(pass, n + count, 1);
    pass->pageNumber = static_cast<int16_t>(n + count + 1);
}

// The extras of passes (a) and (b) on continuation pages; the offset of
// the right page (made odd with two-page start).
int ExtrasBetween(Week& w) {
    std::vector<Blk> extras;
    for (const Blk& b : w.blocks)
        if (b.rec.section >= 100) extras.push_back(b);
    int used = PlaceExtras(w.pass, extras, w.pass->pageNumber + 1);
    if (!extras.empty()) {
        std::vector<block_record> fillers;
        FillAfter(w, extras.back(), -1, w.bottom, &fillers);
        for (const block_record& f : fillers) AddBlock(w.pass, f);
    }
    int count = 1 + used;
    if (w.pass->twoPageStart && count % 2 == 0) ++count;
    return count;
}

// (a) Every day fits its box.
bool EveryDayInItsBox(Week& w) {
    for (const Day& d : w.days)
        for (size_t k : d.blocks)
            if (w.blocks[k].height() > w.blocks[k].sec->height) return false;
    int count = ExtrasBetween(w);
    int n = w.pass->pageNumber;
    for (const Day& d : w.days)
        for (size_t k : d.blocks) {
            Blk& b = w.blocks[k];
            Place(b, n + (b.sec->page ? count : 0), b.sec->column, b.sec->top, b.sec->top + b.sec->height, w.l);
            PutBlock(w.pass, b);
        }
    SpreadPages(w.pass, count);
    return true;
}

// One day of a restacked page: its blocks (continuations flagged) and the
// height it takes without the top band.
struct Stacked {
    std::vector<Blk> blocks;
    std::vector<bool> continued;
    int need = 0;
};

// Hands a page's spare height to its days one line unit at a time, the rest
// to the last day.
std::vector<int> Shares(int spare, size_t days, int u) {
    std::vector<int> out(days, 0);
    if (days == 0 || spare <= 0) return out;
    int units = spare / u;
    for (size_t k = 0; k < days; ++k)
        out[k] = (units / static_cast<int>(days) + (static_cast<int>(k) < units % static_cast<int>(days) ? 1 : 0)) * u;
    out.back() += spare % u;
    return out;
}

// Places the days of one page from its column top.
void StackPage(Week& w, std::vector<Stacked>& page, int number, int top) {
    int used = 0;
    for (size_t k = 0; k < page.size(); ++k) used += page[k].need + (k == 0 ? w.T : 0);
    std::vector<int> share = Shares(w.bottom - top - used, page.size(), w.u);
    int y = top;
    for (size_t k = 0; k < page.size(); ++k) {
        int h = page[k].need + (k == 0 ? w.T : 0) + share[k];
        for (size_t m = 0; m < page[k].blocks.size(); ++m) {
            Blk& b = page[k].blocks[m];
            ShiftItems(w.pass, b.rec, Correction(w, b, y, page[k].continued[m]));
            Place(b, number, b.sec->column, y, y + h, w.l);
            if (b.store >= 0) PutBlock(w.pass, b);
            else AddBlock(w.pass, b.rec);
        }
        y += h;
    }
}

// (b) The days restacked over the left and the right page, the first day
// that does not fit on the left page split across the two.
bool Restacked(Week& w) {
    const layout_descriptor* l = w.l;
    const int r0 = l->tops[0][0], r1 = l->tops[1][0];
    std::vector<int> need(w.days.size(), 0);
    for (size_t j = 0; j < w.days.size(); ++j)
        for (size_t k : w.days[j].blocks) {
            const Blk& b = w.blocks[k];
            need[j] = std::max(need[j], b.height() - (ColumnTop(w, b.sec->top) ? w.T : 0));
        }
    // The left page's days stay there while they fit; the first that does
    // not and every day after it go to the right page.
    auto onLeft = [&](size_t j) {
        for (size_t k : w.days[j].blocks)
            if (w.blocks[k].sec->page == 0) return true;
        return false;
    };
    size_t left = 0;
    int y = r0;
    while (left < w.days.size() && onLeft(left) && y + need[left] + (left == 0 ? w.T : 0) <= w.bottom) {
        y += need[left] + (left == 0 ? w.T : 0);
        ++left;
    }
    long right = w.T;
    for (size_t j = left; j < w.days.size(); ++j) right += need[j];
    bool split = r1 + right > w.bottom;
    if (split && left == w.days.size()) return false; // not even the band fits the right page
    int cut = 0;   // the split day's height on the left page, from its top
    int restH = 0; // the height its continuation needs on the right page
    if (split) {
        int band = left == 0 ? w.T : 0;
        int room = w.bottom - y;
        if (room < band + w.H0 + 2 * w.u) return false;
        cut = band + w.H0 + (room - band - w.H0) / w.u * w.u;
        for (size_t k : w.days[left].blocks) {
            const Blk& b = w.blocks[k];
            block_record fresh = Continuation(b.rec);
            int h = SplitItems(w.pass, b.rec, &fresh, cut - Correction(w, b, y, false), w.u, false);
            restH = std::max(restH, std::max(h, static_cast<int>(w.H0)) - w.H0);
        }
        long rightNeed = w.T + w.H0 + restH;
        for (size_t j = left + 1; j < w.days.size(); ++j) rightNeed += need[j];
        if (r1 + rightNeed > w.bottom) return false;
    }
    int count = ExtrasBetween(w);
    int n = w.pass->pageNumber;
    std::vector<Stacked> leftPage, rightPage;
    auto dayOf = [&](size_t j) {
        Stacked s;
        for (size_t k : w.days[j].blocks) {
            s.blocks.push_back(w.blocks[k]);
            s.continued.push_back(false);
        }
        s.need = need[j];
        return s;
    };
    for (size_t j = 0; j < left; ++j) leftPage.push_back(dayOf(j));
    size_t next = left;
    if (split) {
        Stacked head = dayOf(left), rest;
        head.need = cut - (left == 0 ? w.T : 0);
        for (Blk& b : head.blocks) {
            Blk c;
            c.rec = Continuation(b.rec);
            c.sec = b.sec;
            SplitItems(w.pass, b.rec, &c.rec, cut - Correction(w, b, y, false), w.u, true);
            rest.blocks.push_back(c);
            rest.continued.push_back(true);
        }
        rest.need = w.H0 + restH;
        leftPage.push_back(head);
        rightPage.push_back(rest);
        ++next;
    }
    for (size_t j = next; j < w.days.size(); ++j) rightPage.push_back(dayOf(j));
    StackPage(w, leftPage, n, r0);
    StackPage(w, rightPage, n + count, r1);
    SpreadPages(w.pass, count);
    return true;
}

// (c) The days flowed over as many pages as they need, the extras below
// them, the last page of the walk the right page.
void Flowed(Week& w) {
    view_pass* pass = w.pass;
    const layout_descriptor* l = w.l;
    const int r1 = l->tops[1][0], r2 = l->tops[2][0], r0 = l->tops[0][0];
    const int P = pass->pageNumber, u = w.u, T = w.T, H0 = w.H0;
    auto usable = [&](int t) {
        int room = w.bottom - t - T;
        return t + T + (room >= 0 ? room / u : -((-room + u - 1) / u)) * u;
    };
    int i = 0, y = r0, bottom = usable(r0);
    std::vector<Blk> out; // the step's blocks in their new store order
    for (const Day& d : w.days) {
        std::vector<Blk> day;
        for (size_t k : d.blocks) day.push_back(w.blocks[k]);
        if (day.empty()) continue;
        int need = 0, needR = 0;
        for (const Blk& b : day) {
            int v = std::max<int>(b.sec->height, b.height()) + Correction(w, b, y, false);
            need = std::max(need, v);
            needR = std::max(needR, v + b.sec->reserve);
        }
        int h = bottom >= y + needR ? needR : bottom >= y + need ? bottom - y : need;
        if (bottom >= y + h && bottom < y + h + H0 + 2 * u) h = bottom - y;
        if (bottom >= y + h) {
            for (Blk& b : day) {
                ShiftItems(pass, b.rec, Correction(w, b, y, false));
                Place(b, P + i, b.sec->column, y, y + h, l);
                out.push_back(b);
            }
            y += h;
            if (y == bottom) {
                ++i;
                y = r2;
                bottom = usable(r2);
            }
            continue;
        }
        // The day does not fit: its first block (and the to-do list beside
        // it) continue on the next pages.
        int over = y + h - bottom;
        for (Blk& b : day) {
            ShiftItems(pass, b.rec, Correction(w, b, y, false));
            Place(b, P + i, b.sec->column, y, bottom, l);
            out.push_back(b);
        }
        std::vector<Blk> cur(day.begin(), day.begin() + std::min<size_t>(day.size(), w.C >= 2 ? 2 : 1));
        const int cb = usable(r2);
        // A continuation page that holds no more than its band and base
        // height would never take the rest: then the rest goes in one block.
        const bool progress = cb - r2 > H0 + T;
        while (over > 0) {
            std::vector<Blk> fresh;
            for (const Blk& e : cur) {
                Blk c;
                c.rec = Continuation(e.rec);
                c.sec = e.sec;
                int collected = SplitItems(pass, e.rec, &c.rec, e.rec.bottom - e.rec.top, u);
                ShiftItems(pass, c.rec, T);
                over = std::max(over, collected - H0);
                fresh.push_back(c);
            }
            int height = H0 + over + T;
            if (progress && r2 + height > cb) height = cb - r2;
            ++i;
            for (size_t k = 0; k < fresh.size(); ++k) {
                fresh[k].rec.page = static_cast<uint16_t>(P + i);
                fresh[k].rec.top = r2;
                fresh[k].rec.bottom = r2 + height;
                fresh[k].rec.left = cur[k].rec.left;
                fresh[k].rec.right = cur[k].rec.right;
                out.push_back(fresh[k]);
            }
            over = over + H0 + T - height;
            cur = fresh;
        }
        y = r2;
        for (const Blk& c : cur) y = std::max<int>(y, c.rec.bottom);
        bottom = cb;
        if (y == bottom) { // a day ending at the page's bottom: the next one starts a page
            ++i;
            y = r2;
        }
    }
    // The extras below the days, column by column.
    std::vector<Blk> extras;
    for (const Blk& b : w.blocks)
        if (b.rec.section >= 100) extras.push_back(b);
    int y0 = y, c = 0, lastY0 = y0;
    const bool roomy = bottom - r2 >= H0 + 2 * u; // a fresh page takes at least two lines
    auto advance = [&](int span) {
        c += span;
        if (c >= w.C) {
            c = 0;
            y0 = r2;
            ++i;
        }
        y = y0;
    };
    for (size_t k = 0; k < extras.size(); ++k) {
        Blk& b = extras[k];
        int span = std::max<int>(1, b.sec->spanned);
        lastY0 = y0;
        Place(b, P + i, c, y, y + b.height(), l);
        int lowest = b.rec.bottom + b.sec->reserve;
        if (bottom < lowest) {
            int over = b.rec.bottom - bottom;
            b.rec.bottom = bottom;
            if (over > 0 && roomy) {
                Blk n;
                n.rec = Continuation(b.rec);
                n.sec = b.sec;
                SplitItems(pass, b.rec, &n.rec, bottom - b.rec.top, u);
                extras.insert(extras.begin() + static_cast<long>(k) + 1, n);
            }
            out.push_back(extras[k]);
            advance(span);
        } else if (bottom < lowest + H0 + 2 * u) {
            b.rec.bottom = bottom;
            out.push_back(b);
            advance(span);
        } else {
            b.rec.bottom = lowest;
            y = lowest;
            out.push_back(b);
        }
    }
    std::vector<block_record> fillers;
    if (!extras.empty()) {
        out.back().rec.bottom = bottom;
        FillAfter(w, out.back(), lastY0, bottom, &fillers);
    }
    if (pass->twoPageStart && i % 2 == 0) ++i;
    const int right = P + std::max(i, 1);
    if (r1 != r2)
        for (Blk& b : out)
            if (b.rec.page == right) {
                b.rec.top += r1 - r2;
                if (b.rec.bottom != bottom) b.rec.bottom += r1 - r2;
            }
    // The step's blocks back into the store in their new order.
    for (size_t k = 0; k < out.size(); ++k) {
        if (static_cast<int32_t>(k) < static_cast<int32_t>(w.blocks.size())) {
            out[k].store = w.first + static_cast<int32_t>(k);
            PutBlock(pass, out[k]);
        } else {
            AddBlock(pass, out[k].rec);
        }
    }
    for (const block_record& f : fillers) AddBlock(pass, f);
    PutPage(pass, P, 0);
    for (int k = 1; k < i; ++k) PutPage(pass, P + k, 3);
    PutPage(pass, right, 1);
    pass->pageNumber = static_cast<int16_t>(right + 1);
}

} // namespace

un_date_time WeekStart(un_date_time date, bool mondayStart) {
    un_date_time sunday = GETSTARTOFWEEK(date);
    if (!mondayStart) return AddDays(sunday, -1);
    // The week that holds the date runs from the Monday on or before it: a
    // Sunday belongs to the week that ends with it.
    if (sunday.DatePart() == date.DatePart()) return AddDays(sunday, -7);
    return sunday;
}

int FORMATWEEKLY(format_context* c, un_date_time start, un_date_time end) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    view_pass* pass = c->pass;
    const layout_descriptor* l = pass->layout;
    bool monday = pass->settings && pass->settings->mondayStart;
    pass->startDate = start;
    pass->endDate = end.value ? end : start;
    ++pass->blockSerial;
    Week w;
    w.pass = pass;
    w.l = l;
    w.first = pass->blocks.Count();
    w.T = l->topBand;
    w.H0 = l->baseHeight;
    w.u = std::max<int>(1, pass->unit);
    w.W = l->columnWidth;
    w.C = std::max<int>(1, l->columns);
    w.bottom = PageAreaBottom(l);
    un_date_time weekStart = WeekStart(start, monday);
    const day_group* groups = monday ? l->mondayGroups : l->sundayGroups;
    c->panel = 0;
    c->fitCheck = 0;
    std::vector<std::pair<int32_t, int32_t>> dayRanges;
    for (int j = 0; groups && j < l->days; ++j) {
        const day_group& g = groups[j];
        c->date = AddDays(weekStart, g.dayOffset);
        c->endDate = pass->endDate;
        int32_t from = pass->blocks.Count();
        for (int k = 0; k < g.count; ++k) SectionProcedure(c, &g.sections[k], true);
        int32_t to = pass->blocks.Count();
        // Every section of the day gets the day's height.
        int32_t height = 0;
        for (int32_t i = from; i < to; ++i) height = std::max(height, BlockAt(pass, i).bottom);
        for (int32_t i = from; i < to; ++i) {
            Blk b{i, BlockAt(pass, i), nullptr};
            b.rec.bottom = height;
            PutBlock(pass, b);
        }
        dayRanges.push_back({from, to});
        if (Callbacks().progress) Callbacks().progress(c, 0);
        if (PRDIDUSERCANCEL()) return 0;
    }
    c->date = pass->startDate;
    c->endDate = pass->endDate;
    if (Callbacks().progress) Callbacks().progress(c, 1);
    SectionLoop(c, l->extras, l->extraCount, false);
    for (int32_t i = w.first; i < pass->blocks.Count(); ++i) {
        Blk b{i, BlockAt(pass, i), nullptr};
        b.sec = SectionByIndex(l, b.rec.section);
        if (!b.sec) return 1; // a block of no section of the layout: nothing to place it by
        w.blocks.push_back(b);
    }
    for (auto [from, to] : dayRanges) {
        Day d;
        for (int32_t i = from; i < to; ++i) d.blocks.push_back(static_cast<size_t>(i - w.first));
        w.days.push_back(d);
    }
    if (!EveryDayInItsBox(w) && !Restacked(w)) Flowed(w);
    return 1;
}

} // namespace cvreport
