// Page order on sheets: the slots of every print mode against a model of the
// imposition rules, what cutting, stacking and folding the printed sheets
// gives back, the printing-order comparators for every paper-handling
// combination, the page sort with its blank partners, and the turned form.
#include "report_support.h"
#include "report/format.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

using namespace cvreport;

namespace {

struct Pos {
    int sheet, side, row, column;
    bool operator<(const Pos& o) const {
        return std::tie(sheet, side, row, column) < std::tie(o.sheet, o.side, o.row, o.column);
    }
};

// The page each position gets, by the imposition rules: for each sheet q,
// row r and column k (fronts, then backs) the page the rule names.
std::map<Pos, int> Model(int mode, int n, int A, int D) {
    std::map<Pos, int> out;
    if ((mode == 3 || mode == 4) && A == 1 && D > 1) { // a turned fold form folds between its rows
        for (auto [pos, page] : Model(mode, n, D, 1)) out[{pos.sheet, pos.side, pos.column, 0}] = page;
        return out;
    }
    int C = A * D;
    int unit = (mode == 2 || mode == 4) ? 2 * C : C;
    int N = (n + unit - 1) / unit * unit;
    int S = N / unit;
    int index = 0;
    for (int side : {1, 0}) {
        if (side == 0 && !(mode == 2 || mode == 4)) break;
        for (int q = 0; q < S; ++q)
            for (int r = 0; r < D; ++r)
                for (int k = 0; k < A; ++k) {
                    int page = 0;
                    switch (mode) {
                    case 1: page = (r * A + k) * S + q + 1; break;
                    case 2:
                        page = side ? 2 * q + 2 * S * (r * A + k) + 1 : 2 * S * (r * A + A - k - 1) + 2 * q + 2;
                        break;
                    case 3: {
                        int e = r * S + q + 1;
                        page = k == 0 ? N - e + 1 : e;
                        break;
                    }
                    case 4: {
                        int m = 2 * (r * S + q);
                        page = side ? (k == 0 ? N - m : m + 1) : (k == 0 ? m + 2 : N - m - 1);
                        break;
                    }
                    case 5: page = ++index; break;
                    }
                    out[{q + 1, side, r, k}] = page;
                }
    }
    return out;
}

TEST(PageOrder, SlotsOfEveryModeAndGridMatchTheImpositionRules) {
    for (int mode = 1; mode <= 5; ++mode)
        for (int A = 1; A <= 3; ++A)
            for (int D = 1; D <= 3; ++D)
                for (int n = 1; n <= 40; ++n) {
                    SCOPED_TRACE(testing::Message() << "mode " << mode << " grid " << A << "x" << D << " pages " << n);
                    std::vector<slot_record> slots = LaySlots(mode, n, A, D);
                    std::map<Pos, int> model = Model(mode, n, A, D);
                    ASSERT_EQ(slots.size(), model.size());
                    // Laid out sheet by sheet, row by row, column by column,
                    // all fronts before all backs.
                    for (size_t i = 1; i < slots.size(); ++i) {
                        const slot_record &a = slots[i - 1], &b = slots[i];
                        EXPECT_LT(std::make_tuple(1 - a.side, a.sheet, a.row, a.column),
                                  std::make_tuple(1 - b.side, b.sheet, b.row, b.column));
                    }
                    for (const slot_record& s : slots) {
                        auto it = model.find({s.sheet, s.side, s.row, s.column});
                        ASSERT_NE(it, model.end());
                        EXPECT_EQ(s.page, it->second);
                        EXPECT_EQ(s.group, 0);
                        EXPECT_EQ(s.number, 0);
                    }
                    // Every page is printed once (a fold needs two panels).
                    if (mode < 3 || mode == 5 || A * D == 2) {
                        std::set<int> pages;
                        for (const slot_record& s : slots) pages.insert(s.page);
                        EXPECT_EQ(pages.size(), slots.size());
                        EXPECT_EQ(*pages.begin(), 1);
                        EXPECT_EQ(*pages.rbegin(), static_cast<int>(slots.size()));
                    }
                }
    EXPECT_TRUE(LaySlots(1, 0, 2, 2).empty());
    EXPECT_TRUE(LaySlots(6, 5, 2, 2).empty());
    EXPECT_TRUE(LaySlots(0, 5, 2, 2).empty());
}

// What a person gets back from the sheets: cut-and-stack stacks read in
// order; two-sided, each panel's back holds the page after its front; a
// folded two-across sheet run reads in order when nested.
TEST(PageOrder, CutStackedAndFoldedSheetsReadInOrder) {
    for (int A = 1; A <= 3; ++A)
        for (int D = 1; D <= 3; ++D)
            for (int n = 1; n <= 40; ++n) {
                SCOPED_TRACE(testing::Message() << A << "x" << D << " pages " << n);
                // Mode 1: panel positions in reading order, each a stack of sheets.
                std::vector<slot_record> s1 = LaySlots(1, n, A, D);
                std::map<Pos, int> at;
                for (const slot_record& s : s1) at[{s.sheet, s.side, s.row, s.column}] = s.page;
                int S = static_cast<int>(s1.size()) / (A * D);
                int expect = 1;
                for (int r = 0; r < D; ++r)
                    for (int k = 0; k < A; ++k)
                        for (int q = 1; q <= S; ++q) EXPECT_EQ((at[{q, 1, r, k}]), expect++);
                // Mode 2: the same stacks of leaves, each leaf front then back
                // (the back's columns run mirrored).
                std::vector<slot_record> s2 = LaySlots(2, n, A, D);
                at.clear();
                for (const slot_record& s : s2) at[{s.sheet, s.side, s.row, s.column}] = s.page;
                S = static_cast<int>(s2.size()) / (2 * A * D);
                expect = 1;
                for (int r = 0; r < D; ++r)
                    for (int k = 0; k < A; ++k)
                        for (int q = 1; q <= S; ++q) {
                            EXPECT_EQ((at[{q, 1, r, k}]), expect++);
                            EXPECT_EQ((at[{q, 0, r, A - 1 - k}]), expect++);
                        }
            }
    // Fold two-sided, two across: sheets nested in sheet order, folded in
    // the middle, read 1, 2, ... N.
    for (int n = 1; n <= 40; ++n) {
        std::vector<slot_record> s4 = LaySlots(4, n, 2, 1);
        std::map<Pos, int> at;
        for (const slot_record& s : s4) at[{s.sheet, s.side, s.row, s.column}] = s.page;
        int S = static_cast<int>(s4.size()) / 4, N = 4 * S;
        std::vector<int> read(N);
        for (int q = 1; q <= S; ++q) {
            // Leaf q of the front half: right half of the front, then left half of the back.
            read[2 * (q - 1)] = at[{q, 1, 0, 1}];
            read[2 * (q - 1) + 1] = at[{q, 0, 0, 0}];
            // The mirrored leaf in the back half of the booklet.
            read[N - 2 * q] = at[{q, 0, 0, 1}];
            read[N - 2 * q + 1] = at[{q, 1, 0, 0}];
        }
        for (int i = 0; i < N; ++i) EXPECT_EQ(read[i], i + 1) << "pages " << n << " position " << i;
    }
}

TEST(PageOrder, ThePartsWorkedExamples) {
    auto pagesOf = [](const std::vector<slot_record>& s, int sheet, int side) {
        std::vector<int> out;
        for (const slot_record& x : s)
            if (x.sheet == sheet && x.side == side) out.push_back(x.page);
        return out;
    };
    std::vector<slot_record> m1 = LaySlots(1, 9, 2, 2);
    EXPECT_EQ(m1.size(), 12u);
    EXPECT_EQ(pagesOf(m1, 1, 1), (std::vector<int>{1, 4, 7, 10}));
    std::vector<slot_record> m2 = LaySlots(2, 3, 2, 1);
    EXPECT_EQ(pagesOf(m2, 1, 1), (std::vector<int>{1, 3}));
    EXPECT_EQ(pagesOf(m2, 1, 0), (std::vector<int>{4, 2}));
    std::vector<slot_record> m3 = LaySlots(3, 4, 2, 1);
    EXPECT_EQ(pagesOf(m3, 1, 1), (std::vector<int>{4, 1}));
    EXPECT_EQ(pagesOf(m3, 2, 1), (std::vector<int>{3, 2}));
    std::vector<slot_record> m4 = LaySlots(4, 8, 2, 1);
    EXPECT_EQ(pagesOf(m4, 1, 1), (std::vector<int>{8, 1}));
    EXPECT_EQ(pagesOf(m4, 1, 0), (std::vector<int>{2, 7}));
    EXPECT_EQ(pagesOf(m4, 2, 1), (std::vector<int>{6, 3}));
    EXPECT_EQ(pagesOf(m4, 2, 0), (std::vector<int>{4, 5}));
    // A form with no panels across or down still has one position.
    EXPECT_EQ(LaySlots(1, 3, 0, 0).size(), 3u);
    EXPECT_EQ(LaySlots(2, 3, 2, 0).size(), 4u);
    // Turned two-across fold form (one across, two down): folded between
    // the rows like the form before the turn.
    std::vector<slot_record> t = LaySlots(4, 8, 1, 2);
    for (const slot_record& x : t) EXPECT_EQ(x.column, 0);
    std::vector<int> front1;
    for (const slot_record& x : t)
        if (x.sheet == 1 && x.side == 1) front1.push_back(x.page);
    EXPECT_EQ(front1, (std::vector<int>{8, 1}));
}

// The printing order as (side, sheet) runs: a key whose sort gives the
// order each paper-handling combination asks for.
struct OrderCase {
    int mode, passes, top, printed, inverted;
    bool sideFirst, frontsFirst, frontsAscending, backsAscending;
};

TEST(PageOrder, ComparatorsForEveryPaperHandlingCombination) {
    std::vector<OrderCase> cases;
    for (int top = 0; top <= 1; ++top) {
        for (int mode : {1, 3, 5})
            cases.push_back({mode, 1, top, 0, 0, true, true, top == 1, top == 1});
        for (int mode : {2, 4}) {
            // The printer prints both sides: sheet by sheet, front then back.
            cases.push_back({mode, 1, top, 0, 0, false, true, top == 1, top == 1});
            cases.push_back({mode, 1, top, 1, 1, false, true, top == 1, top == 1});
            for (int printed = 0; printed <= 1; ++printed)
                for (int inverted = 0; inverted <= 1; ++inverted) {
                    int index = 4 * top + 2 * printed + inverted;
                    OrderCase c{mode, 2, top, printed, inverted, true, true, true, true};
                    if (index == 0 || index == 3) c.frontsAscending = false;
                    if (index >= 4) c.frontsFirst = false;
                    if (index == 5 || index == 6) c.backsAscending = false;
                    cases.push_back(c);
                }
        }
    }
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " passes " << c.passes << " top " << c.top
                                        << " printed side " << c.printed << " inverted " << c.inverted);
        paper_handling h;
        h.firstSheetOnTop = static_cast<int16_t>(c.top);
        h.pass2OnPrintedSide = static_cast<int16_t>(c.printed);
        h.pass2SideInverted = static_cast<int16_t>(c.inverted);
        std::vector<slot_record> slots = LaySlots(c.mode, 13, 2, 2);
        std::vector<slot_record> sorted = slots;
        std::sort(sorted.begin(), sorted.end(), [&](const slot_record& a, const slot_record& b) {
            return CompareSlotsForPrinting(a, b, c.mode, h, c.passes) < 0;
        });
        auto key = [&](const slot_record& s) {
            bool front = s.side == 1;
            int sideRank = c.mode == 2 || c.mode == 4 ? (front == c.frontsFirst ? 0 : 1) : 0;
            bool asc = front ? c.frontsAscending : c.backsAscending;
            int sheet = asc ? s.sheet : -s.sheet;
            return c.sideFirst ? std::make_tuple(sideRank, sheet, int(s.row), int(s.column))
                               : std::make_tuple(sheet, sideRank, int(s.row), int(s.column));
        };
        std::vector<slot_record> expected = slots;
        std::sort(expected.begin(), expected.end(),
                  [&](const slot_record& a, const slot_record& b) { return key(a) < key(b); });
        ASSERT_EQ(sorted.size(), expected.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            EXPECT_EQ(sorted[i].page, expected[i].page) << "position " << i;
            EXPECT_EQ(sorted[i].side, expected[i].side);
        }
        // Distinct slots never compare equal.
        for (size_t i = 0; i + 1 < sorted.size(); ++i)
            EXPECT_NE(CompareSlotsForPrinting(sorted[i], sorted[i + 1], c.mode, h, c.passes), 0);
    }
}

