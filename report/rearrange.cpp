// Page order on sheets: the formatted pages are sorted into reading order
// and paired, every panel position of every sheet side gets its page for the
// print mode, and the positions are sorted into the order the printer must
// receive them, from what the paper-handling test learnt about it.
#include "report/format.h"

#include <algorithm>
#include <cstring>

namespace cvreport {

namespace {

// Page kinds ordered within one page group: row the left kind, column the
// right kind.
const int16_t kKindOrderSingle[4][4] = {{0, 1, -1, -1}, {-1, 0, -1, -1}, {1, 1, 0, 0}, {1, 1, 0, 0}};
const int16_t kKindOrderPair[4][4] = {{0, -1, -1, -1}, {1, 0, 1, 1}, {1, -1, 0, 0}, {1, -1, 0, 0}};

// The table the page sort uses (the record store's sort takes no context).
const int16_t (*g_kindOrder)[4] = kKindOrderSingle;

int Sign(long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int ComparePages(const void* a, const void* b) {
    page_record x = page_record::Unpack(static_cast<const uint8_t*>(a));
    page_record y = page_record::Unpack(static_cast<const uint8_t*>(b));
    if (x.group != y.group) return x.group < y.group ? -1 : 1;
    // Kinds outside 0..3 sort after the known ones, by value.
    if (x.kind < 4 && y.kind < 4) {
        if (int v = g_kindOrder[x.kind][y.kind]) return v;
    } else if (x.kind != y.kind) {
        return x.kind < y.kind ? -1 : 1;
    }
    return Sign(static_cast<long>(x.index) - y.index);
}

// How the slots of one side and sheet order compare.
enum class SheetOrder { kAscending, kDescending };
struct SlotOrder {
    bool bySideFirst = true; // side before sheet (one side printed after the other)
    bool frontsFirst = true;
    SheetOrder fronts = SheetOrder::kAscending, backs = SheetOrder::kAscending;
};
SlotOrder g_slotOrder;

int CompareSlots(const void* a, const void* b) {
    slot_record x = slot_record::Unpack(static_cast<const uint8_t*>(a));
    slot_record y = slot_record::Unpack(static_cast<const uint8_t*>(b));
    const SlotOrder& o = g_slotOrder;
    auto sideRank = [&](const slot_record& s) { return (s.side == 1) == o.frontsFirst ? 0 : 1; };
    auto bySheet = [&](const slot_record& s) {
        SheetOrder order = s.side == 1 ? o.fronts : o.backs;
        return order == SheetOrder::kAscending ? static_cast<long>(x.sheet) - y.sheet
                                               : static_cast<long>(y.sheet) - x.sheet;
    };
    if (o.bySideFirst) {
        if (int v = Sign(sideRank(x) - sideRank(y))) return v;
        if (int v = Sign(bySheet(x))) return v;
    } else {
        if (int v = Sign(bySheet(x))) return v;
        if (int v = Sign(sideRank(x) - sideRank(y))) return v;
    }
    if (x.row != y.row) return x.row < y.row ? -1 : 1;
    return Sign(static_cast<long>(x.column) - y.column);
}

page_record PageAt(view_pass* pass, int32_t i) { return page_record::Unpack(pass->pages.Get(i)); }

void PutPage(view_pass* pass, int32_t i, const page_record& p) {
    uint8_t bytes[page_record::kSize];
    p.Pack(bytes);
    pass->pages.Put(i, bytes);
}

// Step 1: reading order within each page group, a blank partner after an
// odd run of continuation pages when the pairs print in two passes, and the
// page indexes renumbered.
void SortAndPair(view_pass* pass, bool pairs) {
    g_kindOrder = pairs ? kKindOrderPair : kKindOrderSingle;
    pass->pages.Sort(&ComparePages);
    if (pairs && output::Passes() == 2) {
        for (int g = 0; g <= pass->blockSerial; ++g) {
            int count = 0;
            int32_t last = -1;
            for (int32_t i = 0; i < pass->pages.Count(); ++i) {
                page_record p = PageAt(pass, i);
                if (p.group == g && (p.kind == 2 || p.kind == 3)) {
                    ++count;
                    last = i;
                }
            }
            if (count % 2 == 0) continue;
            page_record blank = PageAt(pass, last);
            blank.kind = blank.kind == 2 ? 3 : 2;
            blank.number = 0; // no block has page number 0: it prints blank
            uint8_t bytes[page_record::kSize];
            blank.Pack(bytes);
            pass->pages.Insert(last + 1, bytes);
        }
    }
    for (int32_t i = 0; i < pass->pages.Count(); ++i) {
        page_record p = PageAt(pass, i);
        p.index = static_cast<uint16_t>(i);
        PutPage(pass, i, p);
    }
}

} // namespace

void slot_record::Pack(uint8_t* o) const {
    const uint16_t w[11] = {page, sheet, side, row, column, group, layout, kind,
                            static_cast<uint16_t>(date.value & 0xFFFF), static_cast<uint16_t>(date.value >> 16),
                            number};
    for (int i = 0; i < 11; ++i) {
        o[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
        o[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
}

slot_record slot_record::Unpack(const uint8_t* in) {
    uint16_t w[11];
    for (int i = 0; i < 11; ++i) w[i] = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    slot_record s;
    s.page = w[0];
    s.sheet = w[1];
    s.side = w[2];
    s.row = w[3];
    s.column = w[4];
    s.group = w[5];
    s.layout = w[6];
    s.kind = w[7];
    s.date = un_date_time(static_cast<uint32_t>(w[8]) | (static_cast<uint32_t>(w[9]) << 16));
    s.number = w[10];
    return s;
}

std::vector<slot_record> LaySlots(int mode, int pages, int across, int down) {
    std::vector<slot_record> out;
    if ((mode == 3 || mode == 4) && across == 1 && down > 1) {
        // A fold form turned a quarter: its fold lies between the rows, so
        // the fold rules run on the rows (the column rules on one column
        // would print some pages twice and lose others).
        out = LaySlots(mode, pages, down, 1);
        for (slot_record& s : out) {
            s.row = s.column;
            s.column = 0;
        }
        return out;
    }
    // A host-filled form may say 0 panels: there is always at least one.
    const long A = std::max(1, across), D = std::max(1, down), C = A * D;
    long N = pages;
    if (N <= 0 || mode < 1 || mode > 5) return out;
    auto raise = [&](long m) { N = (N + m - 1) / m * m; };
    auto add = [&](long page, long sheet, int side, long r, long k) {
        slot_record s;
        s.page = static_cast<uint16_t>(page);
        s.sheet = static_cast<uint16_t>(sheet);
        s.side = static_cast<uint16_t>(side);
        s.row = static_cast<uint16_t>(r);
        s.column = static_cast<uint16_t>(k);
        out.push_back(s);
    };
    if (mode == 1 || mode == 3 || mode == 5) {
        raise(C);
        long S = N / C;
        for (long q = 0; q < S; ++q)
            for (long r = 0; r < D; ++r)
                for (long k = 0; k < A; ++k) {
                    long page;
                    if (mode == 1) page = (r * A + k) * S + q + 1;
                    else if (mode == 3) {
                        long e = r * S + q + 1;
                        page = k == 0 ? N - e + 1 : e;
                    } else page = static_cast<long>(out.size()) + 1;
                    add(page, q + 1, 1, r, k);
                }
        return out;
    }
    raise(2 * C);
    long S = N / (2 * C);
    for (int side = 1; side >= 0; --side)
        for (long q = 0; q < S; ++q)
            for (long r = 0; r < D; ++r)
                for (long k = 0; k < A; ++k) {
                    long page;
                    if (mode == 2) {
                        page = side == 1 ? 2 * q + 2 * S * (r * A + k) + 1 : 2 * S * (r * A + A - k - 1) + 2 * q + 2;
                    } else {
                        long m = 2 * (r * S + q);
                        if (side == 1) page = k == 0 ? N - m : m + 1;
                        else page = k == 0 ? m + 2 : N - m - 1;
                    }
                    add(page, q + 1, side, r, k);
                }
    return out;
}

namespace {

SlotOrder ChooseSlotOrder(int mode, const paper_handling& h, int passes) {
    SlotOrder o;
    bool top = h.firstSheetOnTop != 0;
    if ((mode == 2 || mode == 4) && passes == 2) {
        // One whole side first: the first pass takes the first half.
        int index = 4 * (top ? 1 : 0) + 2 * (h.pass2OnPrintedSide ? 1 : 0) + (h.pass2SideInverted ? 1 : 0);
        switch (index) {
        case 0:
        case 3: o.fronts = SheetOrder::kDescending; break;
        case 1:
        case 2: break;
        case 4:
        case 7: o.frontsFirst = false; break;
        default: o.frontsFirst = false; o.backs = SheetOrder::kDescending; break;
        }
    } else if (mode == 2 || mode == 4) {
        // The printer prints both sides itself: each sheet's front, then its back.
        o.bySideFirst = false;
        o.fronts = o.backs = top ? SheetOrder::kAscending : SheetOrder::kDescending;
    } else {
        // Side ascending (every slot is a front here), then the sheets.
        o.frontsFirst = false;
        o.fronts = o.backs = top ? SheetOrder::kAscending : SheetOrder::kDescending;
    }
    return o;
}

} // namespace

int CompareSlotsForPrinting(const slot_record& a, const slot_record& b, int mode, const paper_handling& h,
                            int passes) {
    g_slotOrder = ChooseSlotOrder(mode, h, passes);
    uint8_t x[slot_record::kSize], y[slot_record::kSize];
    a.Pack(x);
    b.Pack(y);
    return CompareSlots(x, y);
}

void REARRANGEPAGES(view_pass* pass) {
    if (!pass || !pass->layout) return;
    bool pairs = pass->layout->pagesPerSpread == 2;
    SortAndPair(pass, pairs);
    pass->slots.Empty();
    pass->slots.Init(slot_record::kSize);
    int32_t formatted = pass->pages.Count() - 1;
    // The page words of a slot are 16 bits.
    if (formatted <= 0 || formatted > 0x7FFF) return;
    std::vector<slot_record> slots = LaySlots(pass->printMode, formatted, pass->form.across, pass->form.down);
    if (slots.empty()) return;
    // The store grows to its final size at once; when it cannot, no slots.
    uint8_t zero[slot_record::kSize] = {};
    if (pass->slots.Insert(static_cast<int32_t>(slots.size()) - 1, zero) < 0) {
        pass->slots.Empty();
        pass->slots.Init(slot_record::kSize);
        return;
    }
    uint8_t bytes[slot_record::kSize];
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].Pack(bytes);
        pass->slots.Put(static_cast<int32_t>(i), bytes);
    }
    // Printing order: the comparator set up once, then the store's sort.
    const paper_handling h = pass->settings ? pass->settings->handling : paper_handling{};
    g_slotOrder = ChooseSlotOrder(pass->printMode, h, output::Passes());
    pass->slots.Sort(&CompareSlots);
    // The page fields of each slot.
    for (int32_t i = 0; i < pass->slots.Count(); ++i) {
        const uint8_t* raw = pass->slots.Get(i);
        if (!raw) continue;
        slot_record s = slot_record::Unpack(raw);
        const uint8_t* pr = s.page >= 1 ? pass->pages.Get(s.page) : nullptr;
        if (!pr) continue; // past the last page: stays blank
        page_record p = page_record::Unpack(pr);
        s.kind = p.kind;
        s.group = p.group;
        s.date = p.start;
        s.number = p.number;
        s.layout = p.layout;
        s.Pack(bytes);
        pass->slots.Put(i, bytes);
    }
}

void TurnPaperForm(paper_form* f) {
    if (!f) return;
    paper_form o = *f;
    f->orientation = o.orientation == 2 ? 1 : 2;
    f->length = o.width;
    f->width = o.length;
    f->topOffset = o.leftOffset;
    f->leftOffset = o.bottomOffset;
    f->rightOffset = o.topOffset;
    f->bottomOffset = o.rightOffset;
    f->across = o.down;
    f->down = o.across;
    f->panelWidth = o.panelHeight;
    f->panelHeight = o.panelWidth;
    f->topMargin = o.leftMargin;
    f->bottomMargin = o.rightMargin;
    f->leftMargin = o.bottomMargin;
    f->rightMargin = o.topMargin;
    f->fromPrinter = 0;
}

} // namespace cvreport
