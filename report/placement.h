// What the calendar formatters share when they put their blocks on pages:
// the block store's records, continuation blocks, the split of a block's
// items at a cut, and the extra sections on continuation pages.
#pragma once
#include "report/cvreport.h"

#include <vector>

namespace cvreport {

// The lowest y that page content of the layout may use: on one-page month
// layouts the continuation top plus the whole units that fit above the
// panel's bottom margin; on two-page month layouts the second page's top,
// the base height and six grid rows; else the lowest bottom of any section.
int PageAreaBottom(const layout_descriptor* layout);

namespace place {

// A block of the current formatting step, with its place in the block store.
struct Blk {
    int32_t store = -1; // index in the block store
    block_record rec;
    const section_element* sec = nullptr;
    int height() const { return rec.bottom; } // while formatting the bottom is the height
};

block_record BlockAt(view_pass* pass, int32_t i);
void PutBlock(view_pass* pass, const Blk& b);
int32_t AddBlock(view_pass* pass, const block_record& r);
// A page record at the end of the page store.
void PutPage(view_pass* pass, int number, int kind);
// The block that continues b on the next panel (panel index + 1), unplaced.
block_record Continuation(const block_record& b);
// Sets the block's page and box: left = column x column width, right =
// left + the columns its section spans.
void Place(Blk& b, int page, int column, int top, int bottom, const layout_descriptor* l);
// The top of a continuation page's column.
int ContTop(const layout_descriptor* l, int column);
// Moves the items of old below the cut h into fresh (items from the base
// height on); returns fresh's height. With apply false nothing is written:
// the height it would get.
int SplitItems(view_pass* pass, const block_record& old, block_record* fresh, int h, int lineHeight,
               bool apply = true);
// Places the extra blocks on continuation pages from page firstNumber on;
// the number of pages used (continuation blocks are added as needed).
int PlaceExtras(view_pass* pass, std::vector<Blk>& extras, int firstNumber);

} // namespace place

} // namespace cvreport