// REARRANGEPAGES on a view pass of layout 25 (pages in pairs) and of the
// one-page day (single pages), through the virtual printer.
class Rearrange : public reporttest::HostFixture {
protected:
    std::vector<page_record> Pages() {
        std::vector<page_record> out;
        for (int32_t i = 0; i < pass->pages.Count(); ++i) out.push_back(page_record::Unpack(pass->pages.Get(i)));
        return out;
    }
    std::vector<slot_record> Slots() {
        std::vector<slot_record> out;
        for (int32_t i = 0; i < pass->slots.Count(); ++i) out.push_back(slot_record::Unpack(pass->slots.Get(i)));
        return out;
    }
    // Puts a page of group g at the end of the page store.
    void Put(int group, int kind, int number, int layout = 25) {
        pass->blockSerial = static_cast<int16_t>(group);
        pass->startDate = un_date_time::Make(2026, 3, static_cast<unsigned>(number));
        SETPAGEDATA(pass, pass->pages.Count(), layout, number, kind);
    }
};

TEST_F(Rearrange, PagePairsSortedAndABlankPartnerAfterAnOddRunInTwoPasses) {
    options.Set(options_block::kTwoSided, 1); // the virtual printer has no duplex: two passes
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(output::Passes(), 2);
    ASSERT_EQ(pass->printMode, 4);
    ASSERT_EQ(pass->pages.Count(), 2) << "two blank records before a page pair";
    // Group 1: right page put before the left one and one continuation page;
    // group 2: two continuation pages (even: no partner).
    Put(1, 1, 3);
    Put(1, 3, 2);
    Put(1, 0, 1);
    Put(2, 0, 4);
    Put(2, 3, 5);
    Put(2, 3, 6);
    Put(2, 1, 7);
    REARRANGEPAGES(pass);
    std::vector<page_record> p = Pages();
    std::vector<std::pair<int, int>> got; // (kind, number)
    for (const page_record& r : p) got.push_back({r.kind, r.number});
    std::vector<std::pair<int, int>> want = {{0, 0}, {0, 0}, {0, 1}, {3, 2}, {2, 0}, {1, 3},
                                             {0, 4}, {3, 5}, {3, 6}, {1, 7}};
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].index, i);
    EXPECT_EQ(p[4].group, 1);
    EXPECT_EQ(p[4].layout, 25);
    // Fold two-sided on 2 x 2 panels: 9 pages raise to 16 slots; each slot
    // carries its page's fields, the ones past the last page stay blank.
    std::vector<slot_record> s = Slots();
    ASSERT_EQ(s.size(), 16u);
    int blank = 0;
    for (const slot_record& x : s) {
        if (x.page > 9) {
            ++blank;
            EXPECT_EQ(x.number, 0);
            EXPECT_EQ(x.layout, 0);
            EXPECT_EQ(x.date.value, 0u);
            continue;
        }
        const page_record& r = p[x.page];
        EXPECT_EQ(x.number, r.number);
        EXPECT_EQ(x.kind, r.kind);
        EXPECT_EQ(x.group, r.group);
        EXPECT_EQ(x.layout, r.layout);
        EXPECT_EQ(x.date, r.start);
    }
    EXPECT_EQ(blank, 7);
    // Two passes: one whole side in the first half.
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(s[i].side, s[0].side);
    for (size_t i = 9; i < 16; ++i) EXPECT_EQ(s[i].side, s[8].side);
    EXPECT_NE(s[0].side, s[8].side);
}

