// What the keyword-search tests share: a compiled phrase evaluated by brute
// force over one entry's words.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "db/views/kpsearch.h"

namespace kptest {

// Whether the words hold w as a whole word or (word start) a word beginning
// with it.
inline bool truth(const std::set<std::string>& words, const std::string& w, int mode) {
    if (mode == eKpWholeWord) return words.count(w) != 0;
    for (auto it = words.lower_bound(w); it != words.end(); ++it)
        return it->compare(0, w.size(), w) == 0;
    return false;
}

// The compiled program over the entry's words.
inline bool evaluate(const stKeyPhraseProgram& p, const std::set<std::string>& words) {
    std::vector<bool> stack;
    int word = 0;
    for (int i = 0; i < p.codeCount; ++i) {
        if (p.codes[i] == eKpWord) {
            stack.push_back(truth(words, p.words[word], p.modes[word]));
            ++word;
        } else if (p.codes[i] == eKpNot) {
            stack.back() = !stack.back();
        } else {
            const bool b = stack.back();
            stack.pop_back();
            stack.back() = p.codes[i] == eKpAnd ? (stack.back() && b) : (stack.back() || b);
        }
    }
    return stack.back();
}

} // namespace kptest
