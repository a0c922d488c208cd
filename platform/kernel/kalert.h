// The alert sink stands where message boxes stood: it receives the text, the
// caption and the style flags of an alert and answers with the button pressed.
#pragma once
#include <string>

namespace kernel {

// Button sets (low four bits of the style).
constexpr unsigned kMbOk = 0x0000;
constexpr unsigned kMbOkCancel = 0x0001;
constexpr unsigned kMbAbortRetryIgnore = 0x0002;
constexpr unsigned kMbYesNoCancel = 0x0003;
constexpr unsigned kMbYesNo = 0x0004;
constexpr unsigned kMbRetryCancel = 0x0005;
constexpr unsigned kMbButtonMask = 0x000F;
// Icons.
constexpr unsigned kMbIconStop = 0x0010;
constexpr unsigned kMbIconQuestion = 0x0020;
constexpr unsigned kMbIconExclamation = 0x0030;
constexpr unsigned kMbIconInformation = 0x0040;
constexpr unsigned kMbIconMask = 0x00F0;
// The second button is the default (the one Enter presses).
constexpr unsigned kMbDefButton2 = 0x0100;

// Buttons a sink answers with.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

class AlertSink {
public:
    virtual ~AlertSink() = default;
    // Shows one alert. caption is null when the system's default caption is to
    // be used. Returns one of the kId values, a button the style offers.
    virtual int Show(const std::string& text, const std::string* caption, unsigned style) = 0;
    // Sounds the beep of the given type.
    virtual void Beep(unsigned type) { (void)type; }
};

// The answer that ends any question without a person: Cancel where the style
// offers it, else No, else the first button.
int CautiousAnswer(unsigned style);

// The sink in force: by default one that writes each alert to standard error
// and answers with CautiousAnswer, so no retry loop can run forever.
AlertSink& GetAlertSink();
// Installs a sink (not owned); null puts the default back.
void SetAlertSink(AlertSink* sink);

// Shows an alert through the sink in force.
int MessageBox(const std::string& text, const std::string* caption, unsigned style);
void MessageBeep(unsigned type);

} // namespace kernel
