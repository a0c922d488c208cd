/*
 * Compiles a phrase of words, operators and parentheses into postfix codes and finds the entries
 * for which they come out true. Start must come first: it makes the program that Parse fills and
 * the result set that Search fills, and Stop drops both. Search runs the codes first over entry
 * sets from the word index, then over truth values for entries whose word lists a scan meets, and
 * these later answers overwrite the index's. SingleEntryKpSearch goes through the same compiling
 * for one text and brings the stored result set up to date. The object owns that set's record and
 * frees it on destruction.
 */
#include "db/views/kpsearch.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "db/views/wordindx.h"
#include "os/cvfeedback.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "kpsearch";
constexpr const char* kSearchOperation = "Keyword search";

// Shows message id of the engine's string table; the button pressed (2 for
// Cancel).
short kpAlert(NBDatabase* db, short id, unsigned short style) {
    char text[kMaxAlertText];
    CVDBString(id, text, sizeof text);
    CVErrorInfo& rec = CVDBErrorInfo();
    // A null database, or one without an error manager, still gets its message: a local manager
    // shows it.
    CVErrorMgr* errors = db ? db->GetErrorMgr() : nullptr;
    if (errors) return errors->AlertUser(&rec, text, nullptr, style);
    CVErrorMgr local;
    return local.AlertUser(&rec, text, nullptr, style);
}

void report(NBDatabase* db, CVError code, int line) {
    CVDBReport(db ? db->GetErrorMgr() : nullptr, code, kSource, line, kSearchOperation);
}

bool isBlank(char c) { return c == ' '; }

// Whether the program can be run: known codes, words for every word code.
bool soundProgram(short codeCount, const short* codes, char** words, const char* modes, short wordCount) {
    // The counts are checked before the arrays are touched, because Search copies them into arrays
    // of kMaxCodes and kMaxWords. Null words and modes pass only with a word count of 0.
    if (codeCount < 1 || codeCount > short(stKeyPhraseProgram::kMaxCodes) || wordCount < 0 ||
        wordCount > short(stKeyPhraseProgram::kMaxWords) || !codes || (wordCount && (!words || !modes)))
        return false;
    int used = 0;
    for (short i = 0; i < codeCount; ++i) {
        if (codes[i] == eKpWord) {
            if (used >= wordCount || !words[used]) return false;
            ++used;
        } else if (codes[i] != eKpOr && codes[i] != eKpAnd && codes[i] != eKpNot) {
            return false;
        }
    }
    for (short i = 0; i < wordCount; ++i)
        if (modes[i] < eKpWholeWord || modes[i] > eKpAnywhere) return false;
    // Spare words are refused too. Operators that lack operands are not noticed here:
    // indexedTextSearch fails on them and analyzeSearchString answers 0, both by checking the
    // stack depth.
    return used == wordCount;
}

} // namespace

NBKeyPhrase::NBKeyPhrase(NBDatabase* db) : db_(db) {}

NBKeyPhrase::~NBKeyPhrase() {
    FreeKeyPhraseRecord();
    result_.reset();
}

// Copies the phrase, its settings and the result set in memory. The database, the compiled program
// and the stored record's number stay this object's own: the destructor frees that record, so a
// shared number would be freed twice.
NBKeyPhrase& NBKeyPhrase::operator=(const NBKeyPhrase& other) {
    if (this == &other) return *this;
    quiet_ = other.quiet_;
    defaultMode_ = other.defaultMode_;
    std::memcpy(text_, other.text_, sizeof text_);
    if (other.result_) {
        if (!result_ && db_) result_.reset(new (std::nothrow) NBEntrySet(*db_));
        if (result_) *result_ = *other.result_;
    } else {
        result_.reset();
    }
    return *this;
}

// Text beyond kMaxText bytes is cut without a message, whereas Parse refuses a longer text passed
// to it. Null empties the phrase.
void NBKeyPhrase::SetText(const char* text) {
    std::memset(text_, 0, sizeof text_);
    if (text) std::strncpy(text_, text, kMaxText);
}

// The new number replaces the one held, so a record held before must be freed first. On failure
// the old number stays.
CVError NBKeyPhrase::AllocKeyPhraseRecord() {
    if (!db_) return cverr::kWrongState;
    int32_t rec = -1;
    CVError rc = db_->GetBitStrRecMgr().AllocRec(kResultSetType, 0, &rec, 0);
    if (rc) {
        CVDBErrorInfo().Set(rc, kSource, __LINE__);
        return rc;
    }
    resultRecord_ = rec;
    return 0;
}

