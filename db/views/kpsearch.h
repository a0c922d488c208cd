// The keyword-search object: a phrase the user types (at most 60 characters:
// words joined by AND, "&", OR, NOT and "but not", grouped with parentheses),
// compiled into a postfix program of at most 16 codes over at most 8 words
// and run over the database: through the word index for the entries indexed,
// and by a text scan of the word lists that still wait for the indexer. The
// database and every access manager hold one.
#pragma once
#include <cstdint>
#include <memory>

#include "db/views/bmsearch.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;
class NBEntrySet;
class CVTaskFeedbackProtocol;

// Tokens of the scanner.
enum eKpToken : int16_t {
    eKpTokOr = 0,
    eKpTokAnd = 1,
    eKpTokNot = 2,
    eKpTokOpen = 6,
    eKpTokClose = 7,
    eKpTokWord = 8,
    eKpTokEnd = 9,
    eKpTokNone = 10,
};

// Codes of the postfix program.
enum eKpCode : int16_t {
    eKpOr = 0,
    eKpAnd = 1,
    eKpNot = 2,
    eKpWord = 5,
};

// The compiled phrase.
struct stKeyPhraseProgram {
    static constexpr unsigned kWorkBytes = 79; // 60 characters, 9 inserted "& ", the NUL
    static constexpr unsigned kMaxWords = 8;
    static constexpr unsigned kMaxCodes = 16;
    int16_t length = 0;      // of the work text
    char* current = nullptr; // the word last scanned
    int16_t lookahead = eKpTokNone;
    int16_t position = 0;
    int16_t depth = 0;   // open parentheses returned minus closing ones
    int16_t pending = 0; // closing parentheses still to be returned
    char work[kWorkBytes] = {};
    char* words[kMaxWords] = {};
    unsigned char modes[kMaxWords] = {};
    int16_t wordCount = 0;
    int16_t codeCount = 0;
    int16_t codes[kMaxCodes] = {};
};

class NBKeyPhrase {
public:
    static constexpr unsigned short kResultSetType = 1080;
    static constexpr unsigned kMaxText = 60;
    // Stacked sets of the indexed pass.
    static constexpr int kStackSets = 4;

    // Empty: no result record, no program, no result set, empty text.
    explicit NBKeyPhrase(NBDatabase* db);
    // Frees the result record, then the result set.
    ~NBKeyPhrase();
    NBKeyPhrase(const NBKeyPhrase&) = delete;
    // Copies the quiet flag, the default match mode, the text and the result
    // set's members (the target makes or drops its own set to match).
    NBKeyPhrase& operator=(const NBKeyPhrase& other);

    NBDatabase* Database() const { return db_; }
    // Started: a program and a result set exist.
    bool HasExpression() const { return program_ != nullptr; }
    NBEntrySet* ResultSet() const { return result_.get(); }
    const stKeyPhraseProgram* Program() const { return program_.get(); }
    int32_t ResultRecord() const { return resultRecord_; }

    // The phrase's own text (cut to 60 characters) and the mode its words
    // are searched in.
    void SetText(const char* text);
    const char* Text() const { return text_; }
    void SetDefaultMatchMode(eKpMatchMode mode) { defaultMode_ = mode; }
    eKpMatchMode DefaultMatchMode() const { return defaultMode_; }

    // A bit-string record of type 1080 for the result; freed again (when the
    // database is open) by FreeKeyPhraseRecord.
    CVError AllocKeyPhraseRecord();
    void FreeKeyPhraseRecord();

    // The program and the result set: 206 when started, 111 without memory.
    CVError Start();
    void Stop();

    // Compiles the phrase's own text, or text (refused like an illegal phrase
    // when longer than 60 characters). 1 compiled, 0 refused; quiet shows no
    // message. Needs a started phrase.
    int Parse(int quiet);
    int Parse(const char* text, int quiet);

    // Runs the compiled program, or the caller's, over all entries into the
    // result set.
    CVError Search(CVTaskFeedbackProtocol* feedback);
    CVError Search(short codeCount, const short* codes, char** words, const char* modes, short wordCount,
                   CVTaskFeedbackProtocol* feedback);
    // The phrase over one text; the entry's membership in the result record
    // brought up to date (record -1: only the answer). *result is 0 or 1, or
    // -1 after a failure.
    CVError SingleEntryKpSearch(const char* text, unsigned short length, long record, int* result);

    // The result record into set (null: the result set), its locks, and the
    // set written into it (mode 0 or 2).
    CVError ReadEntrySet(NBEntrySet* set, eLockModes mode);
    CVError UnlockEntrySet(NBEntrySet* set, eLockModes mode);
    CVError WriteEntrySet(NBEntrySet* set, eLockModes mode);

    // The value of the program over the truths of its words (a byte each).
    static int analyzeSearchString(const int16_t* codes, int codeCount, const unsigned char* truths, int wordCount);

private:
    int parse();
    bool expr();
    bool factor();
    bool match(eKpToken wanted);
    eKpToken scan();
    eKpToken scanWord();
    int keywordAt(int position) const;
    bool emit(eKpCode code);
    bool checkStackUsage();
    void refuse(short messageId);
    CVError search(const stKeyPhraseProgram& program, CVTaskFeedbackProtocol* feedback);
    CVError indexedTextSearch(const stKeyPhraseProgram& program);
    CVError unindexedTextSearch(const stKeyPhraseProgram& program, CVTaskFeedbackProtocol* feedback);
    // The program's value over a word list (its 14-byte header, then the
    // words); null: over no words.
    static int judgeWords(const stKeyPhraseProgram& program, NBBoyerMooreSearchMgr* finders,
                          const unsigned char* list, uint16_t length);

    int32_t resultRecord_ = 0;
    std::unique_ptr<stKeyPhraseProgram> program_;
    NBDatabase* db_;
    std::unique_ptr<NBEntrySet> result_;
    int16_t quiet_ = 0;
    char text_[kMaxText + 1] = {};
    eKpMatchMode defaultMode_ = eKpWholeWord;
};