TEST_F(Rearrange, NoPartnerInOnePassAndSinglePagesSortedByKind) {
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(output::Passes(), 1);
    Put(1, 0, 1);
    Put(1, 3, 2);
    Put(1, 1, 3);
    REARRANGEPAGES(pass);
    std::vector<page_record> p = Pages();
    ASSERT_EQ(p.size(), 4u) << "no blank partner in one pass";
    EXPECT_EQ(p[1].kind, 0);
    EXPECT_EQ(p[2].kind, 3);
    EXPECT_EQ(p[3].kind, 1);
    // The single-page order: kind 1, then 0, then continuation pages.
    STOPVIEWPASS(pass);
    options.Set(options_block::kOnePage, 1); // the one-page day: one page per spread
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(pass->layout->id, 45);
    Put(1, 3, 10, 45);
    Put(1, 0, 11, 45);
    Put(1, 1, 12, 45);
    Put(0, 3, 9, 45);
    pass->printMode = 1;
    REARRANGEPAGES(pass);
    p = Pages();
    std::vector<int> numbers;
    for (const page_record& r : p) numbers.push_back(r.number);
    EXPECT_EQ(numbers, (std::vector<int>{0, 9, 12, 11, 10}));
    // Cut-and-stack on 2 x 2, first sheet on top: one sheet, row by row.
    std::vector<slot_record> s = Slots();
    ASSERT_EQ(s.size(), 4u);
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].sheet, 1);
        EXPECT_EQ(s[i].row * 2 + s[i].column, static_cast<int>(i));
        EXPECT_EQ(s[i].page, i + 1);
        EXPECT_EQ(s[i].number, numbers[i + 1]);
    }
}

