// The month pages: where a day's cell lies on a page of the month grid.
#include "report/format.h"

#include "report/header.h"

namespace cvreport {

bool IsRightPageDate(un_date_time date, bool mondayStart) {
    int column = 0;
    WeekRow(date, mondayStart, nullptr, &column);
    return column >= 3;
}

bool MonthCellRect(const view_pass* pass, const layout_descriptor* l, un_date_time date, int page, gdi::RECT* out) {
    if (!l || !out || l->mainCount < 1 || !l->mains || page < 0 || page > 2) return false;
    bool monday = pass && pass->settings && pass->settings->mondayStart;
    int row = 0, column = 0;
    WeekRow(date, monday, &row, &column);
    int w = l->dayCellWidth, h = l->mains[0].height;
    int x = w * column;
    if (l->pagesPerSpread == 2) {
        // The left page holds the first three columns behind a heading column.
        bool right = column >= 3;
        if (right != (page == 1)) return false;
        x = right ? w * (column - 3) : w * (column + 1);
    }
    int y = l->tops[page][0] + l->baseHeight + h * row;
    *out = gdi::RECT{x, y, x + w, y + h};
    return true;
}

} // namespace cvreport
