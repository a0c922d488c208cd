/*
 * Builds comma-separated records in memory and puts finished text into a file: a caller appends
 * its fields to one string and then hands that string to WriteAll.
 */
#include "db/exchange/asciiwrite.h"

#include "os/cvfile.h"

namespace asciiwrite {

void AppendField(std::string& record, const char* text, size_t length, const char* lineBreak) {
    record += '"';
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            if (lineBreak) record += lineBreak;
        } else if ((c < 32 && c != '\t') || c == 127) {
            record += ' ';
        } else if (c == '"') {
            record += '\'';
        } else {
            record += char(c);
        }
    }
    record += "\",";
}

CVError WriteAll(CVFile* file, const char* text, size_t length) {
    if (!file) return cverr::kWriteError;
    // Write takes its count as an unsigned short, so a piece must stay below 65,536 bytes. 0xF000
    // is 61,440: a text of 100,000 bytes goes out as 61,440 and then 38,560.
    constexpr size_t kPiece = 0xF000;
    for (size_t done = 0; done < length;) {
        const unsigned short n = static_cast<unsigned short>(length - done < kPiece ? length - done : kPiece);
        unsigned short put = 0;
        if (file->Write(text + done, n, &put) != 0 || put != n) return cverr::kWriteError;
        done += n;
    }
    return 0;
}

CVError WriteAll(CVFile* file, const std::string& text) { return WriteAll(file, text.data(), text.size()); }

} // namespace asciiwrite
