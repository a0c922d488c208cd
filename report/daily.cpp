// The day report: the sections of each day filled through the host, then the
// day's blocks fitted onto its pages in one of three passes: as laid out,
// restacked within their columns, or flowed over continuation pages.
#include "report/format.h"
#include "report/placement.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace cvreport {

namespace place {

// Turns each day of a date range into numbered report pages. FORMATDAILY has the sections filled,
// picks out the day's blocks by their serial and tries Pass1, Pass2 and Pass3 in that order; the
// first two write nothing before they have decided that the day fits. Blocks and items are packed
// records in the pass's tables, so code here unpacks a copy, changes it and must write it back.
// Whichever pass succeeds also records the pages, places the extra sections after the main ones
// and moves pass->pageNumber on for the next day.
block_record BlockAt(view_pass* pass, int32_t i) { return block_record::Unpack(pass->blocks.Get(i)); }

// b.store is the record's index in the table. Changes to b.rec have no effect on the table until
// they pass through here.
void PutBlock(view_pass* pass, const Blk& b) {
    uint8_t bytes[block_record::kSize];
    b.rec.Pack(bytes);
    pass->blocks.Put(b.store, bytes);
}

int32_t AddBlock(view_pass* pass, const block_record& r) {
    uint8_t bytes[block_record::kSize];
    r.Pack(bytes);
    return pass->blocks.Insert(-1, bytes);
}

int ContentBottom(const layout_descriptor* l) { return PageAreaBottom(l); }

void PutPage(view_pass* pass, int number, int kind) {
    SETPAGEDATA(pass, pass->pages.Count(), pass->layout->id, number, kind);
}

// Moves the items of a block below the cut h (relative to its top) into a
// new block; returns the new block's height.
int SplitItems(view_pass* pass, const block_record& old, block_record* fresh, int h, int lineHeight, bool apply) {
    int base = pass->layout->baseHeight;
    // Moved items are stacked from the base height down, the same room that a section's first item
    // leaves at the top of its block.
    int collected = base;
    // The line height is a divisor further down, so zero or less is raised to 1.
    int a = std::max(1, lineHeight);
    int32_t previous = -1;
    for (int32_t i = 0; i < pass->items.Count(); ++i) {
        data_entry e = data_entry::Unpack(pass->items.Get(i));
        // Serial, section and block key together tie an item to its block. Copies appended during
        // this loop carry the new block's key, so they are passed over when the loop reaches them.
        if (e.serial != old.serial || e.section != old.section || e.blockKey != old.blockKey) continue;
        uint8_t bytes[data_entry::kSize];
        if (e.bottom <= h) {
            previous = i;
            continue;
        }
        int height = e.bottom - e.top;
        // An item moves whole if it starts at or below the cut, or if fewer than two of its lines
        // would stay above it. With h 150 and lines of 12, an item at top 130 moves because 150 <
        // 154, while one at top 100 is split.
        if (e.top >= h || h < e.top + 2 * a) {
            if (e.top < h && previous >= 0) { // the item before reaches down to the cut
                data_entry p = data_entry::Unpack(pass->items.Get(previous));
                p.bottom = h;
                p.Pack(bytes);
                if (apply) pass->items.Put(previous, bytes);
            }
            e.blockKey = fresh->blockKey;
            e.top = collected;
            e.bottom = collected + height;
            collected += height;
            e.Pack(bytes);
            if (apply) pass->items.Put(i, bytes);
        } else {
            // Only whole lines count as staying. With top 100, bottom 200, h 150 and lines of 12,
            // 50 / 12 gives 4 lines; the old part ends at 150, the copy starts printing 4 lines
            // further on and gets a height of 100 - 48 = 52.
            int lines = (h - e.top) / a;
            data_entry copy = e;
            e.bottom = h;
            e.Pack(bytes);
            if (apply) pass->items.Put(i, bytes);
            copy.blockKey = fresh->blockKey;
            copy.firstLine = static_cast<uint16_t>(e.firstLine + lines);
            int rest = height - lines * a;
            copy.top = collected;
            copy.bottom = collected + rest;
            collected += rest;
            copy.Pack(bytes);
            if (apply) pass->items.Insert(-1, bytes);
        }
        previous = i;
    }
    // The new block's top is 0 at this point, so its bottom is also its height. It is set even
    // when apply is false, which lets a caller measure a split without changing the items.
    fresh->bottom = collected;
    return collected;
}

// Makes the record for the rest of a split block: same section, date and serial, but the next
// panel in its key and no position yet. The bottom is still the old one until SplitItems sets it.
block_record Continuation(const block_record& b) {
    block_record n = b;
    // The key is id * 1000 + panel * 20 + layout id % 20, as BlockKey builds it, so 2005 becomes
    // 2025 and a second split gives 2045. The new key must differ from the old one, or SplitItems
    // could not tell moved items from those that stay.
    int panel = (b.blockKey % 1000) / 20 + 1;
    n.blockKey = static_cast<uint16_t>((b.blockKey / 1000) * 1000 + panel * 20 + b.blockKey % 20);
    n.page = 0;
    n.left = n.top = n.right = 0;
    return n;
}

struct Column { int page; int column; };

// The day's blocks of main sections (in layout order) and of extra sections.
void DayBlocks(view_pass* pass, std::vector<Blk>* mains, std::vector<Blk>* extras) {
    const layout_descriptor* l = pass->layout;
    for (int32_t i = 0; i < pass->blocks.Count(); ++i) {
        block_record r = BlockAt(pass, i);
        // Blocks of earlier days are still in the table. The record holds 16 bits of the serial,
        // so the counter is cut to the same width before comparing.
        if (r.serial != static_cast<uint16_t>(pass->blockSerial)) continue;
        const section_element* s = SectionByIndex(l, r.section);
        if (!s) continue;
        Blk b{i, r, s};
        (r.section < 100 ? mains : extras)->push_back(b);
    }
    // Sections are ranked by their address in the layout's arrays, main ones before extra ones.
    // Unknown sections go last, and the stable sort keeps blocks of the same section in table
    // order.
    auto order = [&](const Blk& a, const Blk& b) {
        auto pos = [&](const section_element* s) {
            for (int k = 0; k < l->mainCount; ++k)
                if (&l->mains[k] == s) return k;
            for (int k = 0; k < l->extraCount; ++k)
                if (&l->extras[k] == s) return 100 + k;
            return 1000;
        };
        return pos(a.sec) < pos(b.sec);
    };
    std::stable_sort(mains->begin(), mains->end(), order);
    std::stable_sort(extras->begin(), extras->end(), order);
}

// Sets the position in the copy only; PutBlock has to follow. With columns 200 wide, column 1 and
// two spanned columns give left 200 and right 600.
void Place(Blk& b, int page, int column, int top, int bottom, const layout_descriptor* l) {
    b.rec.page = static_cast<uint16_t>(page);
    b.rec.left = column * l->columnWidth;
    b.rec.right = b.rec.left + b.sec->spanned * l->columnWidth;
    b.rec.top = top;
    b.rec.bottom = bottom;
}

// Gives the top of a column on a continuation page. On a spread, one column whose row 2 top lies
// above its row 1 top switches all columns to row 1, so a page does not mix the two rows.
int ContTop(const layout_descriptor* l, int column) {
    bool useRow1 = false;
    if (l->pagesPerSpread == 2)
        for (int c = 0; c < l->columns; ++c) useRow1 |= l->tops[2][c] < l->tops[1][c];
    return l->tops[useRow1 ? 1 : 2][column];
}

// Extra sections on continuation pages from firstNumber on; the number of
// pages used.
int PlaceExtras(view_pass* pass, std::vector<Blk>& extras, int firstNumber) {
    if (extras.empty()) return 0;
    const layout_descriptor* l = pass->layout;
    int bottomLine = ContentBottom(l);
    int base = l->baseHeight, two = 2 * pass->unit;
    // page counts from 0 relative to firstNumber, and y is where the next block starts in the
    // current column.
    int page = 0, col = 0, y = ContTop(l, 0);
    auto next = [&] {
        if (++col >= l->columns) {
            col = 0;
            ++page;
        }
        y = ContTop(l, col);
    };
    for (size_t i = 0; i < extras.size(); ++i) {
        Blk& b = extras[i];
        int h = b.height(), reserve = b.sec->reserve;
        Place(b, firstNumber + page, col, y, y + h, l);
        // The block with its reserve does not fit, so it takes the rest of the column. If only the
        // reserve is too much, stretching is enough; the items are split only when the content
        // itself passes the bottom line.
        if (y + h + reserve > bottomLine) {
            b.rec.bottom = bottomLine;
            if (y + h > bottomLine) {
                block_record fresh = Continuation(b.rec);
                SplitItems(pass, b.rec, &fresh, bottomLine - y, pass->unit);
                int32_t at = AddBlock(pass, fresh);
                // The rest is queued directly behind its first part, so it opens the next column.
                // Inserting may move the vector's storage, which makes b unusable; that is why the
                // block is fetched again as extras[i] below.
                extras.insert(extras.begin() + i + 1, Blk{at, fresh, b.sec});
            }
            PutBlock(pass, extras[i]);
            // Another block follows in this column only if a base height and two lines remain.
            // With a base of 20 and a unit of 12 that is 44: a gap of 50 is kept open, a gap of 40
            // goes to the block above.
            next();
        } else if (bottomLine - (y + h + reserve) >= base + two) {
            b.rec.bottom = y + h + reserve;
            y = b.rec.bottom;
            PutBlock(pass, b);
        } else {
            b.rec.bottom = bottomLine;
            PutBlock(pass, b);
            next();
        }
    }
    // No block follows the last one, so it is stretched to the bottom line and written a second
    // time.
    Blk& last = extras.back();
    last.rec.bottom = bottomLine;
    PutBlock(pass, last);
    // When the last block filled the final column, next() has already opened a page that holds
    // nothing, and that page is not counted. One page filled exactly leaves page at 1 and returns
    // 1.
    return page + 1 - (col == 0 && y == ContTop(l, 0) && page > 0 ? 1 : 0);
}

} // namespace place

