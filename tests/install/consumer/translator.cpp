// Uses the installed translator: the name the selection dialog keeps for a
// chosen file.
#include <cstdio>

#include "translator/xlfront.h"

int main() {
    const std::string kept = xlate::DatabaseName("C:\\ORG\\MyData.MFL");
    std::printf("translator: kept %s\n", kept.c_str());
    return kept == "c:\\org\\mydata" ? 0 : 1;
}