void NBKeyPhrase::FreeKeyPhraseRecord() {
    // Both 0 and -1 mean that no record is held. The file may already be closed when the
    // destructor gets here; the number is then just forgotten.
    if (resultRecord_ > 0 && db_ && db_->GetBitStrRecMgr().FixedFile().IsOpen())
        db_->GetBitStrRecMgr().FreeRec(resultRecord_);
    resultRecord_ = 0;
}

// A second Start without a Stop between is refused. Both objects are made before either member
// changes, so a failure for lack of memory leaves this object as it was. A result set held from an
// assignment is replaced.
CVError NBKeyPhrase::Start() {
    if (program_) return cverr::kWrongState;
    if (!db_) return cverr::kWrongState;
    std::unique_ptr<stKeyPhraseProgram> program(new (std::nothrow) stKeyPhraseProgram());
    std::unique_ptr<NBEntrySet> set(new (std::nothrow) NBEntrySet(*db_));
    if (!program || !set || !set->Constructed()) {
        CVDBErrorInfo().Set(cverr::kNoMemory, kSource, __LINE__);
        return cverr::kNoMemory;
    }
    program_ = std::move(program);
    result_ = std::move(set);
    return 0;
}

// The result set goes as well, so a caller that wants to keep the answer must write or copy it
// before this call.
void NBKeyPhrase::Stop() {
    program_.reset();
    result_.reset();
}

// ---------------------------------------------------------------------------
// Compiling

int NBKeyPhrase::Parse(int quiet) { return Parse(text_, quiet); }

// Returns 1 if the text compiled, else 0, also when Start has not run. The quiet setting holds for
// this one call and is put back afterwards; it silences refusals and the question about single
// letters.
int NBKeyPhrase::Parse(const char* text, int quiet) {
    if (!program_) return 0;
    const int16_t before = quiet_;
    quiet_ = static_cast<int16_t>(quiet);
    *program_ = stKeyPhraseProgram();
    int ok = 0;
    // The work text holds 60 characters and the operators the scan inserts.
    if (!text || std::strlen(text) > kMaxText) {
        refuse(cvdbstr::kSearchIllegal);
    } else {
        std::strcpy(program_->work, text);
        ok = parse();
    }
    quiet_ = before;
    return ok;
}

void NBKeyPhrase::refuse(short messageId) {
    if (!quiet_) kpAlert(db_, messageId, kernel::kMbIconExclamation);
}

int NBKeyPhrase::parse() {
    stKeyPhraseProgram& p = *program_;
    // Every slot gets the default mode in advance, so factor need not set one when it adds a word.
    for (unsigned char& m : p.modes) m = static_cast<unsigned char>(defaultMode_);
    p.lookahead = eKpTokNone;
    p.position = p.depth = p.pending = p.wordCount = p.codeCount = 0;
    char* t = p.work;
    int n = int(std::strlen(t));
    // Folds A to Z only; other bytes, accented letters among them, stay as typed. The operator
    // keywords are compared in lower case, so this must come before the scan.
    for (int i = 0; i < n; ++i)
        if (t[i] >= 'A' && t[i] <= 'Z') t[i] = static_cast<char>(t[i] + 32);
    // Punctuation becomes blanks, but for the parentheses and an "&" that
    // stands between blanks.
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (!IsBoundaryChar(c) || c == '(' || c == ')') continue;
        if (c == '&' && i > 0 && i < n - 1 && isBlank(t[i - 1]) && isBlank(t[i + 1])) continue;
        t[i] = ' ';
    }
    // A parenthesis glued to a word on its outer side is no parenthesis.
    for (int i = 0; i < n; ++i) {
        if (t[i] == '(' && i > 0 && t[i - 1] != '(' && !isBlank(t[i - 1])) t[i] = ' ';
        if (t[i] == ')' && i < n - 1 && t[i + 1] != ')' && !isBlank(t[i + 1])) t[i] = ' ';
    }
    // Blanks: none at either end, one between.
    int from = 0;
    while (from < n && isBlank(t[from])) ++from;
    // Compacts in place, which works because the write position never passes the read position.
    // With "  a   b " the leading blanks are skipped, a blank is dropped when the last kept
    // character is one, and "a b" remains with length 3.
    int to = 0;
    for (int i = from; i < n; ++i) {
        if (isBlank(t[i]) && (to == 0 || isBlank(t[to - 1]))) continue;
        t[to++] = t[i];
    }
    while (to > 0 && isBlank(t[to - 1])) --to;
    // Clears the old tail, so that nothing left over from the longer text follows the compacted
    // one.
    std::memset(t + to, 0, stKeyPhraseProgram::kWorkBytes - unsigned(to));
    p.length = static_cast<int16_t>(to);

    if (!expr() || !checkStackUsage()) return 0;
    // In word-start mode a single letter would match every word that begins with it, so it is made
    // a whole word. Unless quiet, the user is asked once for each such word, and Cancel gives up
    // the whole parse. strlen works here because the scan has put a zero after each word.
    if (defaultMode_ == eKpWordStart) {
        for (int i = 0; i < p.wordCount; ++i) {
            if (std::strlen(p.words[i]) != 1) continue;
            p.modes[i] = eKpWholeWord;
            if (!quiet_ &&
                kpAlert(db_, cvdbstr::kSearchSingleChars, kernel::kMbOkCancel | kernel::kMbIconQuestion) == 2)
                return 0;
        }
    }
    return 1;
}