namespace {

using namespace place;

// Records the main pages in the order of their numbers, then the extra sections behind them. The
// main blocks must already be placed, since the page number they were based on moves forward here.
void Finish(view_pass* pass, std::vector<Blk>& extras, int mainPages, bool continuationFirst, int conts) {
    int n = pass->pageNumber;
    const layout_descriptor* l = pass->layout;
    // Page kinds are 0 for the first page, 3 for a continuation page and 1 for the right page of a
    // spread.
    PutPage(pass, n, 0);
    for (int k = 0; k < conts; ++k) PutPage(pass, n + 1 + k, 3);
    if (l->pagesPerSpread == 2) PutPage(pass, n + 1 + conts, 1);
    (void)continuationFirst;
    int used = PlaceExtras(pass, extras, n + mainPages);
    for (int k = 0; k < used; ++k) PutPage(pass, n + mainPages + k, 3);
    pass->pageNumber = static_cast<int16_t>(n + mainPages + used);
}

bool Pass1(view_pass* pass, std::vector<Blk>& mains, std::vector<Blk>& extras) {
    const layout_descriptor* l = pass->layout;
    // All blocks are tested before the first is placed, so a false return leaves the table as it
    // was for Pass2.
    for (const Blk& b : mains)
        if (b.height() > b.sec->height) return false;
    for (Blk& b : mains) {
        // Each block gets the full height its section has in the layout, not the height of its
        // content.
        Place(b, pass->pageNumber + b.sec->page, b.sec->column, b.sec->top, b.sec->top + b.sec->height, l);
        PutBlock(pass, b);
    }
    Finish(pass, extras, l->pagesPerSpread, false, 0);
    return true;
}

// Lets a long section borrow height from short ones in its own column. It fails, with nothing
// written, as soon as one column needs more than its sections have together.
bool Pass2(view_pass* pass, std::vector<Blk>& mains, std::vector<Blk>& extras) {
    const layout_descriptor* l = pass->layout;
    struct Sum { long need = 0, have = 0; int count = 0; };
    Sum sums[2][4];
    for (const Blk& b : mains) {
        // The masks keep the indexes inside the 2 by 4 table: two pages of up to four columns.
        Sum& s = sums[b.sec->page & 1][b.sec->column & 3];
        s.need += b.height();
        s.have += b.sec->height;
        ++s.count;
    }
    for (auto& page : sums)
        for (Sum& s : page)
            if (s.need > s.have) return false;
    int bottomLine = ContentBottom(l);
    int ys[2][4];
    for (int p = 0; p < 2; ++p)
        for (int c = 0; c < 4; ++c) ys[p][c] = l->tops[p][c];
    for (Blk& b : mains) {
        int p = b.sec->page & 1, c = b.sec->column & 3;
        Sum& s = sums[p][c];
        // The unused height of a column is shared equally among its blocks. With 600 available,
        // 450 needed and 3 blocks, each grows by 50; a remainder of the division stays unused at
        // the bottom.
        long spare = s.count ? (s.have - s.need) / s.count : 0;
        int top = ys[p][c];
        int bottom = static_cast<int>(std::min<long>(top + b.height() + spare, bottomLine));
        Place(b, pass->pageNumber + p, c, top, bottom, l);
        // The next block of this column starts where this one ends, so the layout order set by
        // DayBlocks decides the stacking.
        ys[p][c] = bottom;
        PutBlock(pass, b);
    }
    Finish(pass, extras, l->pagesPerSpread, false, 0);
    return true;
}

// Walks the columns page by page, splitting blocks at the bottom line. Blocks, fillers and pages
// are collected under walk page indexes first, because the number of pages is known only at the
// end.
void Pass3(view_pass* pass, std::vector<Blk>& mains, std::vector<Blk>& extras) {
    const layout_descriptor* l = pass->layout;
    const int cols = std::max<int>(1, l->columns);
    const int bottomLine = ContentBottom(l);
    const int base = l->baseHeight, two = 2 * pass->unit;
    bool spread = l->pagesPerSpread == 2;
    long capacity = 0, need = 0;
    for (int c = 0; c < cols; ++c) {
        capacity += bottomLine - l->tops[0][c];
        if (spread) capacity += bottomLine - l->tops[1][c];
    }
    // Need and capacity are both heights counted per column, so a block across two columns counts
    // twice its height.
    for (const Blk& b : mains) need += static_cast<long>(b.sec->spanned) * b.height();
    long contCapacity = 0;
    for (int c = 0; c < cols; ++c) contCapacity += bottomLine - ContTop(l, c);
    int conts = 0;
    // Adds continuation pages until the estimate covers the need. With 3000 available, 5500 needed
    // and 1000 a page, conts becomes 3. Pages without usable height would never close the gap,
    // hence the second condition.
    while (capacity < need && contCapacity > 0) {
        capacity += contCapacity;
        ++conts;
    }
    // The walk's pages: 0 the first page, 1.. continuation pages, then the
    // right page of a spread.
    std::vector<int> kinds{0};
    for (int k = 0; k < conts; ++k) kinds.push_back(3);
    if (spread) kinds.push_back(1);
    auto topOf = [&](size_t page, int c) {
        return kinds[page] == 0 ? l->tops[0][c] : kinds[page] == 1 ? l->tops[1][c] : ContTop(l, c);
    };
    // Must run before topOf is asked about a page, since topOf indexes kinds directly. Inserting
    // ahead of the right page keeps that page last.
    auto newPage = [&](size_t at) {
        // Pages run out: one more continuation page before the right page.
        if (at >= kinds.size()) kinds.push_back(3);
        else if (kinds[at] == 1) kinds.insert(kinds.begin() + at, 3);
    };
    size_t page = 0;
    int col = 0, y = topOf(0, 0);
    int prevSpan = 1;
    std::vector<Blk> placed; // with their walk page index in rec.page for now
    std::vector<block_record> fillers;
    // Covers an empty stretch of one column with a block of section 0, down to the bottom line.
    // The key follows the usual scheme, so layout id 25 gives 7005. Nothing is made when no height
    // is left.
    auto filler = [&](size_t pg, int c, int top) {
        if (top >= bottomLine) return;
        block_record f;
        f.page = static_cast<uint16_t>(pg);
        f.section = 0;
        f.blockKey = static_cast<uint16_t>(7000 + l->id % 20);
        f.left = c * l->columnWidth;
        f.right = f.left + l->columnWidth;
        f.top = top;
        f.bottom = bottomLine;
        f.date = mains.empty() ? un_date_time() : mains[0].rec.date;
        f.serial = static_cast<uint16_t>(pass->blockSerial);
        fillers.push_back(f);
    };
    auto nextColumn = [&](int span) {
        col += span;
        if (col >= cols) {
            col = 0;
            ++page;
            newPage(page);
        }
        y = topOf(page, col);
    };
    // The walk works on a copy of the list because splits insert into it.
    std::vector<Blk> queue = mains;
    size_t remaining = queue.size();
    for (size_t i = 0; i < queue.size(); ++i, --remaining) {
        Blk b = queue[i];
        int span = std::min<int>(b.sec->spanned, cols);
        // A block that spans more columns than are left on the page starts the next one at column
        // 0. With three columns and col at 2, a span of 2 does not fit.
        if (span > cols - col) {
            if (!placed.empty()) placed.back().rec.bottom = bottomLine;
            for (int c = col; c < cols; ++c) filler(page, c, c == col ? y : topOf(page, c));
            col = 0;
            ++page;
            newPage(page);
            y = topOf(page, 0);
        }
        if (span > prevSpan && topOf(page, col) != y)
            for (int c = col + prevSpan; c < col + span && c < cols; ++c) filler(page, c, topOf(page, c));
        // The surplus is worked out anew for each block, from this one to the end of the queue, so
        // earlier rounding and splits are taken into account. A capacity of 1000 with 700 still
        // needed and 3 blocks left gives each a share of 100.
        long stillNeeded = 0;
        for (size_t k = i; k < queue.size(); ++k) stillNeeded += static_cast<long>(queue[k].sec->spanned) * queue[k].height();
        long share = remaining ? std::max<long>(0, (capacity - stillNeeded) / static_cast<long>(remaining)) : 0;
        int h = b.height();
        Place(b, static_cast<int>(page), col, y, static_cast<int>(std::min<long>(y + h + share, 0x7FFFFFFF)), l);
        bool moveOn = false;
        if (b.rec.bottom > bottomLine) {
            b.rec.bottom = bottomLine;
            // If only the added share crosses the bottom line, cutting it off is enough. If the
            // content crosses it, the rest becomes a block of its own that the loop takes next.
            if (y + h > bottomLine) {
                block_record fresh = Continuation(b.rec);
                SplitItems(pass, b.rec, &fresh, bottomLine - y, pass->unit);
                int32_t at = AddBlock(pass, fresh);
                queue.insert(queue.begin() + i + 1, Blk{at, fresh, b.sec});
                // The inserted rest raises the count too, so that remaining still matches the
                // blocks left to place.
                ++remaining;
            }
            moveOn = true;
        } else if (bottomLine - b.rec.bottom < base + two) {
            // What is left is too small for another block, so this one takes it and the walk moves
            // on.
            b.rec.bottom = bottomLine;
            moveOn = true;
        }
        // Charges the height actually taken, stretching included, for every column spanned.
        capacity -= static_cast<long>(b.rec.bottom - b.rec.top) * span;
        placed.push_back(b);
        prevSpan = span;
        if (moveOn) nextColumn(span);
        else y = b.rec.bottom;
    }
    // This relies on rec.page still being a walk index, so it has to come before the renumbering
    // below. The last block is stretched, and the columns to its right are filled.
    if (!placed.empty()) {
        Blk& last = placed.back();
        size_t lastPage = last.rec.page;
        int lastCol = last.rec.left / std::max<int>(1, l->columnWidth);
        last.rec.bottom = bottomLine;
        for (int c = lastCol + std::min<int>(last.sec->spanned, cols); c < cols; ++c) filler(lastPage, c, topOf(lastPage, c));
        // Continuation pages the walk opened but did not use.
        while (kinds.size() > lastPage + 1 && kinds[lastPage + 1] == 3) kinds.erase(kinds.begin() + lastPage + 1);
    }
    // Walk pages to page numbers: first, continuation pages, right page.
    int n = pass->pageNumber;
    auto number = [&](size_t pg) { return n + static_cast<int>(pg); };
    // Placed blocks already have a record, which is overwritten; fillers have none yet and are
    // added.
    for (Blk& b : placed) {
        b.rec.page = static_cast<uint16_t>(number(b.rec.page));
        PutBlock(pass, b);
    }
    for (block_record& f : fillers) {
        f.page = static_cast<uint16_t>(number(f.page));
        AddBlock(pass, f);
    }
    for (size_t pg = 0; pg < kinds.size(); ++pg) PutPage(pass, number(pg), kinds[pg]);
    int mainPages = static_cast<int>(kinds.size());
    int used = PlaceExtras(pass, extras, n + mainPages);
    for (int k = 0; k < used; ++k) PutPage(pass, n + mainPages + k, 3);
    pass->pageNumber = static_cast<int16_t>(n + mainPages + used);
}

} // namespace

