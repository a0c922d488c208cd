// Paper forms and layouts: the form table's invariants, the paper code and
// index of a form, section lookups and edges, and the layout rebuilt from the
// user's sections with the appointment grid grown to the printed day.
#include "report_support.h"

#include <vector>

using namespace cvreport;

namespace {

TEST(Forms, EveryFormsGridFillsItsSheet) {
    int n = 0;
    const paper_form* t = FormTable(&n);
    ASSERT_EQ(n, 10);
    std::vector<const paper_form*> all;
    for (int i = 0; i < n; ++i) all.push_back(&t[i]);
    // Form 6 has no row in t: the next test expects index 10 for it, one past the last row, so the
    // loop above cannot reach it. It is added by hand to go through the same checks.
    all.push_back(FormByCode(6));
    for (const paper_form* f : all) {
        SCOPED_TRACE(f->code);
        EXPECT_EQ(f->five, 5);
        // The two sums are exact, not upper bounds: offsets and panels together must use up the
        // sheet with nothing left over. Widening a panel by 10 on a sheet with two across
        // therefore means taking 20 from the offsets.
        EXPECT_EQ(f->width, f->leftOffset + f->across * f->panelWidth + f->rightOffset);
        EXPECT_EQ(f->length, f->topOffset + f->down * f->panelHeight + f->bottomOffset);
        EXPECT_TRUE(f->orientation == 1 || f->orientation == 2);
        EXPECT_LE(f->shortPanelHeight, f->panelHeight);
        // Strictly less, because margins that add up to the panel itself would leave no height or
        // width to print in.
        EXPECT_LT(f->topMargin + f->bottomMargin, f->panelHeight);
        EXPECT_LT(f->leftMargin + f->rightMargin, f->panelWidth);
        // This compares addresses, not contents. Two forms with the same code would fail here,
        // since the lookup can return only one of them, so the check also proves the codes unique.
        EXPECT_EQ(FormByCode(f->code), f);
    }
    EXPECT_EQ(FormByCode(10), CVSHAREDDATA[1]);
    EXPECT_NE(CVSHAREDDATA[0], CVSHAREDDATA[1]);
    EXPECT_EQ(CVSHAREDDATA[0]->mode, 2);
    EXPECT_EQ(CVSHAREDDATA[0]->fromPrinter, 1);
    EXPECT_EQ(FormByCode(12), nullptr);
}

TEST(Forms, PaperSizeFromFormGivesPaperCodeAndIndex) {
    // The result packs two 16-bit values: the paper code in the low half and the form's position
    // in the table in the high half. Form 7 gives paper 9 and index 6, which is 6 x 65536 + 9 =
    // 393225. Codes outside the table, negative ones included, give paper 0 and index 10.
    struct Case { int16_t code; uint16_t paper, index; } cases[] = {
        {5, 1, 0}, {4, 1, 1}, {3, 1, 2}, {2, 1, 3}, {1, 1, 4}, {0, 1, 5}, {7, 9, 6}, {8, 11, 7},
        {9, 9, 8}, {11, 1, 9}, {6, 0, 10}, {10, 0, 10}, {12, 0, 10}, {-1, 0, 10},
    };
    for (const Case& c : cases) {
        uint32_t v = PAPERSIZEFROMFORM(c.code);
        EXPECT_EQ(v & 0xFFFF, c.paper) << c.code;
        EXPECT_EQ(v >> 16, c.index) << c.code;
    }
}

TEST(Layouts, SampledLayoutsCarryTheirNumbersAndForms) {
    struct Case { int id, unit, width, t00, t01, t10, t20, off0, off1; } cases[] = {
        {25, 104, 2028, 530, 530, 530, 500, 112, 240}, {24, 133, 2424, 790, 790, 790, 700, 196, 260},
        {21, 164, 2250, 1484, 500, 828, 610, 411, 589}, {20, 222, 3676, 1288, 400, 844, 650, 415, 733},
        {45, 130, 2028, 530, 530, 530, 500, 112, 240}, {65, 104, 2028, 500, 500, 500, 500, 112, 240},
        {85, 85, 2028, 500, 500, 500, 500, 112, 240},  {285, 96, 2028, 312, 312, 440, 500, 112, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const layout_descriptor* l = LayoutById(c.id);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->baseUnit, c.unit);
        EXPECT_EQ(l->baseHeight, c.unit);
        EXPECT_EQ(l->columnWidth, c.width);
        EXPECT_EQ(l->tops[0][0], c.t00);
        EXPECT_EQ(l->tops[0][1], c.t01);
        EXPECT_EQ(l->tops[1][0], c.t10);
        EXPECT_EQ(l->tops[2][0], c.t20);
        EXPECT_EQ(l->pageOffsets[0], c.off0);
        EXPECT_EQ(l->pageOffsets[1], c.off1);
        // The form follows from the layout's number modulo 20: 24 gives form 4, while 25, 45, 65,
        // 85 and 285 all give form 5.
        EXPECT_EQ(l->form, FormByCode(c.id % 20));
        ASSERT_NE(l->overdue, nullptr);
        EXPECT_EQ(l->overdue->id, 13);
        EXPECT_EQ(l->overdue->kind, 12);
        EXPECT_EQ(l->overdue->Left(), 250);
        EXPECT_EQ(l->overdue->Right(), 2028);
    }
    // The remainder alone does not make a layout: 100 and 300 leave 0, which is the code of a real
    // form, and must still be refused.
    for (int id : {19, 30, 100, 150, 270, 300}) EXPECT_EQ(LayoutById(id), nullptr) << id;
    ASSERT_NE(LayoutById(149), nullptr);
    EXPECT_EQ(LayoutById(149)->form, FormByCode(9));
}

TEST(Layouts, Layout25SectionsLookupsAndColumnTops) {
    const layout_descriptor* l = LayoutById(25);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->pagesPerSpread, 2);
    EXPECT_EQ(l->linesPerHour, 2);
    ASSERT_EQ(l->mainCount, 5);
    const int ids[] = {2, 3, 6, 4, 5}, kinds[] = {4, 12, 13, 8, 10}, lefts[] = {0, 0, 0, 0, 0},
              rights[] = {2028, 2028, 2028, 2028, 2028};
    for (int i = 0; i < 5; ++i) {
        // The lookup counts from 1 within the main sections. Two other ranges share the same
        // number space: 90 is the overdue section and 101 the first extra section. A number just
        // past the main ones, here 6, gives null.
        const section_element* s = SectionByIndex(l, i + 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->id, ids[i]);
        EXPECT_EQ(s->kind, kinds[i]);
        EXPECT_EQ(s->Left(), lefts[i]);
        EXPECT_EQ(s->Right(), rights[i]);
    }
    EXPECT_EQ(SectionByIndex(l, 90), l->overdue);
    EXPECT_EQ(SectionByIndex(l, 101)->id, 7);
    EXPECT_EQ(SectionByIndex(l, 6), nullptr);
    EXPECT_EQ(SectionByIndex(nullptr, 1), nullptr);
    // The diary's middle span is its text column.
    EXPECT_EQ(SectionByIndex(l, 4)->spans[2], 130);
    // Spans are stored as pairs of left and right edges, so elements 2 and 3 are the second span.
    // It runs from 130 to 1778 and is 1648 wide.
    EXPECT_EQ(SectionByIndex(l, 4)->spans[3], 1778);
    EXPECT_TRUE(IsColumnTop(l, 530));
    EXPECT_TRUE(IsColumnTop(l, 500));
    EXPECT_FALSE(IsColumnTop(l, 2714));
    // A section without spans must report 0 for both edges rather than read whatever its span
    // array holds.
    section_element empty;
    EXPECT_EQ(empty.Left(), 0);
    EXPECT_EQ(empty.Right(), 0);
}

