// The progress dialog: a thermometer bar with a caption and a Cancel button,
// whose long task starts by itself once the dialog has been drawn, reports
// through a CVThermometerFeedback (the progress protocol), keeps the program
// responsive by pumping messages, and ends with 201 after Cancel, the close
// box or Esc.
#pragma once
#include "os/cvfeedback.h"
#include "ui/dialog.h"

#include <cstdint>

constexpr unsigned UM_STARTTASK = 1785;

class NBSmartButton;

// The framework's wrapper of a CVOThermo control.
class NBThermometerControl : public fw::TControl {
public:
    NBThermometerControl(fw::TWindow* parent, int id, const char* title, int x, int y, int w, int h,
                         fw::TModule* module = nullptr);
    NBThermometerControl(fw::TWindow* parent, int id, fw::TModule* module = nullptr);
    const char* GetClassName() override { return "CVOThermo"; }
    uint32_t GetCurVal();
    uint32_t GetMaxVal();
    void Initialize(int value, int maximum, int showText);
    // The control keeps the pointer, not the text.
    void SetLabel(const char* label);
    void Update(unsigned long value, unsigned long maximum);
};

// The invisible owner-drawn button whose first drawing starts the task.
class NBThermoDummyButton : public fw::TButton {
public:
    NBThermoDummyButton(fw::TWindow* parent, int id, fw::TModule* module = nullptr);
    virtual void EvDrawItem(unsigned id, user::DRAWITEMSTRUCT& dis);
    bool Armed() const { return mArmed != 0; }

protected:
    void DispatchDrawItem(user::DRAWITEMSTRUCT& dis) override;
    int16_t mArmed = 1;
    int16_t mButtonID = 0;
};

class CVThermometerFeedback : public CVTaskFeedbackProtocol {
public:
    static constexpr size_t kCaptionSize = 256;
    CVThermometerFeedback(NBThermometerControl* thermometer, int16_t* cancelFlag);
    const char* Caption() const { return mCaption; }

protected:
    short InitializeFeedback() override;
    void FinishFeedback() override;
    short TrackPhase(const char* caption, short phaseNumber, short count) override;
    short TrackCycle(long current, long total) override;
    short TrackUserInput() override;

    int16_t* mCancelFlag;
    NBThermometerControl* mThermometer;
    // The caption the bar shows: a copy of the task's, which may live in a
    // buffer of the task's own that is gone by the next repaint.
    char mCaption[kCaptionSize] = {};
};

class NBThermoDialogBase : public NBDialog {
public:
    NBThermoDialogBase(unsigned long helpId, fw::TWindow* parent, unsigned short maximum, int showText,
                       int templateId, int thermometerId, int startButtonId, fw::TModule* module = nullptr);
    ~NBThermoDialogBase() override;
    void SetupWindow() override;
    void CmCancel() override;
    void EvClose() override;
    // The task: a derived dialog does its work here with mFeedback as the
    // progress protocol and closes the dialog with its result.
    virtual user::LRESULT runAndClose(user::WPARAM, user::LPARAM);
    bool Find(fw::TEventInfo& ev) override;

    CVTaskFeedbackProtocol* Feedback() const { return mFeedback; }
    NBThermometerControl* Thermometer() const { return mThermometer; }
    bool Cancelled() const { return mCancelled != 0; }
    NBSmartButton* CancelButton() const { return mCancelButton; }

protected:
    CVThermometerFeedback* mFeedback = nullptr;
    int16_t mCancelled = 0;
    NBThermometerControl* mThermometer = nullptr;
    int16_t mShowText = 0;
    uint16_t mMaximum = 0;
    NBThermoDummyButton* mStartButton = nullptr;
    NBSmartButton* mCancelButton = nullptr; // owned by the dialog as its child
};