// Item tops and bottoms are relative to the block, so the block's position is added here. Moving a
// block therefore needs no change to its items.
void DrawDayItem(view_pass* pass, const block_record& block, const data_entry& item, const uint8_t* bytes,
                 size_t size) {
    if (!pass || !bytes) return;
    const section_element* s = SectionByIndex(pass->layout, item.section);
    if (!s) return;
    int lo = pass->lineOffset;
    if (item.renderKind == kRenderAppointment) {
        PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
        if (!p.ExtractParagraph(bytes, bytes + size)) return;
        gdi::RECT r{block.left + s->spans[2] + lo, block.top + item.top, block.left + s->spans[3] - lo,
                    block.top + item.bottom};
        // firstLine is what makes the second part of a split item go on where the first part
        // stopped.
        p.PrintParagraph(0, &r, item.firstLine, 0);
    } else if (item.renderKind == kRenderHourRow) {
        // A continued part, an hour outside the grid or no hour column: nothing.
        if (item.firstLine != 0 || size < 2 || s->spans[0] == s->spans[1]) return;
        // Reads back the two bytes EmitHourRow wrote, low byte first and signed. The closing row
        // has hour -1: it gets its outline but no label.
        int hour = static_cast<int16_t>(bytes[0] | (bytes[1] << 8));
        int top = block.top + item.top, bottom = block.top + item.bottom;
        output::SetFillKind(0);
        output::RectOutline(block.left + item.left, top, block.left + item.right, bottom);
        if (hour < 0 || hour > 24) return;
        const FONT* f12 = FontOfSlot(pass, 0);
        const FONT* f24 = FontOfSlot(pass, 1);
        int rowH = bottom - top;
        char text[8];
        int l = block.left + s->spans[0], r = block.left + s->spans[1];
        // With both fonts the two labels share the row: in a row 100 high the 12-hour one sits 41
        // above the bottom and the 24-hour one 6. A single label is centred by its font height
        // instead. Hour 13 gives 1 and 1300.
        if (f12) {
            std::snprintf(text, sizeof text, "%d", hour > 12 ? hour - 12 : hour);
            int y = f24 ? bottom - rowH * 413 / 1000 : bottom - (rowH - std::abs(f12->height)) / 2;
            AlignedText(l, r, y, text, f12, 2, 0);
        }
        if (f24) {
            std::snprintf(text, sizeof text, "%02d00", hour);
            int y = f12 ? bottom - rowH * 65 / 1000 : bottom - (rowH - std::abs(f24->height)) / 2;
            AlignedText(l, r, y, text, f24, 2, 0);
        }
    }
}