// Appends an operator code. factor adds word codes itself, since it must check the room for the
// word and for its code together before it stores either.
bool NBKeyPhrase::emit(eKpCode code) {
    stKeyPhraseProgram& p = *program_;
    if (p.codeCount >= int16_t(stKeyPhraseProgram::kMaxCodes)) {
        refuse(cvdbstr::kSearchTooComplicated);
        return false;
    }
    p.codes[p.codeCount++] = code;
    return true;
}

// Operators have equal rank and group from the left, and each code follows its operands. "a or b
// and c" gives Word Word Or Word And, which is (a or b) and c; parentheses are needed for the
// other grouping.
bool NBKeyPhrase::expr() {
    if (!factor()) return false;
    for (;;) {
        if (match(eKpTokAnd)) {
            if (!factor() || !emit(eKpAnd)) return false;
        } else if (match(eKpTokOr)) {
            if (!factor() || !emit(eKpOr)) return false;
        } else if (match(eKpTokNot)) {
            // A "not" between two operands means "and not": "a not b" gives Word Word Not And. "a
            // but not b" gives the same codes, its "but" being read as the And and its "not" by
            // factor.
            if (!factor() || !emit(eKpNot) || !emit(eKpAnd)) return false;
        } else {
            return true;
        }
    }
}

bool NBKeyPhrase::factor() {
    stKeyPhraseProgram& p = *program_;
    if (match(eKpTokOpen)) {
        if (!expr()) return false;
        if (!match(eKpTokClose)) {
            refuse(cvdbstr::kSearchParentheses);
            return false;
        }
        return true;
    }
    // A leading "not" takes in the next factor alone: "not a or b" is (not a) or b.
    if (match(eKpTokNot)) return factor() && emit(eKpNot);
    if (match(eKpTokWord)) {
        if (p.wordCount >= int16_t(stKeyPhraseProgram::kMaxWords) ||
            p.codeCount >= int16_t(stKeyPhraseProgram::kMaxCodes)) {
            refuse(cvdbstr::kSearchTooComplicated);
            return false;
        }
        p.codes[p.codeCount++] = eKpWord;
        // The stored word is a pointer into the program's work text, so that text must stay in
        // place for as long as the program is used.
        p.words[p.wordCount++] = p.current;
        return true;
    }
    // Reached when an operand is due but the text is empty or ended, or an operator or closing
    // parenthesis stands there.
    refuse(cvdbstr::kSearchIllegal);
    return false;
}

// A token that does not match is kept as the lookahead for the next try. Scanning alters the work
// text and moves the position, so expr can try And, Or and Not in turn only if the token is
// scanned once.
bool NBKeyPhrase::match(eKpToken wanted) {
    stKeyPhraseProgram& p = *program_;
    eKpToken token = p.lookahead != eKpTokNone ? static_cast<eKpToken>(p.lookahead) : scan();
    if (token == wanted) {
        p.lookahead = eKpTokNone;
        return true;
    }
    p.lookahead = token;
    return false;
}

// The operator keyword that starts at the position, or -1.
int NBKeyPhrase::keywordAt(int pos) const {
    // Keywords count only with a blank and more text after them, so "android" is no "and", and in
    // "a or" the last word is searched for as a word. At position 0 just "not" can be an operator:
    // "or a" looks for both words.
    const stKeyPhraseProgram& p = *program_;
    const char* s = p.work + pos;
    const int left = p.length - pos;
    switch (s[0]) {
    case '&':
        if (pos > 0 && left >= 3 && std::strncmp(s, "& ", 2) == 0) return eKpTokAnd;
        break;
    case 'a':
        if (pos > 0 && left >= 5 && std::strncmp(s, "and ", 4) == 0) return eKpTokAnd;
        break;
    case 'b':
        if (pos > 0 && left >= 9 && std::strncmp(s, "but not ", 8) == 0) return eKpTokAnd;
        break;
    case 'n':
        if (left >= 5 && std::strncmp(s, "not ", 4) == 0) return eKpTokNot;
        break;
    case 'o':
        if (pos > 0 && left >= 4 && std::strncmp(s, "or ", 3) == 0) return eKpTokOr;
        break;
    default: break;
    }
    return -1;
}

