// Keyword phrases: what each phrase compiles to, or the message that refuses
// it, and the phrase's result record.
#include <gtest/gtest.h>

#include <string>

#include "db/database/db.h"
#include "db/storage/entryset.h"
#include "db/views/kpsearch.h"
#include "platform/kernel/kalert.h"
#include "tests/support/testsupport.h"

namespace {

// The program as a text: the words and the operators in postfix order, each
// word with its mode when it is not the default ("a/0").
std::string programText(const stKeyPhraseProgram& p, eKpMatchMode mode) {
    std::string out;
    // Counts the words met so far. p.words and p.modes have one entry per word, not per code, so
    // this index moves on only at eKpWord. In apple pie NOT AND, code 1 is word 1 and codes 2 and
    // 3 have no word.
    int word = 0;
    for (int i = 0; i < p.codeCount; ++i) {
        if (!out.empty()) out += ' ';
        switch (p.codes[i]) {
        case eKpWord:
            out += p.words[word];
            if (p.modes[word] != mode) out += "/" + std::to_string(p.modes[word]);
            ++word;
            break;
        case eKpAnd: out += "AND"; break;
        case eKpOr: out += "OR"; break;
        case eKpNot: out += "NOT"; break;
        // An unknown code still leaves a mark, so the comparison with the expected text fails
        // instead of passing over it.
        default: out += "?";
        }
    }
    return out;
}

class KeyPhraseTest : public ::testing::Test {
protected:
    // The member order matters: db takes the address of errors, so errors must be built before it
    // and outlive it. The sink comes first and so is there for the whole life of both.
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
};

constexpr const char* kTooComplicated = "Search string is too complicated.";
constexpr const char* kParentheses = "Mismatched parentheses.";
constexpr const char* kIllegal = "Illegal search string.";

TEST_F(KeyPhraseTest, PhrasesCompileToTheirProgramsOrAreRefused) {
    // The two sides of the length limit: a word of 60 characters compiles and one of 61 is
    // refused.
    const std::string sixty(60, 'x'), sixtyOne(61, 'x');
    struct {
        std::string phrase;
        const char* program; // null: refused
        const char* message;
    } cases[] = {
        {"apple pie", "apple pie AND", nullptr},
        {"apple & pie", "apple pie AND", nullptr},
        {"apple and pie", "apple pie AND", nullptr},
        {"apple AND pie", "apple pie AND", nullptr},
        {"apple&pie", "apple pie AND", nullptr},
        {"  Apple,   PIE!  ", "apple pie AND", nullptr},
        {"apple but not pie", "apple pie NOT AND", nullptr},
        {"apple not pie", "apple pie NOT AND", nullptr},
        {"not apple", "apple NOT", nullptr},
        {"and apple", "and apple AND", nullptr},
        {"a or b and c", "a b OR c AND", nullptr},
        {"a or (b and (c or d))", "a b c d OR AND OR", nullptr},
        {"x-ray", "x ray AND", nullptr},
        {"apple)", "apple)", nullptr},
        {"(apple))", "apple", nullptr},
        {"(apple) or pie", "apple pie OR", nullptr},
        {"(a) b", "a", nullptr},
        {"not (a or b)", "a b OR NOT", nullptr},
        {"a or (b or (c or (d or e)))", "a b c d e OR OR OR OR", nullptr},
        {"a b c d e f g h", "a b AND c AND d AND e AND f AND g AND h AND", nullptr},
        {sixty, sixty.c_str(), nullptr},
        {"(apple pie", nullptr, kParentheses},
        {"a b c d e f g h i", nullptr, kTooComplicated},
        {"not a & not b & not c & not d & not e & not f & not g", nullptr, kTooComplicated},
        {"a or (b or (c or (d or (e or f))))", nullptr, kTooComplicated},
        {"", nullptr, kIllegal},
        {"   ", nullptr, kIllegal},
        {"!?", nullptr, kIllegal},
        {"apple or", "apple or AND", nullptr}, // a keyword needs something after it
        {"and", "and", nullptr},
        {"not", "not", nullptr},
        {"apple not", "apple not AND", nullptr},
        {sixtyOne, nullptr, kIllegal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.phrase + "'");
        NBKeyPhrase kp(&db);
        ASSERT_EQ(kp.Start(), 0);
        // The sink belongs to the fixture and gathers alerts across the cases; left uncleared, the
        // checks below would count earlier refusals.
        sink.alerts.clear();
        const int ok = kp.Parse(c.phrase.c_str(), 0);
        if (c.program) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(programText(*kp.Program(), eKpWholeWord), c.program);
            EXPECT_TRUE(sink.alerts.empty());
        } else {
            EXPECT_EQ(ok, 0);
            // ASSERT and not EXPECT, because alerts[0] is read next and must exist.
            ASSERT_EQ(sink.alerts.size(), 1u);
            EXPECT_EQ(sink.alerts[0].text, c.message);
            EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconExclamation);
            // Quiet: the same refusal without a message.
            sink.alerts.clear();
            EXPECT_EQ(kp.Parse(c.phrase.c_str(), 1), 0);
            EXPECT_TRUE(sink.alerts.empty());
        }
        kp.Stop();
    }
}

