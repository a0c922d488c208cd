// Keyword phrases as a user may type them: the first byte chooses the default
// match mode, the rest is the phrase (longer ones must be refused). Every
// phrase either compiles to at most 16 codes over at most 8 words, each word
// inside the work text, with at most 4 sets stacked by the indexed pass, or is
// refused; nothing is read or written past the work text.
#include <cstdint>
#include <cstring>
#include <string>

#include "db/database/db.h"
#include "db/views/kpsearch.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    if (size < 1 || size > 200) return 0;
    static CVErrorMgr errors;
    static NBDatabase db(&errors, nullptr);
    NBKeyPhrase kp(&db);
    kp.SetDefaultMatchMode(static_cast<eKpMatchMode>(data[0] % 3));
    if (kp.Start()) return 0;
    const std::string phrase(reinterpret_cast<const char*>(data + 1), size - 1);
    const int ok = kp.Parse(phrase.c_str(), data[0] & 0x80 ? 0 : 1);
    const stKeyPhraseProgram& p = *kp.Program();
    if (std::strlen(phrase.c_str()) > NBKeyPhrase::kMaxText && ok) __builtin_trap();
    if (ok) {
        if (p.codeCount < 1 || p.codeCount > 16 || p.wordCount < 1 || p.wordCount > 8) __builtin_trap();
        int words = 0, depth = 0;
        for (int i = 0; i < p.codeCount; ++i) {
            const int16_t c = p.codes[i];
            if (c == eKpWord) {
                ++words;
                if (i + 1 < p.codeCount && (p.codes[i + 1] == eKpAnd || p.codes[i + 1] == eKpOr)) {
                    if (depth < 1) __builtin_trap();
                    ++i;
                    continue;
                }
                if (++depth > 4) __builtin_trap();
            } else if (c == eKpAnd || c == eKpOr) {
                if (--depth < 1) __builtin_trap();
            } else if (c != eKpNot || depth < 1) {
                __builtin_trap();
            }
        }
        if (words != p.wordCount || depth != 1) __builtin_trap();
        for (int i = 0; i < p.wordCount; ++i) {
            const char* w = p.words[i];
            if (w < p.work || w >= p.work + stKeyPhraseProgram::kWorkBytes) __builtin_trap();
            fuzzsupport::within(w, size_t(p.work + stKeyPhraseProgram::kWorkBytes - w));
            if (!*w || p.modes[i] > 2) __builtin_trap();
        }
        // The truth of every program is defined for any words' truths.
        unsigned char truths[8];
        for (int i = 0; i < 8; ++i) truths[i] = (data[0] >> i) & 1;
        const int v = NBKeyPhrase::analyzeSearchString(p.codes, p.codeCount, truths, p.wordCount);
        if (v != 0 && v != 1) __builtin_trap();
    }
    kp.Stop();
    return 0;
}
