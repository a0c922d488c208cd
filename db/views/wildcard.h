// Wildcard matching of typed-in search patterns: '*' matches any run of
// characters (the empty run too), '?' any one character; letters match without
// regard to case.
#pragma once

class WildcardSearch {
public:
    // 1 when the whole text matches the pattern, else 0. An empty pattern
    // matches only the empty text.
    static int Match(const unsigned char* pattern, const unsigned char* text);
};
