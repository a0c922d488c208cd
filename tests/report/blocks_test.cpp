// The list blocks of the day pages on layout 25 through a scripted host:
// diary lines, expenses, tasks and upcoming events with their extra bytes,
// the phone-call paragraph in both forms, names, the POSTNET pattern, and the
// items drawn into a PDF read back with their boxes.
#include "report_support.h"
#include "scripted_host.h"

#include <cstring>
#include <map>

using namespace cvreport;

namespace {

// What an item holds: its paragraph's text bytes and the bytes behind it.
struct ItemContent {
    data_entry entry;
    std::string text;           // the paragraph's text runs, concatenated
    std::vector<uint8_t> extra; // after the paragraph
    // The whole item as stored. ItemsOf cuts it in two: the paragraph goes to text, and the bytes
    // from the end of the paragraph onward go to extra.
    std::vector<uint8_t> all;
    // The zero-ended texts of the extra bytes from offset at.
    std::vector<std::string> Texts(size_t at = 0) const {
        std::vector<std::string> out;
        // Each text is read up to its zero and the step goes one byte past it, so an empty text
        // still counts: a lone zero byte gives one empty string, and no bytes at all give an empty
        // list. The bytes must therefore end in a zero.
        while (at < extra.size()) {
            std::string s(reinterpret_cast<const char*>(extra.data() + at));
            at += s.size() + 1;
            out.push_back(s);
        }
        return out;
    }
    // Low byte first: the bytes 14, 0 give 14. Both bytes must be there, because the index isn't
    // checked.
    int Word(size_t at = 0) const { return extra[at] | (extra[at + 1] << 8); }
};

// Fixture for the list sections. A test sets its options, calls Start itself, scripts entries into
// a host, runs the formatter and then reads the stored items back with ItemsOf.
class Blocks : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // The tests below run with -2, the value that prints a phone call as the full card, unless
        // they set another before Start.
        options.Set(options_block::kMaxLines, -2);
    }
    // Reads the items of one section back from the pass's page file, in the order of the item
    // index. The index gives each item's offset and length; the file holds its bytes.
    std::vector<ItemContent> ItemsOf(int section) {
        std::vector<ItemContent> out;
        // The items were written through the same stream, and C requires a flush or a seek between
        // writing and reading it.
        std::fflush(pass->pageFile);
        for (int32_t i = 0; i < pass->items.Count(); ++i) {
            data_entry e = data_entry::Unpack(pass->items.Get(i));
            if (e.section != section) continue;
            ItemContent c;
            c.entry = e;
            c.all.resize(e.bytes);
            std::fseek(pass->pageFile, e.offset, SEEK_SET);
            EXPECT_EQ(std::fread(c.all.data(), 1, c.all.size(), pass->pageFile), c.all.size());
            // The paragraph is unpacked with the pass's own fonts and unit. The pointer returned
            // marks its end, and so the start of the extra bytes.
            PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
            const uint8_t* at = p.ExtractParagraph(c.all.data(), c.all.data() + c.all.size());
            EXPECT_NE(at, nullptr);
            // The failure is already recorded. Without an end of the paragraph there is nothing to
            // cut at, so the item is left out and the size checks of the caller fail too.
            if (!at) continue;
            c.text.assign(reinterpret_cast<const char*>(p.text), p.textLength);
            c.extra.assign(at, static_cast<const uint8_t*>(c.all.data() + c.all.size()));
            out.push_back(c);
        }
        // Back to the end, so that items written after this call are appended and don't overwrite
        // stored ones. The seek is also what C asks for between reading and writing.
        std::fseek(pass->pageFile, 0, SEEK_END);
        return out;
    }
    // A Tuesday. The expected texts "3/10/26" and "Mar 10" come from this date.
    const un_date_time day = un_date_time::Make(2026, 3, 10);
    // Section indexes of layout 25.
    static constexpr int kTasks = 2, kUpcoming = 3, kDiary = 4, kExpenses = 5;
};

