// Uses the installed reporting library: the paper code and table index of a
// form, and the layout a two-page day on that form prints with.
#include "report/cvreport.h"

#include <cstdio>

int main() {
    uint32_t v = cvreport::PAPERSIZEFROMFORM(5);
    const cvreport::layout_descriptor* l = cvreport::LayoutById(25);
    std::printf("form 5: paper %u, index %u, layout 25 unit %d\n", v & 0xFFFF, v >> 16, l ? l->baseUnit : 0);
    return l ? 0 : 1;
}