// The items are changed at once, while fresh only receives its height; adding fresh to the block
// table is left to the caller.
int SplitBlockItems(view_pass* pass, const block_record& old, block_record* fresh, int h, int lineHeight) {
    return SplitItems(pass, old, fresh, h, lineHeight, true);
}

// Returns 0 when the user cancels and 1 otherwise, also when there is no pass or layout to work
// with.
int FORMATDAILY(format_context* c, un_date_time start, un_date_time end) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    view_pass* pass = c->pass;
    const layout_descriptor* l = pass->layout;
    pass->startDate = start;
    // An end date of zero means a single day.
    pass->endDate = end.value ? end : start;
    // With the fit check off, PlaceParagraph refuses nothing, so sections may outgrow their layout
    // height. The three passes deal with that afterwards.
    c->fitCheck = 0;
    for (un_date_time day = start;;) {
        // Must come before the sections are filled: the new serial is stamped on the day's blocks
        // and items and separates them from earlier days.
        ++pass->blockSerial;
        // The day's pages carry the day as their date (their headers print it).
        pass->startDate = day;
        c->date = day;
        c->endDate = pass->endDate;
        // Main sections keep a block even when empty, so their place on the page is still filled;
        // empty extra sections are dropped.
        SectionLoop(c, l->mains, l->mainCount, true);
        SectionLoop(c, l->extras, l->extraCount, false);
        std::vector<Blk> mains, extras;
        DayBlocks(pass, &mains, &extras);
        if (!Pass1(pass, mains, extras) && !Pass2(pass, mains, extras)) Pass3(pass, mains, extras);
        if (Callbacks().progress) Callbacks().progress(c, 0);
        if (PRDIDUSERCANCEL()) return 0;
        // Tested after the day is done, so the start day is formatted even if the end lies before
        // it. Times of day play no part.
        if (day.DatePart() >= pass->endDate.DatePart()) break;
        // The next day.
        unsigned y = day.Year(), m = day.Month(), d = day.Day() + 1;
        static const int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not. The
        // day after 31 December becomes day 32, which rolls over to 1 January of the next year.
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        int len = m == 2 && leap ? 29 : kLen[(m - 1) % 12];
        if (static_cast<int>(d) > len) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
        day = un_date_time::Make(y, m, d, day.Minute());
    }
    // The loop used startDate for the current day, so the start of the range is put back.
    pass->startDate = start;
    if (Callbacks().progress) Callbacks().progress(c, 1);
    return 1;
}

} // namespace cvreport