reporttest::ScriptedEntry E(unsigned start, unsigned end, const char* text, const char* second) {
    reporttest::ScriptedEntry e;
    e.startMinute = start;
    e.endMinute = end;
    e.text = text;
    e.second = second;
    return e;
}

// A person with gaps on purpose: phones 0 and 3 only, a second address with just a city, and a
// third value without a label. The expected texts show that gaps leave no trace and that a value
// without a label prints without the dash.
people_record Caller() {
    people_record p;
    p.last = "Lee";
    p.first = "Ann";
    p.middle = "M";
    p.title = "Buyer";
    p.company = "Acme";
    p.address[0][0] = "12 Main St";
    p.address[0][3] = "Springfield";
    p.address[0][4] = "IL";
    p.address[0][5] = "62701";
    p.address[0][6] = "USA";
    p.address[1][3] = "Dover";
    std::snprintf(p.phones[0], sizeof p.phones[0], "555-1234");
    std::snprintf(p.phones[3], sizeof p.phones[3], "555-9999");
    p.further[1] = "Likes tea";
    p.values[0] = "Blue";
    p.labels[0] = "Colour";
    p.values[2] = "Tall";
    return p;
}

TEST_F(Blocks, DiaryLinesNumberedFromOneEachDayWithDurations) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    reporttest::ScriptedEntry met = E(9 * 60, un_date_time::kNoTime, "Met the printer", "Acme");
    // Durations are in minutes: 95 is 1 * 60 + 35 and prints as 1:35, and the 725 further down
    // prints as 12:05.
    met.duration = 95;
    reporttest::ScriptedEntry empty;
    reporttest::ScriptedEntry prefixed = E(un_date_time::kNoTime, un_date_time::kNoTime, "budget", "");
    prefixed.prefix = "Re: ";
    // A duration of zero prints as an empty text, not as 0:00.
    prefixed.duration = 0;
    reporttest::ScriptedEntry hour = prefixed;
    hour.duration = 60 * 12 + 5;
    for (const auto& e : {met, empty, prefixed, hour}) host.Add(4, e);
    // Both ends of the range count. The host hands the same four entries to each of the two days,
    // which makes the eight items checked below.
    ASSERT_EQ(FORMATDAILY(&host.context, day, un_date_time::Make(2026, 3, 11)), 1);
    std::vector<ItemContent> items = ItemsOf(kDiary);
    ASSERT_EQ(items.size(), 8u);
    const char* durations[4] = {"1:35", "", "", "12:05"};
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const ItemContent& c = items[i];
        EXPECT_EQ(c.entry.renderKind, kRenderDiary);
        // The extra bytes of a diary item start with its line number as a two-byte word, so its
        // texts begin at offset 2. Item 5 is the second entry of the second day: 5 % 4 + 1 = 2.
        EXPECT_EQ(c.Word(), static_cast<int>(i % 4 + 1)) << "numbered from 1 on each day";
        // The fourth span of layout 25's diary is empty: no date text.
        EXPECT_EQ(c.Texts(2), std::vector<std::string>{durations[i % 4]});
        EXPECT_GE(c.entry.bottom - c.entry.top, pass->unit);
    }
    EXPECT_NE(items[0].text.find("(Acme)"), std::string::npos) << items[0].text;
    EXPECT_NE(items[0].text.find("Met the printer"), std::string::npos);
    EXPECT_EQ(items[1].text, "") << "no heading without a second text";
    EXPECT_EQ(items[1].entry.bottom - items[1].entry.top, pass->unit) << "an empty entry is one line high";
    EXPECT_EQ(items[2].text.find("Re: budget"), 0u) << items[2].text;
    EXPECT_EQ(items[2].entry.top, items[1].entry.bottom) << "items follow one another";
}