// A copy of layout 25 with another number of pages and columns.
layout_descriptor Variant(int pages, int columns) {
    // The copy is shallow: mains still points at the sections of layout 25 itself. A test that
    // needs different sections has to point mains elsewhere, as the spread test does, and not
    // write through it.
    layout_descriptor d = *LayoutById(25);
    d.pagesPerSpread = static_cast<int16_t>(pages);
    d.columns = static_cast<int16_t>(columns);
    return d;
}

struct Placed { int id, page, column, top, height; };

void ExpectPlacement(const layout_descriptor* r, const std::vector<Placed>& want) {
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->mainCount, static_cast<int>(want.size()));
    EXPECT_EQ(r->extraCount, 0);
    for (size_t j = 0; j < want.size(); ++j) {
        SCOPED_TRACE(j);
        const section_element& s = r->mains[j];
        // Sections are renumbered from 1 in their new order, whatever index they had in the base
        // layout, while page and column count from 0.
        EXPECT_EQ(s.index, static_cast<int>(j + 1));
        EXPECT_EQ(s.reserve, 0);
        EXPECT_EQ(s.id, want[j].id);
        EXPECT_EQ(s.page, want[j].page);
        EXPECT_EQ(s.column, want[j].column);
        EXPECT_EQ(s.top, want[j].top);
        EXPECT_EQ(s.height, want[j].height);
    }
}