eKpToken NBKeyPhrase::scan() {
    stKeyPhraseProgram& p = *program_;
    // Closing parentheses that scanWord met at the end of a word are handed out here, one a call.
    // The position still stands on the last of them and moves past it when the count reaches 0.
    if (p.pending > 0) {
        --p.depth;
        if (--p.pending == 0) ++p.position;
        return eKpTokClose;
    }
    if (p.position >= p.length) return eKpTokEnd;
    const int key = keywordAt(p.position);
    int advance = 0;
    eKpToken token = eKpTokWord;
    if (key >= 0) {
        token = static_cast<eKpToken>(key);
        // The lengths include the blank: 3 for "or ", 2 for "& ", 4 for "and " and "not ". "but
        // not " also advances by 4, past "but " alone, so that "not " comes out as the next token.
        advance = key == eKpTokOr ? 3 : key == eKpTokAnd && p.work[p.position] == '&' ? 2 : 4;
    } else if (p.work[p.position] == '(') {
        token = eKpTokOpen;
        ++p.depth;
        advance = 1;
    } else if (p.work[p.position] == ')') {
        token = eKpTokClose;
        --p.depth;
        advance = 1;
    }
    if (token != eKpTokWord) {
        p.position = static_cast<int16_t>(p.position + advance);
        p.work[p.position - 1] = '\0';
        return token;
    }
    return scanWord();
}

// Cuts one word out of the work text by writing a zero over the character after it, and leaves the
// position where the next token starts. An empty word is reported as the end of the text.
eKpToken NBKeyPhrase::scanWord() {
    stKeyPhraseProgram& p = *program_;
    char* t = p.work;
    while (p.position < p.length && isBlank(t[p.position])) ++p.position;
    const int start = p.position;
    p.current = t + start;
    auto endHere = [&] {
        t[p.position] = '\0';
        ++p.position;
    };
    for (;;) {
        const int pos = p.position;
        if (pos >= p.length) {
            endHere();
            break;
        }
        // The zero that ends the word takes the place of the parenthesis, so the closing must be
        // kept in another way. At the end of the text or before a second parenthesis it is counted
        // in pending; before a blank, the blank becomes the parenthesis. In "(a) or b" the scan
        // then finds ")" and next "or b", with no blank left in front of the keyword.
        if (p.depth > 0 && t[pos] == ')') {
            if (pos == p.length - 1) {
                p.pending = 1;
            } else if (t[pos + 1] == ')') {
                // No more closings are counted than are open: "((a))" gives 2 at depth 2, while at
                // depth 1 the second parenthesis is dropped.
                p.pending = static_cast<int16_t>(p.depth > 1 ? 2 : 1);
            } else if (isBlank(t[pos + 1])) {
                t[pos + 1] = ')';
            }
            if (pos == p.length - 1 || t[pos + 1] == ')') {
                endHere();
                break;
            }
        }
        if (pos > start && isBlank(t[pos - 1])) {
            if (keywordAt(pos) >= 0) {
                // The zero replaces the blank before the keyword, and the position stays on the
                // keyword for the next scan.
                t[pos - 1] = '\0';
                break;
            }
            // Adjacent words mean AND: " & " goes in before this word.
            if (p.length + 2 >= int(stKeyPhraseProgram::kWorkBytes)) {
                refuse(cvdbstr::kSearchTooComplicated);
                return eKpTokEnd;
            }
            // For "red car" the scan stands at 4 with length 7. The 5 bytes from the blank to the
            // final zero move 2 places up, "& " is written at 4 and 5, and the text becomes "red &
            // car" with length 9. The blank at 3 turns into the zero that ends "red".
            std::memmove(t + pos + 1, t + pos - 1, size_t(p.length - pos + 2));
            t[pos] = '&';
            t[pos + 1] = ' ';
            p.length = static_cast<int16_t>(p.length + 2);
            t[pos - 1] = '\0';
            break;
        }
        ++p.position;
    }
    return *p.current ? eKpTokWord : eKpTokEnd;
}