TEST_F(Blocks, ExpensesWithTypeAndAmountText) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    reporttest::ScriptedEntry taxi = E(un_date_time::kNoTime, un_date_time::kNoTime, "Taxi to the airport", "");
    taxi.expenseType = "Travel";
    // Amounts are in hundredths: 1250 prints as $12.50. A negative one goes in parentheses instead
    // of taking a minus sign, so -5 prints as ($0.05).
    taxi.amount = 1250;
    reporttest::ScriptedEntry refund = E(un_date_time::kNoTime, un_date_time::kNoTime, "Refund", "Visa");
    refund.amount = -5;
    host.Add(5, taxi);
    host.Add(5, refund);
    ASSERT_EQ(FORMATDAILY(&host.context, day, day), 1);
    std::vector<ItemContent> items = ItemsOf(kExpenses);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].entry.renderKind, kRenderExpense);
    // The expense type and a colon come straight before the text, with no space between.
    EXPECT_EQ(items[0].text.find("Travel:Taxi"), 0u) << items[0].text;
    EXPECT_EQ(items[0].Texts(), std::vector<std::string>{"$12.50"}) << "no date: the third span is empty";
    EXPECT_NE(items[1].text.find("(Visa)"), std::string::npos);
    EXPECT_EQ(items[1].Texts(), std::vector<std::string>{"($0.05)"});
}

TEST_F(Blocks, TasksAndUpcomingEventsWithCodesAndDates) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    reporttest::ScriptedEntry proofs = E(9 * 60, 10 * 60, "Proofs", "");
    proofs.code = "A1";
    // The end lies one day after the start, on March 11, and this alone makes the heading a date
    // range. The second entry has the same hours but ends on its own day and gets no heading.
    proofs.endDays = 1;
    reporttest::ScriptedEntry sameDay = E(9 * 60, 10 * 60, "Call back", "");
    sameDay.code = "B12345"; // a code fills its six bytes
    // The number given to Add isn't the section index that ItemsOf takes: tasks go in under 3 and
    // are read from section 2, upcoming events go in under 6 and are read from section 3.
    host.Add(3, proofs);
    host.Add(3, sameDay);
    host.Add(6, E(un_date_time::kNoTime, un_date_time::kNoTime, "Trade show", ""));
    ASSERT_EQ(FORMATDAILY(&host.context, day, day), 1);
    std::vector<ItemContent> tasks = ItemsOf(kTasks), upcoming = ItemsOf(kUpcoming);
    ASSERT_EQ(tasks.size(), 2u);
    ASSERT_EQ(upcoming.size(), 1u);
    EXPECT_EQ(tasks[0].entry.renderKind, kRenderTask);
    EXPECT_EQ(tasks[0].text.find("3/10/26-3/11/26"), 0u) << "two days: the date range heads it: " << tasks[0].text;
    EXPECT_EQ(tasks[0].Texts(), std::vector<std::string>{"A1"});
    EXPECT_EQ(tasks[1].text.find("Call back"), 0u) << "one day: no time text: " << tasks[1].text;
    // Six characters go in and five come out, as the closing zero needs the last of the six bytes.
    EXPECT_EQ(tasks[1].Texts(), std::vector<std::string>{"B1234"});
    EXPECT_EQ(upcoming[0].text.find("Mar 10"), 0u) << upcoming[0].text;
    EXPECT_NE(upcoming[0].text.find("Trade show"), std::string::npos);
}

// One form of the paragraph: two option values, the texts its first part must contain and those it
// must not.
struct PhoneCase {
    int maxLines;
    int companyFirst;
    std::vector<std::string> present, absent;
};

class PhoneCall : public Blocks, public ::testing::WithParamInterface<PhoneCase> {};