// Usable height of every page and column of form 5 under tops of 530: 5000 - 298 - 530.
constexpr int kU = 4172;

TEST(Rebuild, EachPlacementRule) {
    // The lists end at the first 0. Section 2 is the appointment grid, the one section whose
    // height depends on the printed hours; the shorter list leaves it out.
    const int16_t five[] = {2, 3, 6, 4, 5, 0}, three[] = {3, 6, 4, 0};
    // The printed day 8:00 to 9:00 needs no more than any placement gives the grid.
    const int unit = 104, first = 8 * 60, last = 8 * 60;
    // Columns fill in reading order, and the later ones take the larger share: five sections in
    // two columns split 2 and 3, and in four columns 1, 1, 1 and 2. Sections sharing a column get
    // equal heights by integer division. A third of 4172 is 1390, so the tops step by 1390 and the
    // last 2 units of the column stay free.
    struct Case { int pages, columns; const int16_t* ids; std::vector<Placed> want; } cases[] = {
        {1, 1, three, {{3, 0, 0, 530, kU / 3}, {6, 0, 0, 530 + kU / 3, kU / 3}, {4, 0, 0, 530 + 2 * (kU / 3), kU / 3}}},
        {1, 2, three, {{3, 0, 0, 530, kU}, {6, 0, 1, 530, kU / 2}, {4, 0, 1, 530 + kU / 2, kU / 2}}},
        {1, 2, five, {{2, 0, 0, 530, kU / 2}, {3, 0, 0, 530 + kU / 2, kU / 2}, {6, 0, 1, 530, kU / 3},
                      {4, 0, 1, 530 + kU / 3, kU / 3}, {5, 0, 1, 530 + 2 * (kU / 3), kU / 3}}},
        {2, 2, five, {{2, 0, 0, 530, kU}, {3, 0, 1, 530, kU}, {6, 1, 0, 530, kU},
                      {4, 1, 1, 530, kU / 2}, {5, 1, 1, 530 + kU / 2, kU / 2}}},
        {2, 2, three, {{3, 0, 0, 530, kU}, {6, 0, 1, 530, kU}, {4, 1, 0, 530, kU}}},
        {2, 1, three, {{3, 0, 0, 530, kU}, {6, 1, 0, 530, kU / 2}, {4, 1, 0, 530 + kU / 2, kU / 2}}},
        {2, 1, five, {{2, 0, 0, 530, kU / 2}, {3, 0, 0, 530 + kU / 2, kU / 2}, {6, 1, 0, 530, kU / 3},
                      {4, 1, 0, 530 + kU / 3, kU / 3}, {5, 1, 0, 530 + 2 * (kU / 3), kU / 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pages << " pages, " << c.columns << " columns, " << c.want.size());
        layout_descriptor base = Variant(c.pages, c.columns);
        layout_descriptor* r = RebuildLayout(&base, c.ids, unit, first, last);
        ExpectPlacement(r, c.want);
        EXPECT_TRUE(r->rebuilt);
        // The rebuilt layout belongs to the caller, who has to free it; base is a local copy and
        // is not freed.
        FreeLayout(r);
    }
}

TEST(Rebuild, UnknownIdsCountButAreSkippedAndTheListEndsAtFifteen) {
    layout_descriptor base = Variant(2, 1);
    // The unknown 99 still counts when the shares are worked out, so page 1 is divided for two
    // sections. It takes no place of its own, however: section 4 moves up into the first half, and
    // the lower 2086 units stay empty.
    const int16_t ids[] = {3, 99, 4, 0};
    layout_descriptor* r = RebuildLayout(&base, ids, 104, 480, 480);
    // n is 3: the first fills page 0, the second takes the first half of page 1.
    ExpectPlacement(r, {{3, 0, 0, 530, kU}, {4, 1, 0, 530, kU / 2}});
    FreeLayout(r);
    // This list has no closing 0, so only the limit of 15 stops the reading. It also shows that a
    // repeated id is placed again each time.
    int16_t many[20];
    for (int16_t& v : many) v = 3;
    r = RebuildLayout(&base, many, 104, 480, 480);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mainCount, 15) << "no more than the 15 words of the list are read";
    FreeLayout(r);
    // Ids found among the extra sections are taken from there.
    const int16_t notes[] = {7, 0};
    r = RebuildLayout(&base, notes, 104, 480, 480);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->mainCount, 1);
    EXPECT_EQ(r->mains[0].id, 7);
    EXPECT_EQ(r->mains[0].kind, 14);
    FreeLayout(r);
}

