// The capitalising validator of names, cities and addresses: it never
// rejects input; it upper-cases the first letter of every word and turns
// two-letter US state and territory codes into capitals, while the user types
// and when the field is validated, and leaves alone text in which the user
// typed capitals.
#pragma once
#include "platform/user/framework.h"

#include <cstdint>

using CapOptions = uint16_t;

class NBEditCaps : public fw::TValidator {
public:
    static constexpr CapOptions kWholeFieldState = 0x01; // the whole field is a state code
    static constexpr CapOptions kStatesAnywhere = 0x02;  // state codes anywhere in the text
    static constexpr CapOptions kCapWords = 0x04;        // the first letter of every word
    static constexpr CapOptions kKeepCapitals = 0x80;    // while typing, leave text with a capital
    static constexpr int kStateCount = 59;
    // The codes, two characters each, no separators.
    static const char StateNames[kStateCount * 2 + 1];

    explicit NBEditCaps(CapOptions options);
    ~NBEditCaps() override = default;
    // Always 1; changes the text in place while typing.
    int IsValidInput(char* text, int suppressFill) override;
    // Always 1; changes the field's text in place when it holds no capital.
    int IsValid(const char* text) override;
    void DoCapitalization(char* text, int final);
    void CapitalizeState(char* twoLetters);
    CapOptions GetCapOptions() const { return mCapOptions; }

protected:
    CapOptions mCapOptions;
};