TEST_F(Rearrange, NoPartnerForSinglePagesInTwoPasses) {
    options.Set(options_block::kTwoSided, 1);
    options.Set(options_block::kOnePage, 1);
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(output::Passes(), 2);
    ASSERT_EQ(pass->layout->pagesPerSpread, 1);
    Put(1, 0, 1, 45);
    Put(1, 3, 2, 45);
    REARRANGEPAGES(pass);
    EXPECT_EQ(pass->pages.Count(), 3) << "a partner only for page pairs";
}

TEST_F(Rearrange, LastSheetFirstWhenTheFirstSheetDoesNotLieOnTop) {
    settings.handling.firstSheetOnTop = 0;
    ASSERT_NE(Start(), nullptr);
    for (int i = 1; i <= 9; ++i) Put(1, 3, i);
    pass->printMode = 1;
    REARRANGEPAGES(pass);
    std::vector<slot_record> s = Slots();
    ASSERT_EQ(s.size(), 12u);
    std::vector<int> sheets;
    for (const slot_record& x : s) sheets.push_back(x.sheet);
    EXPECT_EQ(sheets, (std::vector<int>{3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}));
    EXPECT_EQ(s[0].page, 3) << "the last sheet's first position: pages 3, 6, 9, 12";
}

TEST_F(Rearrange, NoPagesNoSlots) {
    ASSERT_NE(Start(), nullptr);
    REARRANGEPAGES(pass);
    EXPECT_EQ(pass->slots.Count(), 0);
    REARRANGEPAGES(nullptr);
}

