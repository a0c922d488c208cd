#include "db/views/wildcard.h"

#include "platform/kernel/kcodepage.h"

int WildcardSearch::Match(const unsigned char* pattern, const unsigned char* text) {
    if (!pattern || !text) return 0;
    // Trying the shortest run for each '*' first and backtracking gives the
    // same answer as going back only to the latest '*': an earlier '*' could
    // only take over characters the latest one can take itself. Keeping a
    // single backtrack point makes the match linear in each '*' instead of
    // exponential in their number.
    const unsigned char* p = pattern;
    const unsigned char* t = text;
    const unsigned char* starP = nullptr; // the pattern just after the latest '*'
    const unsigned char* starT = nullptr; // where that '*' run ends in the text
    while (*t) {
        if (*p == '*') {
            starP = ++p;
            starT = t;
        } else if (*p && (*p == '?' || kernel::AnsiUpperChar(*p) == kernel::AnsiUpperChar(*t))) {
            ++p;
            ++t;
        } else if (starP) {
            p = starP;
            t = ++starT;
        } else {
            return 0;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0' ? 1 : 0;
}
