// The overdue report: the overdue tasks on pages like continuation pages of
// the pass's layout, numbered for one- or two-sided printing.
#include "report/format.h"
#include "report/placement.h"

namespace cvreport {

using namespace place;

int FORMATOVERDUE(format_context* c, un_date_time date) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    view_pass* pass = c->pass;
    const layout_descriptor* l = pass->layout;
    pass->startDate = pass->endDate = date;
    ++pass->blockSerial;
    if (!l->overdue) return 1;
    c->date = c->endDate = date;
    c->fitCheck = 0;
    const int32_t first = pass->blocks.Count();
    SectionProcedure(c, l->overdue, false);
    std::vector<Blk> blocks;
    for (int32_t i = first; i < pass->blocks.Count(); ++i) blocks.push_back(Blk{i, BlockAt(pass, i), l->overdue});
    if (PRDIDUSERCANCEL()) return 0;
    if (blocks.empty()) return 1; // no overdue tasks: no pages
    const int P = pass->pageNumber;
    const int pages = PlaceExtras(pass, blocks, P);
    const bool twoSided = OptionWord(pass, options_block::kTwoSided) != 0;
    // The pages go to indexes 1 on in a pass of their own (over the second
    // blank of a two-page start); behind the pages of an earlier formatter
    // they are appended, so that no page of it is overwritten.
    const int32_t fresh = 1 + pass->twoPageStart;
    const int32_t base = pass->pages.Count() <= fresh ? 0 : pass->pages.Count() - 1;
    const int id = 300 + l->id % 20;
    // The page groups keep the pages in reading order when they are sorted:
    // a page-pair layout opens with page 1 alone and pairs 2 and 3 (kind 0
    // before kind 1), a one-page layout pairs 1 and 2 (kind 1 before kind 0).
    const bool pairs = l->pagesPerSpread == 2;
    for (int i = 1; i <= pages; ++i) {
        if (!pairs && i % 2 == 1) ++pass->blockSerial;
        SETPAGEDATA(pass, base + i, id, P + i - 1, twoSided && i % 2 == 0 ? 0 : 1);
        if (pairs && i % 2 == 1) ++pass->blockSerial;
    }
    if (twoSided && pages % 2 == 1) SETPAGEDATA(pass, base + pages + 1, 0, 0, 0);
    if (pass->twoPageStart) {
        ++pass->blockSerial; // a group of its own: it sorts after the last page
        SETPAGEDATA(pass, pass->pages.Count(), 0, 0, 1);
    }
    pass->pageNumber = static_cast<int16_t>(P + pages);
    return 1;
}

} // namespace cvreport