// Counts how many entry sets indexedTextSearch will hold at once and refuses a phrase that needs
// more than kStackSets. Both must follow the same shortcut: a word directly before And or Or is
// combined without being pushed. So "a or b or c" needs one set, and "a and (b or c)", which is
// Word Word Word Or And, needs two.
bool NBKeyPhrase::checkStackUsage() {
    const stKeyPhraseProgram& p = *program_;
    int d = 0;
    for (int i = 0; i < p.codeCount;) {
        const int16_t c = p.codes[i];
        if (c == eKpWord) {
            if (i + 1 < p.codeCount && (p.codes[i + 1] == eKpAnd || p.codes[i + 1] == eKpOr)) {
                i += 2;
                continue;
            }
            if (d == kStackSets) {
                refuse(cvdbstr::kSearchTooComplicated);
                return false;
            }
            ++d;
        } else if (c != eKpNot) {
            --d;
        }
        ++i;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Searching

int NBKeyPhrase::analyzeSearchString(const int16_t* codes, int codeCount, const unsigned char* truths,
                                     int wordCount) {
    // No program needs more room than this, because one code pushes at most one value.
    unsigned char stack[stKeyPhraseProgram::kMaxCodes];
    int d = 0, next = 0;
    for (int i = 0; i < codeCount; ++i) {
        switch (codes[i]) {
        case eKpWord:
            if (next >= wordCount || d >= int(sizeof stack)) return 0;
            stack[d++] = truths[next++] ? 1 : 0;
            break;
        case eKpNot:
            if (d < 1) return 0;
            stack[d - 1] = static_cast<unsigned char>(1 - stack[d - 1]);
            break;
        default:
            if (d < 2) return 0;
            --d;
            stack[d - 1] = codes[i] == eKpAnd ? stack[d - 1] & stack[d] : stack[d - 1] | stack[d];
        }
    }
    // A malformed program or one without codes counts as false. With truths 1 and 0, Word Word Not
    // And pushes 1 and 0, turns the 0 into 1 and gives 1.
    return d > 0 ? stack[d - 1] : 0;
}

// Runs the program left by Parse. The answer is in the result set and is lost at Stop.
CVError NBKeyPhrase::Search(CVTaskFeedbackProtocol* feedback) {
    if (!program_ || !result_ || program_->codeCount == 0) return cverr::kWrongState;
    return search(*program_, feedback);
}

CVError NBKeyPhrase::Search(short codeCount, const short* codes, char** words, const char* modes, short wordCount,
                            CVTaskFeedbackProtocol* feedback) {
    if (!program_ || !result_) return cverr::kWrongState;
    if (!soundProgram(codeCount, codes, words, modes, wordCount)) return cverr::kIllegalArgument;
    // A program of its own, so the one Parse compiled is left alone. The words are not copied and
    // must stand until the search returns; they are also used as given, for only parse folds
    // capitals.
    stKeyPhraseProgram given;
    given.codeCount = codeCount;
    given.wordCount = wordCount;
    for (short i = 0; i < codeCount; ++i) given.codes[i] = codes[i];
    for (short i = 0; i < wordCount; ++i) {
        given.words[i] = words[i];
        given.modes[i] = static_cast<unsigned char>(modes[i]);
    }
    return search(given, feedback);
}

namespace {

// Starts the word index as searcher (*started): 0 also when nothing is
// indexed yet (not started); -1 after the user was told why not.
CVError startIndex(NBDatabase* db, bool* started) {
    *started = false;
    CVError rc = db->GetWordIndexMgr().Start(NBWordIndexMgr::kSearcher);
    if (rc == cverr::kNotFound) return 0; // nothing indexed yet: the text scan judges all
    if (rc == cverr::kNoMemory) {
        kpAlert(db, cvdbstr::kSearchNoMemory, kernel::kMbIconExclamation);
        return -1;
    }
    if (rc == cverr::kInUse) return -1;
    if (rc) {
        report(db, rc, __LINE__);
        return -1;
    }
    *started = true;
    return 0;
}

} // namespace

CVError NBKeyPhrase::search(const stKeyPhraseProgram& program, CVTaskFeedbackProtocol* feedback) {
    if (feedback) feedback->Cycle(1, 1);
    // If nothing is indexed yet, the indexed pass is left out and the second pass starts from this
    // empty set.
    CVError rc = result_->Clear();
    // The word index is held over both passes, not only the indexed one:
    // the indexer puts an entry's words into the index and then frees its
    // lists, and doing that between the two passes would leave the entry in
    // neither.
    bool started = false;
    if (!rc) rc = startIndex(db_, &started);
    if (!rc && started) rc = indexedTextSearch(program);
    if (!rc) rc = unindexedTextSearch(program, feedback);
    // The index is released on failure too, but a failing Stop does not hide an earlier error.
    if (started && db_->GetWordIndexMgr().Stop() && !rc) rc = -1;
    if (feedback) feedback->Finish();
    return rc;
}

CVError NBKeyPhrase::indexedTextSearch(const stKeyPhraseProgram& prog) {
    std::unique_ptr<NBEntrySet> stack[kStackSets];
    for (auto& s : stack) {
        s.reset(new (std::nothrow) NBEntrySet(*db_));
        if (!s || !s->Constructed()) return -1;
    }
    NBWordIndexMgr& index = db_->GetWordIndexMgr();
    CVError result = -1;
    int d = 0, word = 0;
    bool failed = false;
    for (int i = 0; i < prog.codeCount && !failed; ++i) {
        const int16_t c = prog.codes[i];
        if (c == eKpWord) {
            if (word >= prog.wordCount) {
                failed = true;
                break;
            }
            int32_t rec = 0;
            // The result set serves as scratch space for the current word's entries; the final
            // answer is copied into it from the stack at the end.
            result_->Clear();
            if (index.GetWordBitStr(prog.modes[word], prog.words[word], result_.get(), &rec, eLockNone)) {
                failed = true;
                break;
            }
            ++word;
            // For "a or b" the first word is pushed, since another word follows it. The second is
            // combined straight into that set, and the Or is skipped. checkStackUsage counts on
            // this saving.
            if (i + 1 < prog.codeCount && (prog.codes[i + 1] == eKpAnd || prog.codes[i + 1] == eKpOr)) {
                if (d < 1 || stack[d - 1]->Combine(*result_, prog.codes[i + 1] == eKpAnd ? eCombineAnd : eCombineOr)) {
                    failed = true;
                    break;
                }
                ++i;
            } else {
                if (d >= kStackSets) {
                    failed = true;
                    break;
                }
                *stack[d++] = *result_;
            }
        } else if (c == eKpNot) {
            // The set is turned into its complement in place, so its other operand is not used.
            failed = d < 1 || stack[d - 1]->Combine(*stack[d - 1], eCombineNot) != 0;
        } else {
            failed = d < 2;
            if (!failed) {
                --d;
                failed = stack[d - 1]->Combine(*stack[d], c == eKpAnd ? eCombineAnd : eCombineOr) != 0;
            }
        }
    }
    if (!failed && d >= 1) {
        *result_ = *stack[d - 1];
        result = 0;
    }
    return result;
}

namespace {

// A word list the scan met: the entry it names, where it lies, and for new
// words the program's value over them.
struct MetList {
    int32_t entry;
    int32_t position;
    bool newWords;
    unsigned char value;
};

} // namespace

int NBKeyPhrase::judgeWords(const stKeyPhraseProgram& prog, NBBoyerMooreSearchMgr* finders,
                            const unsigned char* list, uint16_t length) {
    // The truths start as 0, so an entry with no words fails "a" but satisfies "not a". Null, or a
    // list that is just its header, is judged that way.
    unsigned char truths[stKeyPhraseProgram::kMaxWords] = {};
    if (list && length > entryform::kHeaderBytes) {
        const unsigned char* text = list + entryform::kHeaderBytes;
        const uint16_t n = static_cast<uint16_t>(length - entryform::kHeaderBytes);
        // Finder i must already hold the pattern of word i.
        for (int i = 0; i < prog.wordCount; ++i)
            truths[i] = finders[i].Find(static_cast<eKpMatchMode>(prog.modes[i]), text, n) != NBBoyerMooreSearchMgr::kNotFound;
    }
    return analyzeSearchString(prog.codes, prog.codeCount, truths, prog.wordCount);
}

// Gives the answer for entries whose new words the index does not have yet. It scans all word
// lists first, judging new ones as it meets them, and then looks at each entry's record to learn
// which of the judged lists still counts. The answer is set for true and false alike, as the index
// may have answered from older words.
CVError NBKeyPhrase::unindexedTextSearch(const stKeyPhraseProgram& prog, CVTaskFeedbackProtocol* feedback) {
    std::unique_ptr<NBBoyerMooreSearchMgr[]> finders(new (std::nothrow)
                                                         NBBoyerMooreSearchMgr[stKeyPhraseProgram::kMaxWords]);
    std::unique_ptr<unsigned char[]> list(new (std::nothrow) unsigned char[entryform::kWordListBytes]);
    if (!finders || !list) {
        kpAlert(db_, cvdbstr::kSearchNoMemory, kernel::kMbIconExclamation);
        return cverr::kNoMemory;
    }
    for (int i = 0; i < prog.wordCount; ++i) {
        CVError rc = finders[i].SetPattern(prog.words[i]);
        if (rc) {
            kpAlert(db_, cvdbstr::kSearchNoMemory, kernel::kMbIconExclamation);
            return rc;
        }
    }
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    std::vector<MetList> met;
    // Saves wait for the scan: one that wrote an entry's list anew and freed
    // the old one while the scan ran could leave the entry in neither place
    // as the scan met them. The loop waits for no lock.
    CVError rc = store.StartWordListSearch(feedback, true);
    while (!rc) {
        uint16_t length = 0, kind = 0;
        int32_t position = 0;
        rc = store.NextWordList(list.get(), &length, &kind, &position);
        if (rc) break;
        if ((kind != ePartNewWords && kind != ePartOldWords) || length < entryform::kHeaderBytes) continue;
        // A list begins with its entry's number, low byte first: 44, 1, 0, 0 is 44 + 256 = 300.
        const int32_t entry = int32_t(uint32_t(list[0]) | uint32_t(list[1]) << 8 | uint32_t(list[2]) << 16 |
                                      uint32_t(list[3]) << 24);
        if (entry < 1 || entry >= kEntrySetMembers) continue; // no entry's list
        MetList m{entry, position, kind == ePartNewWords, 0};
        // An old list is not judged, but it is remembered, so that the second loop looks at an
        // entry that has no new list.
        if (m.newWords) m.value = static_cast<unsigned char>(judgeWords(prog, finders.get(), list.get(), length));
        try {
            met.push_back(m);
        } catch (const std::bad_alloc&) {
            rc = cverr::kNoMemory;
        }
    }
    // Not found is the normal end of the scan; other errors, a cancel included, skip the judging
    // below.
    if (rc == cverr::kNotFound) rc = 0;
    store.StopWordListSearch();
    // Each entry met, judged by the lists its record names now that the scan
    // is over. The scan also meets lists that no record names any more (the
    // one a save is letting go of, one whose free failed or was cut short),
    // and a save may have written a new list since; the word index cannot
    // change meanwhile (the search holds it).
    std::stable_sort(met.begin(), met.end(), [](const MetList& a, const MetList& b) { return a.entry < b.entry; });
    CVEntryInfoBase info(nullptr, entryread::kFixed | entryread::kNewWords, &db_->GetBitStrRecMgr());
    if (!rc) rc = info.Status();
    for (size_t i = 0, j = 0; !rc && i < met.size(); i = j) {
        const int32_t entry = met[i].entry;
        // The sort has put an entry's lists side by side, so i to j covers them all and the entry
        // gets one answer. For entries 5, 5, 9 the first round covers 0 and 1, the second 2.
        j = i;
        while (j < met.size() && met[j].entry == entry) ++j;
        // -1 means undecided. If it is still so at the end, the entry keeps what the indexed pass
        // gave it.
        int value = -1;
        // First a look at the record without its lock: one that names a new
        // list the scan met needs nothing more (a record being written
        // meanwhile names the old version's list or the new one's, and both
        // stand during the search). Anything else is read under the lock.
        stEntryFixedInfo peek;
        if (store.FixedFile().ReadRec(entry, peek.Bytes(), NBEntryRecMgr::kRecLen) == 0 && peek.newWordsRef.Stored())
            for (size_t k = i; k < j && value < 0; ++k)
                if (met[k].newWords && met[k].position == peek.newWordsRef.position) value = met[k].value;
        if (value >= 0) {
            rc = result_->SetMember(entry, value);
            continue;
        }
        // Only the fixed part is read at first; the words are read as well just when the record
        // names a new list that was not judged.
        rc = store.ReadRec(entry, info, entryread::kFixed, eEntryNoLock);
        if (!rc && info.Fixed()->newWordsRef.Stored()) {
            const int32_t at = info.Fixed()->newWordsRef.position;
            for (size_t k = i; k < j && value < 0; ++k)
                if (met[k].newWords && met[k].position == at) value = met[k].value;
            // A list written since the scan: read with the record.
            if (value < 0) rc = store.ReadRec(entry, info, entryread::kFixed | entryread::kNewWords, eEntryNoLock);
        }
        if (rc == cverr::kDamaged211 || rc == cverr::kBadRecord) {
            rc = 0; // no entry there now
            value = 0;
        } else if (!rc && value < 0) {
            const stEntryFixedInfo& f = *info.Fixed();
            if (f.newWordsRef.Stored())
                value = judgeWords(prog, finders.get(), reinterpret_cast<const unsigned char*>(info.NewWords()),
                                   f.newWordsRef.dataLength);
            else if (f.oldWordsRef.Stored()) // it has lost every word, or was deleted
                value = (f.flags & entryflag::kDeleted) ? 0 : judgeWords(prog, finders.get(), nullptr, 0);
            // (No list: its words are the index's, and so is the answer.)
        }
        if (!rc && value >= 0) rc = result_->SetMember(entry, value);
    }
    if (rc && rc != cverr::kCancelled) kpAlert(db_, cvdbstr::kSearchNoMemory, kernel::kMbIconExclamation);
    return rc;
}

CVError NBKeyPhrase::SingleEntryKpSearch(const char* text, unsigned short length, long record, int* result) {
    if (result) *result = -1;
    if (program_ || !db_) return cverr::kWrongState;
    // Made before Start, so that running out of memory here changes nothing in the object.
    std::unique_ptr<NBBoyerMooreSearchMgr[]> finders(new (std::nothrow)
                                                         NBBoyerMooreSearchMgr[stKeyPhraseProgram::kMaxWords]);
    if (!finders) {
        CVDBErrorInfo().Set(cverr::kNoMemory, kSource, __LINE__);
        return cverr::kNoMemory;
    }
    CVError rc = Start();
    if (rc) return rc;
    int value = 0;
    // Compiles the phrase set by SetText, without messages. A phrase that does not compile counts
    // as a failure, not as "no match".
    if (!Parse(1)) {
        rc = -1;
    } else {
        const stKeyPhraseProgram& p = *program_;
        unsigned char truths[stKeyPhraseProgram::kMaxWords] = {};
        for (int i = 0; i < p.wordCount && !rc; ++i) {
            rc = finders[i].SetPattern(p.words[i]);
            // The text here is bare, without the list header that judgeWords skips. Null text
            // leaves all truths 0.
            if (!rc && text)
                truths[i] = finders[i].Find(static_cast<eKpMatchMode>(p.modes[i]),
                                            reinterpret_cast<const unsigned char*>(text), length) !=
                            NBBoyerMooreSearchMgr::kNotFound;
        }
        if (!rc) value = analyzeSearchString(p.codes, p.codeCount, truths, p.wordCount);
    }
    // A record of -1 asks for the answer alone; without a stored set there is nothing to update
    // either.
    if (!rc && record != -1 && resultRecord_ > 0) {
        std::unique_ptr<NBEntrySet> set(new (std::nothrow) NBEntrySet(*db_));
        if (!set || !set->Constructed()) {
            rc = cverr::kNoMemory;
        } else {
            // The update lock is taken with the read, so no other writer can change the set
            // between reading it and writing it back.
            rc = set->Read(resultRecord_, eLockUpdate);
            // Membership is already right, so nothing is written and just the lock is released.
            if (!rc && set->IsMember(int32_t(record)) == value) {
                set->LockRec(resultRecord_, eLockUpdate, 0);
            } else if (!rc) {
                rc = set->SetMember(int32_t(record), value);
                if (!rc) rc = set->Write(resultRecord_);
                if (rc && set->HowLockedRec(resultRecord_) >= eLockUpdate) set->LockRec(resultRecord_, eLockUpdate, 0);
            } else if (set->HowLockedRec(resultRecord_) >= eLockUpdate) {
                set->LockRec(resultRecord_, eLockUpdate, 0);
            }
            if (rc) report(db_, rc, __LINE__);
        }
    }
    Stop();
    if (rc) {
        // After a failure the stored set may no longer agree with the entries, so its record is
        // given up. The caller gets -1 as result along with the error.
        FreeKeyPhraseRecord();
        return rc;
    }
    if (result) *result = value;
    return 0;
}

CVError NBKeyPhrase::ReadEntrySet(NBEntrySet* set, eLockModes mode) {
    // Without a set of the caller's, the object's own is used, which Stop has dropped. The same
    // holds for the two methods below.
    NBEntrySet* s = set ? set : result_.get();
    if (!s) return cverr::kWrongState;
    return s->Read(resultRecord_, mode);
}

CVError NBKeyPhrase::UnlockEntrySet(NBEntrySet* set, eLockModes mode) {
    NBEntrySet* s = set ? set : result_.get();
    if (!s) return cverr::kWrongState;
    return s->LockRec(resultRecord_, mode, 0);
}

CVError NBKeyPhrase::WriteEntrySet(NBEntrySet* set, eLockModes mode) {
    // Either mode leads to the same steps: an update lock is taken unless the set already holds
    // one at least as strong, and then the set is written.
    if (mode != eLockNone && mode != eLockUpdate) return cverr::kIllegalArgument;
    NBEntrySet* s = set ? set : result_.get();
    if (!s || resultRecord_ == -1 || resultRecord_ == 0) return cverr::kWrongState;
    if (s->HowLockedRec(resultRecord_) < eLockUpdate) {
        CVError rc = s->LockRec(resultRecord_, eLockUpdate, 1);
        if (rc) return rc;
    }
    return s->Write(resultRecord_);
}