TEST_P(PhoneCall, ParagraphFormByLineLimit) {
    const PhoneCase& pc = GetParam();
    // Replaces the -2 that SetUp stored. Like the other options, it is set before Start is called.
    options.Set(options_block::kMaxLines, static_cast<int16_t>(pc.maxLines));
    options.Set(options_block::kCompanyFirst, static_cast<int16_t>(pc.companyFirst));
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    people_record p = Caller();
    reporttest::ScriptedEntry call = E(9 * 60, un_date_time::kNoTime,
                                   "Wants the new catalogue. Second line. Third line. Fourth line.", "Re: order");
    call.type = kEntryPhoneCall;
    call.people = &p;
    host.Add(3, call);
    ASSERT_EQ(FORMATDAILY(&host.context, day, day), 1);
    // The full card may be cut into the next panel's block: its parts in order.
    std::vector<ItemContent> tasks = ItemsOf(kTasks);
    ASSERT_GE(tasks.size(), 1u);
    std::string t;
    // When the card is cut, only the item with firstLine 0 is searched. If there is none, t stays
    // empty and the checks for present texts fail.
    for (const ItemContent& c : tasks) if (c.entry.firstLine == 0) t = c.text;
    for (const std::string& s : pc.present) EXPECT_NE(t.find(s), std::string::npos) << s << " in " << t;
    for (const std::string& s : pc.absent) EXPECT_EQ(t.find(s), std::string::npos) << s << " in " << t;
    // The second text heads the paragraph in every form, in parentheses, ahead of the name.
    EXPECT_EQ(t.find("(Re: order)"), 0u) << t;
}

// The paragraph's runs are joined without separators, so neighbours touch: "Lee, Ann M", "Buyer"
// and "Acme" read as "Lee, Ann MBuyerAcme". One long string thus checks both the texts and their
// order. "Acme - " must be absent from the full card because only the compact form joins name and
// company with a dash.
INSTANTIATE_TEST_SUITE_P(
    Forms, PhoneCall,
    ::testing::Values(
        // The full card: name, title, company, the first address's lines
        // (the second prints its city alone), phones, further texts, user
        // fields with their labels, the note.
        PhoneCase{-2, 0, {"Lee, Ann MBuyerAcme12 Main St", "Springfield, IL  62701USADover", "555-1234555-9999",
                          "Likes tea", "Blue - ColourTall", "Wants the new catalogue."}, {"Acme - "}},
        PhoneCase{-2, 1, {"AcmeLee, Ann MBuyer12 Main St"}, {}},
        // The compact form: name and company on one line, the phones, no
        // address.
        PhoneCase{3, 0, {"Lee, Ann M - Acme", "555-1234555-9999", "Wants"}, {"Springfield", "Likes tea", "Blue"}},
        PhoneCase{3, 1, {"Acme - Lee, Ann M"}, {"Springfield"}},
        // -1: the note is left out.
        PhoneCase{-1, 0, {"Lee, Ann M - Acme", "555-1234"}, {"Wants"}}));