TEST(TurnedForm, AQuarterTurnClockwise) {
    int count = 0;
    const paper_form* table = FormTable(&count);
    for (int i = 0; i < count; ++i) {
        const paper_form& o = table[i];
        SCOPED_TRACE(o.code);
        paper_form f = o;
        f.fromPrinter = 1;
        TurnPaperForm(&f);
        // Each field's new place is checked through the view pass's start;
        // here: every form of the table, the words that stay, four turns.
        EXPECT_EQ(f.orientation, o.orientation == 2 ? 1 : 2);
        EXPECT_EQ(f.shortPanelHeight, o.shortPanelHeight);
        EXPECT_EQ(f.mode, o.mode);
        EXPECT_EQ(f.fromPrinter, 0);
        // The table's sheet invariants hold turned as well.
        EXPECT_EQ(f.width, f.leftOffset + f.across * f.panelWidth + f.rightOffset);
        EXPECT_EQ(f.length, f.topOffset + f.down * f.panelHeight + f.bottomOffset);
        // Four quarter turns give the form back (the printer word aside).
        paper_form g = f;
        TurnPaperForm(&g);
        TurnPaperForm(&g);
        TurnPaperForm(&g);
        paper_form want = o;
        want.fromPrinter = 0;
        EXPECT_EQ(std::memcmp(&g, &want, sizeof g), 0);
    }
    paper_form odd;
    odd.orientation = 0;
    TurnPaperForm(&odd);
    EXPECT_EQ(odd.orientation, 2) << "any other orientation becomes 2";
}

} // namespace