// With the word-start default a one-letter word is searched as a whole word,
// after message 9 once per such word; Cancel refuses the phrase.
TEST_F(KeyPhraseTest, SingleLettersWithTheWordStartDefault) {
    NBKeyPhrase kp(&db);
    kp.SetDefaultMatchMode(eKpWordStart);
    ASSERT_EQ(kp.Start(), 0);
    // The answer has to be scripted before Parse, which asks its question during the call.
    sink.answer(kernel::kIdOk);
    EXPECT_EQ(kp.Parse("a pie", 0), 1);
    EXPECT_EQ(programText(*kp.Program(), eKpWordStart), "a/0 pie AND");
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Single character words will be searched as whole words.");
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbOkCancel | kernel::kMbIconQuestion);
    // The alerts are not cleared here, so this second question brings the count to 2, where it
    // must stay after the quiet parse.
    sink.answer(kernel::kIdCancel);
    EXPECT_EQ(kp.Parse("a pie", 0), 0);
    EXPECT_EQ(sink.alerts.size(), 2u);
    EXPECT_EQ(kp.Parse("a b pie", 1), 1); // quiet: no question
    EXPECT_EQ(programText(*kp.Program(), eKpWordStart), "a/0 b/0 AND pie AND");
    EXPECT_EQ(sink.alerts.size(), 2u);
    kp.Stop();
}

TEST_F(KeyPhraseTest, StartParseAndTheOwnText) {
    NBKeyPhrase kp(&db);
    EXPECT_EQ(kp.Parse("apple", 1), 0); // not started
    ASSERT_EQ(kp.Start(), 0);
    // The second Start is refused, and the expression from the first one stays in place.
    EXPECT_EQ(kp.Start(), cverr::kWrongState);
    EXPECT_TRUE(kp.HasExpression());
    // The text is 12 characters, 80 spaces and 3 more, 95 in all. SetText keeps the first 60,
    // which are the phrase and 48 spaces, so "cut" does not become a word.
    kp.SetText((std::string("apple or pie") + std::string(80, ' ') + "cut").c_str());
    EXPECT_EQ(std::string(kp.Text()).size(), 60u);
    // This overload takes no text and compiles what SetText stored.
    EXPECT_EQ(kp.Parse(1), 1);
    EXPECT_EQ(programText(*kp.Program(), eKpWholeWord), "apple pie OR");
    // Parsing another text leaves the phrase's own.
    EXPECT_EQ(kp.Parse("pear", 1), 1);
    EXPECT_EQ(std::string(kp.Text()).substr(0, 12), "apple or pie");
    kp.Stop();
    EXPECT_FALSE(kp.HasExpression());
    // Stop takes the result set with it, so a caller has to fetch the members before stopping.
    EXPECT_EQ(kp.ResultSet(), nullptr);
    EXPECT_EQ(kp.ReadEntrySet(nullptr, eLockNone), cverr::kWrongState);
    // The phrase is stopped here too, yet the arguments decide the error: kIllegalArgument, not
    // kWrongState.
    EXPECT_EQ(kp.WriteEntrySet(nullptr, eLockShared), cverr::kIllegalArgument);
}

TEST(KeyPhraseTruth, AnalyzeFollowsThePostfixProgram) {
    const int16_t andNot[] = {eKpWord, eKpWord, eKpNot, eKpAnd}; // a AND NOT b
    // One truth value per word, in the order the words appear. With tf the stack holds 1 0, NOT
    // makes it 1 1 and AND leaves 1. With tt NOT gives 1 0 and AND leaves 0.
    const unsigned char tt[] = {1, 1}, tf[] = {1, 0}, ft[] = {0, 1};
    EXPECT_EQ(NBKeyPhrase::analyzeSearchString(andNot, 4, tt, 2), 0);
    EXPECT_EQ(NBKeyPhrase::analyzeSearchString(andNot, 4, tf, 2), 1);
    EXPECT_EQ(NBKeyPhrase::analyzeSearchString(andNot, 4, ft, 2), 0);
    const int16_t orCodes[] = {eKpWord, eKpWord, eKpOr};
    EXPECT_EQ(NBKeyPhrase::analyzeSearchString(orCodes, 3, ft, 2), 1);
    // A program that runs out of operands or words answers 0.
    const int16_t broken[] = {eKpAnd, eKpWord};
    EXPECT_EQ(NBKeyPhrase::analyzeSearchString(broken, 2, tt, 2), 0);
    // orCodes has two words but one truth value is passed, so the answer is 0 although the value
    // given is true.
    EXPECT_EQ(NBKeyPhrase::analyzeSearchString(orCodes, 3, tt, 1), 0);
}

} // namespace