TEST(NameText, OrdersPlaceholdersAndInitials) {
    // The placeholder counts as a missing name and is never printed; null and empty parts count as
    // missing too. Order 1 puts the last name first, with a comma only if a first name follows.
    // The initial comes from the last name, else the first, else the middle, and is 0 when all are
    // missing.
    const char* kNo = people_record::kNoName;
    struct Case {
        const char *last, *first, *middle;
        int order;
        std::string text;
        char initial;
    } cases[] = {
        {"Lee", "Ann", "M", 1, "Lee, Ann M", 'L'},
        {"Lee", "Ann", "M", 0, "Ann M Lee", 'L'},
        {"Lee", "Ann", "", 1, "Lee, Ann", 'L'},
        {kNo, "Ann", "M", 1, "Ann M", 'A'},
        {kNo, "Ann", "M", 0, "Ann M", 'A'},
        {"Lee", kNo, "M", 1, "Lee M", 'L'},
        {"Lee", kNo, nullptr, 0, "Lee", 'L'},
        {kNo, kNo, "Prince", 1, "Prince", 'P'},
        {kNo, kNo, "", 0, "", 0},
        {nullptr, nullptr, nullptr, 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        people_record p;
        p.last = c.last;
        p.first = c.first;
        p.middle = c.middle;
        // Starts as a letter no case expects, so that an initial left unwritten shows up, also
        // where 0 is expected.
        char initial = 'x';
        EXPECT_EQ(NameText(&p, c.order, &initial), c.text);
        EXPECT_EQ(initial, c.initial);
    }
    char initial = 'x';
    EXPECT_EQ(NameText(nullptr, 1, &initial), "");
    EXPECT_EQ(initial, 0);
}

// The standard's code: each digit two full bars among five weighing 7, 4, 2,
// 1, 0 (the digit their sum, 0 the sum 11), framed by full bars, a check
// digit bringing the digit sum to a multiple of ten.
std::string ReferencePostnet(const std::string& digits) {
    // The ten pairs of these weights have ten different sums, 1 to 9 and 11, so the first pair
    // found is the only one. Digit 5 is 4 + 1, the second and fourth bars: 01010.
    const int weights[5] = {7, 4, 2, 1, 0};
    auto bars = [&](int d) {
        int target = d == 0 ? 11 : d;
        for (int a = 0; a < 5; ++a)
            for (int b = a + 1; b < 5; ++b)
                if (weights[a] + weights[b] == target) {
                    std::string s = "00000";
                    s[a] = s[b] = '1';
                    return s;
                }
        return std::string();
    };
    std::string out = "1";
    int sum = 0;
    for (char c : digits) {
        out += bars(c - '0');
        sum += c - '0';
    }
    // The outer remainder turns a 10 into 0 when the sum is already a multiple of ten. For 62701
    // the sum is 16 and the check digit 4.
    return out + bars((10 - sum % 10) % 10) + "1";
}

TEST(Postnet, PatternsAgainstTheStandardsTable) {
    struct Case {
        const char* code;
        const char* digits; // null: not encodable
    } cases[] = {
        {"62701", "62701"},
        {"00000", "00000"},
        {"99999", "99999"},
        {"12345-6789", "123456789"},
        {"123456789", "123456789"},
        {"12345-6789-01", "12345678901"},
        {"-1-2-3-4-5-", "12345"},
        {"1234", nullptr},
        {"12345678", nullptr},
        {"1234567890", nullptr},
        {"123456789012", nullptr},
        {"12345 6789", nullptr},
        {"1234a", nullptr},
        {"K1A 0B1", nullptr},
        {"", nullptr},
        {"-----", nullptr},
    };
    // Hyphens are dropped wherever they stand, and then exactly 5, 9 or 11 digits must remain. A
    // space or a letter refuses the whole code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Filled beforehand, so that a refused code has to clear the pattern and not just leave it
        // alone.
        std::string pattern = "stale";
        int ok = PostnetPattern(c.code, &pattern);
        if (!c.digits) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(pattern, "");
            continue;
        }
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(pattern, ReferencePostnet(c.digits));
        // Two frame bars and five bars for each digit and the check digit: 32 bars for 5 digits,
        // 52 for 9, 62 for 11.
        EXPECT_EQ(pattern.size(), 2 + 5 * (std::strlen(c.digits) + 1));
    }
    EXPECT_EQ(PostnetPattern(nullptr, nullptr), 0);
    std::string nine;
    ASSERT_EQ(PostnetPattern("12345-6789", &nine), 1);
    // The check digit starts at offset 46, after the opening bar and 9 * 5 = 45 bars of digits.
    EXPECT_EQ(nine.size(), 52u);
    // 1+2+...+9 = 45: check digit 5.
    EXPECT_EQ(nine.substr(46, 5), "01010");
}