TEST(Rebuild, SpreadSpansAreReducedToTheColumn) {
    layout_descriptor base = Variant(1, 2);
    // A copy, because the next lines change it and the original is shared by the other tests. It
    // must outlive the call below, as base.mains points to it.
    section_element wide = LayoutById(25)->mains[1];
    wide.spanned = 2;
    wide.spans[2] = 2228; // across the spread: 2028 + 200
    wide.spans[3] = 4056;
    base.mains = &wide;
    base.mainCount = 1;
    const int16_t ids[] = {3, 0};
    layout_descriptor* r = RebuildLayout(&base, ids, 104, 480, 480);
    ASSERT_NE(r, nullptr);
    // One span is left, moved back by the column width of 2028: 2228 becomes 200 and 4056 becomes
    // 2028. That makes it continue exactly where the first span ends.
    EXPECT_EQ(r->mains[0].spanned, 1);
    EXPECT_EQ(r->mains[0].spans[0], 0);
    EXPECT_EQ(r->mains[0].spans[1], 200);
    EXPECT_EQ(r->mains[0].spans[2], 200);
    EXPECT_EQ(r->mains[0].spans[3], 2028);
    FreeLayout(r);
}

TEST(Rebuild, GridGrowsByWhatTheOthersOfItsColumnCanGive) {
    layout_descriptor base = Variant(2, 1);
    const int16_t five[] = {2, 3, 6, 4, 5, 0};
    // The grid and the notes start with 2086 each. A day needs one base unit plus two lines for
    // every hour, the last hour included: 8:00 to 18:00 is 11 hours. The whole day needs 104 + 208
    // x 24 = 5096, but the notes can give only 2086 - 104 = 1982, so the grid stops at 4068.
    struct Case { int first, last, grid, other, otherTop; } cases[] = {
        // 8:00 to 18:00: 104 + 104 x 2 x 11 = 2392 needed of 2086; the notes give 306.
        {8 * 60, 18 * 60, 2392, kU / 2 - 306, 530 + 2392},
        // The whole day needs more than the column holds: the other section keeps the base height.
        {0, 23 * 60 + 59, kU - 104, 104, 530 + kU - 104},
        // Already tall enough: the placement stays.
        {8 * 60, 8 * 60 + 30, kU / 2, kU / 2, 530 + kU / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        layout_descriptor* r = RebuildLayout(&base, five, 104, c.first, c.last);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mains[0].height, c.grid);
        EXPECT_EQ(r->mains[0].top, 530);
        EXPECT_EQ(r->mains[1].height, c.other);
        // The section below the grid has to move down by the amount the grid grew, or the two
        // would overlap.
        EXPECT_EQ(r->mains[1].top, c.otherTop);
        EXPECT_GE(r->mains[1].height, base.baseHeight);
        // The other page is untouched.
        EXPECT_EQ(r->mains[2].height, kU / 3);
        EXPECT_EQ(r->mains[2].top, 530);
        FreeLayout(r);
    }
    // A grid alone in its column has nobody to take from.
    const int16_t alone[] = {2, 0};
    layout_descriptor* r = RebuildLayout(&base, alone, 104, 0, 1439);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mains[0].height, kU);
    FreeLayout(r);
}

class RebuiltPass : public reporttest::HostFixture {};

TEST_F(RebuiltPass, ViewPassUsesAndFreesTheRebuiltLayout) {
    options.Set(options_block::kOwnSections, 1);
    const int16_t ids[] = {4, 2, 0};
    // The list is kept in the options as 16-bit words, hence the step of 2 bytes. It is written
    // before Start, because the layout is rebuilt while the pass is set up.
    for (int i = 0; ids[i]; ++i) options.Set(options_block::kSectionList + 2 * i, ids[i]);
    ASSERT_NE(Start(), nullptr);
    ASSERT_TRUE(pass->layout->rebuilt);
    ASSERT_EQ(pass->layout->mainCount, 2);
    EXPECT_EQ(pass->layout->mains[0].id, 4);
    // The user's order wins over the layout's own, in which section 2 comes before section 4.
    EXPECT_EQ(pass->layout->mains[1].id, 2);
    EXPECT_EQ(pass->layout->mains[1].page, 1);
    EXPECT_NE(pass->layout, LayoutById(25));
}

} // namespace