// Draws the list items of layout 25 and reads the texts back with their boxes.
TEST_F(Blocks, DrawnItemsPutTheirTextsInTheirSpans) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    reporttest::ScriptedEntry task = E(9 * 60, un_date_time::kNoTime, "Proofs", "");
    task.code = "Q7";
    host.Add(3, task);
    reporttest::ScriptedEntry diary = E(un_date_time::kNoTime, un_date_time::kNoTime, "Visited", "");
    diary.duration = 95;
    host.Add(4, diary);
    host.Add(4, E(un_date_time::kNoTime, un_date_time::kNoTime, "Called", ""));
    reporttest::ScriptedEntry taxi = E(un_date_time::kNoTime, un_date_time::kNoTime, "Taxi", "");
    taxi.amount = 1250;
    host.Add(5, taxi);
    ASSERT_EQ(FORMATDAILY(&host.context, day, day), 1);
    ASSERT_TRUE(output::StartDocument("Lists"));
    ASSERT_TRUE(output::StartSheet());
    output::SetSheetMapping(1);
    std::fflush(pass->pageFile);
    // One state serves all the draws, because the diary renderer passes the next line number on
    // through it from item to item.
    diary_state state;
    std::vector<int> lines;
    std::map<int, block_record> blockOf;
    for (int page = 1; page <= 2; ++page) {
        output::SetPanelMapping(0, page - 1, pass->form.leftMargin, false);
        for (int32_t bi = 0; bi < pass->blocks.Count(); ++bi) {
            block_record b = block_record::Unpack(pass->blocks.Get(bi));
            if (b.page != page) continue;
            blockOf[b.section] = b;
            for (int32_t i = 0; i < pass->items.Count(); ++i) {
                data_entry e = data_entry::Unpack(pass->items.Get(i));
                // Serial, section and block key must all agree for an item to belong to a block;
                // the section alone may match blocks of other panels.
                if (e.serial != b.serial || e.section != b.section || e.blockKey != b.blockKey) continue;
                std::vector<uint8_t> bytes(e.bytes);
                std::fseek(pass->pageFile, e.offset, SEEK_SET);
                ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), pass->pageFile), bytes.size());
                DrawBlockItem(pass, b, e, bytes.data(), bytes.size(), &state);
                if (e.renderKind == kRenderDiary) {
                    lines.push_back(state.nextLine);
                    // An item's top and bottom count from the top of its block, so the block's top
                    // is added to get the place on the panel.
                    EXPECT_EQ(state.ruleY, b.top + e.bottom);
                }
            }
        }
    }
    std::fseek(pass->pageFile, 0, SEEK_END);
    // The sheet and then the document must be ended before the finished PDF can be fetched and its
    // word boxes read.
    ASSERT_EQ(output::EndSheet(), 1);
    ASSERT_EQ(output::EndDocument(), 1);
    EXPECT_EQ(lines, (std::vector<int>{2, 3})) << "the renderer learns the next free line number";
    std::string boxes = reporttest::KeepAndReadBoxes(print::FinishedDocuments().back(), "list_blocks.pdf");
    // A word that isn't found leaves both values as they were. Each call is therefore asserted, or
    // the next check would use the box of the word before.
    auto box = [&](const std::string& word, double* xMin, double* xMax) {
        reporttest::WordBox w;
        if (!reporttest::FindWord(boxes, word, &w)) return false;
        *xMin = w.xMin;
        *xMax = w.xMax;
        return true;
    };
    // From thousandths of an inch to PDF points, 72 to the inch: 1870 becomes 134.64. The
    // tolerance of 2.0 points below is about 28 units.
    const double k = 72.0 / 1000;
    const int lo = pass->lineOffset;
    // Panel (0, 0) of form 5 starts at x 1870 of the sheet.
    const double page1 = 1870;
    double a = 0, b = 0;
    ASSERT_TRUE(box("Taxi", &a, &b));
    // Solves xMin = (page2 + lo) * k for the panel's left edge, so the later checks on this panel
    // are relative to the place where "Taxi" was drawn.
    const double page2 = a / k - lo; // the expense paragraph across span 0 gives the panel's left edge
    ASSERT_TRUE(box("Q7", &a, &b)) << boxes;
    EXPECT_NEAR((a + b) / 2, (page1 + 100) * k, 2.0) << "the code centred in span 0";
    ASSERT_TRUE(box("Proofs", &a, &b));
    EXPECT_NEAR(a, (page1 + 200 + lo) * k, 2.0) << "the paragraph in span 1";
    ASSERT_TRUE(box("1:35", &a, &b));
    EXPECT_NEAR((a + b) / 2, (page2 + (1778 + 2028) / 2.0) * k, 2.0) << "the duration centred in span 2";
    ASSERT_TRUE(box("1", &a, &b));
    // Span 0 of the diary runs from 0 to 130, so its middle is 65.
    EXPECT_NEAR((a + b) / 2, (page2 + 65) * k, 2.0) << "the line number centred in span 0";
    ASSERT_TRUE(box("Visited", &a, &b));
    EXPECT_NEAR(a, (page2 + 130 + lo) * k, 2.0);
    ASSERT_TRUE(box("$12.50", &a, &b));
    // Right-aligned text is checked by its right edge, b, which stays lo units inside the span's
    // end at 2028.
    EXPECT_NEAR(b, (page2 + 2028 - lo) * k, 2.0) << "the amount right-aligned in span 1";
}

} // namespace

namespace {

// March 2026 starts on a Sunday.
TEST(MonthCells, RightPageAndCellPlaceOnOneAndTwoPageLayouts) {
    section_element cell{2, 1, 900, 0, 0, 0, 0, 1, {0, 100, 100, 1000, 0, 0, 0, 0}, 6};
    layout_descriptor two;
    two.pagesPerSpread = 2;
    two.dayCellWidth = 1000;
    two.baseHeight = 50;
    two.tops[0][0] = 400;
    two.tops[1][0] = 300;
    two.mainCount = 1;
    two.mains = &cell;
    // Copied once the other fields are filled in, so the two layouts differ only in the number of
    // pages.
    layout_descriptor one = two;
    one.pagesPerSpread = 1;
    // Row and column count from 0. With Sunday first, March 1 is in column 0 and the 10th is cell
    // 9: row 1, column 2. With Monday first, March 1 is in column 6 and the 10th is cell 9 + 6 =
    // 15: row 2, column 1. Columns 3 to 6 go on the right page.
    struct Case {
        int day;
        bool monday, right;
        int row, column;
    } cases[] = {
        {10, false, false, 1, 2}, // Tuesday
        {10, true, false, 2, 1},
        {11, false, true, 1, 3}, // Wednesday
        {11, true, false, 2, 2},
        {12, true, true, 2, 3}, // Thursday
        {14, false, true, 1, 6}, // Saturday
        {15, false, false, 2, 0}, // Sunday
        {15, true, true, 2, 6},
        {1, true, true, 0, 6},
        {31, true, false, 5, 1}, // the sixth row
    };
    report_settings settings;
    view_pass pass;
    // The pass holds a pointer, so the week start changed in the loop reaches the next call
    // without a new pass.
    pass.settings = &settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day * 10 + c.monday);
        un_date_time d = un_date_time::Make(2026, 3, c.day);
        settings.mondayStart = c.monday;
        EXPECT_EQ(IsRightPageDate(d, c.monday), c.right);
        gdi::RECT r{};
        int page = c.right ? 1 : 0;
        ASSERT_TRUE(MonthCellRect(&pass, &two, d, page, &r));
        EXPECT_FALSE(MonthCellRect(&pass, &two, d, 1 - page, &r)) << "nothing on the other page";
        // Asked again so that the checks below don't depend on what the refused call left in r.
        ASSERT_TRUE(MonthCellRect(&pass, &two, d, page, &r));
        // The left page keeps its first cell width free, and the right page starts with column 3.
        // For the 10th with Sunday first, x is 1000 * 3 = 3000 and y is 400 + 50 + 900 = 1350; the
        // 11th is on the right page at x 0 and y 300 + 50 + 900 = 1250.
        int x = c.right ? 1000 * (c.column - 3) : 1000 * (c.column + 1);
        int y = (c.right ? 300 : 400) + 50 + 900 * c.row;
        EXPECT_EQ(r.left, x);
        EXPECT_EQ(r.right, x + 1000);
        EXPECT_EQ(r.top, y);
        EXPECT_EQ(r.bottom, y + 900);
        ASSERT_TRUE(MonthCellRect(&pass, &one, d, 0, &r));
        EXPECT_EQ(r.left, 1000 * c.column) << "one page: every column";
        EXPECT_EQ(r.top, 400 + 50 + 900 * c.row);
    }
    gdi::RECT r{};
    EXPECT_FALSE(MonthCellRect(&pass, nullptr, un_date_time::Make(2026, 3, 1), 0, &r));
    // A page number the spread doesn't have is refused, just like a missing layout.
    EXPECT_FALSE(MonthCellRect(&pass, &two, un_date_time::Make(2026, 3, 1), 7, &r));
}

} // namespace

namespace {

// A month cell (kind 6) and an appointment list with dates (kind 7) on the
// sections of layout 25, swapped in for the test.
TEST_F(Blocks, MonthCellAndDatedListAppointments) {
    ASSERT_NE(Start(), nullptr);
    const layout_descriptor* base = pass->layout;
    // A copy, so that the layout the pass came with stays unchanged and only the sections differ.
    layout_descriptor l = *base;
    // No hour column: no hour grid.
    section_element s[2] = {{2, 1, 900, 0, 0, 530, 0, 1, {0, 0, 100, 1000, 0, 0, 0, 0}, 6},
                            {2, 2, 900, 0, 0, 1530, 0, 1, {0, 0, 100, 1000, 1000, 1200, 0, 0}, 7}};
    l.mains = s;
    l.mainCount = 2;
    l.extraCount = 0;
    // From here the pass points at locals of this test, so the last line puts the old layout back
    // before they go out of scope.
    pass->layout = &l;
    reporttest::ScriptedHost host(pass);
    reporttest::ScriptedEntry today = E(14 * 60 + 30, 15 * 60, "Review", "");
    reporttest::ScriptedEntry earlier = E(9 * 60, 10 * 60, "Trip", "");
    earlier.startDays = -1;
    host.Add(2, today);
    // The section is run directly and not through FORMATDAILY, so the test sets the day itself
    // before each call.
    host.context.date = day;
    host.context.fitCheck = 0;
    SectionProcedure(&host.context, &s[0], true);
    // An entry begun the day before shows its start date in the cell.
    host.entries.clear();
    host.Add(2, earlier);
    host.context.date = un_date_time::Make(2026, 3, 11);
    SectionProcedure(&host.context, &s[0], true);
    host.entries.clear();
    host.Add(2, today);
    host.context.date = day;
    SectionProcedure(&host.context, &s[1], true);
    std::vector<ItemContent> cell = ItemsOf(1), list = ItemsOf(2);
    ASSERT_EQ(cell.size(), 2u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(cell[0].text.find("2:30pm"), 0u) << cell[0].text;
    EXPECT_EQ(cell[0].text.find("-"), std::string::npos) << "the start time only";
    // The word holds the hour in which the entry starts: minute 870 is 2:30pm, hour 14. The entry
    // from the day before keeps its own hour, 9.
    EXPECT_EQ(cell[0].Word(), 14);
    // Only the hour word: the third span of this section is empty, so no date text follows.
    EXPECT_EQ(cell[0].extra.size(), 2u);
    EXPECT_EQ(cell[1].text.find("Mar 10"), 0u) << cell[1].text;
    EXPECT_EQ(cell[1].Word(), 9);
    EXPECT_EQ(list[0].text.find("2:30pm"), 0u) << list[0].text;
    EXPECT_EQ(list[0].Word(), 14);
    EXPECT_EQ(list[0].Texts(2), std::vector<std::string>{"3/10/26"}) << "the third span takes the date";
    pass->layout = base;
}

} // namespace
