// Composed failure messages, the alert queue and critical sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/cverror.h"
#include "os/cvfile.h"
#include "platform/kernel/kalert.h"
#include "tests/support/testsupport.h"

namespace {

// The tests drive CVErrorMgr and the free function ComposeFriendlyErrorMsg, then check the exact
// text, caption and style that reach a scripted alert sink. Each test that raises alerts creates
// its sink before its manager, and the sink both records the alerts and supplies scripted button
// answers. Records start as the library's own record, filled with a code and source position where
// a failure is needed. Outside a critical section an alert reaches the sink at once; inside one it
// waits in the manager's queue until the outermost section ends. The last tests check the two
// tables that turn run-time and system error numbers into codes, and the string loading of the
// record itself.
CVErrorInfo codeRecord(CVError code, int line, const char* file, uint16_t release) {
    CVErrorInfo rec = CVOSErrorInfo();
    // Set takes the file before the line, the reverse of this helper's own parameter order.
    rec.Set(code, file, line);
    rec.release = release;
    return rec;
}

TEST(FriendlyErrorMsg, ComposesReasonAdviceAndTail) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    CVErrorInfo rec = codeRecord(203, 120, "fixedlen", 3);
    mgr.FriendlyErrorMsg(&rec, "Saving the entry");
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text,
              "Saving the entry could not be completed because something is in use by another "
              "program or user.\n\nClose other programs that use this file or try again later."
              "\nLine: 120  File: fixedlen  Error Code: 203  Release: 3");
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Technologies");
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbIconExclamation | kernel::kMbOk);
    // The record is left as a text alert, and never pointing at the message
    // buffer that lived only inside the call.
    EXPECT_EQ(rec.kind, eErrKindText);
    // The call resets the caller's record, so a caller that still needs the code must save it
    // first.
    EXPECT_EQ(rec.code, -1);
    EXPECT_EQ(rec.text, nullptr);
}

// Several codes may share one wording: 114 and 211 both report corrupted data, 206 and 215 both an
// internal error. The number in the technical line is then what tells them apart.
TEST(FriendlyErrorMsg, ReasonTable) {
    struct Case {
        CVError code;
        const char* reason;
        const char* adviceStart;
    } cases[] = {
        {2, "the specified file does not exist.", "\n\nCheck the file name"},
        {35, "a file by that name already exists.", "\n\nDelete the existing file"},
        {101, "the disk is full.", "\n\nDelete some files"},
        {108, "we are having problems writing data.", "\n\nMake sure floppy"},
        {114, "the data in a file has become corrupted.", "\n\nRestore the database"},
        {211, "the data in a file has become corrupted.", "\n\nRestore the database"},
        {205, "something is in use by another program or user.", "\n\nClose other programs"},
        {207, "the database is full.", "\n\nDelete some entries"},
        {227, "you did not provide the proper password.", "\n\nCheck your password"},
        {206, "of an internal error.", "\n\nCall technical support"},
        {215, "of an internal error.", "\n\nCall technical support"},
    };
    for (const auto& c : cases) {
        CVErrorInfo rec = codeRecord(c.code, 7, nullptr, 0);
        char out[512];
        // With no operation name the sentence begins with "This operation". The null file in the
        // record gives an empty name, which leaves three spaces between "File:" and "Error Code".
        ComposeFriendlyErrorMsg(rec, nullptr, out, sizeof out);
        std::string expect = std::string("This operation could not be completed because ") + c.reason +
                             c.adviceStart;
        // Only the start of the advice is in the table, so the comparison stops at the length of
        // the expected prefix. A shorter message still fails here, because substr stops at the end
        // of the string.
        EXPECT_EQ(std::string(out).substr(0, expect.size()), expect) << "code " << c.code;
        EXPECT_NE(std::string(out).find("\nLine: 7  File:   Error Code: " + std::to_string(c.code) +
                                        "  Release: 0"),
                  std::string::npos)
            << "code " << c.code;
    }
}

TEST(FriendlyErrorMsg, LongReasonsKeepTheirTechnicalLine) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    CVErrorInfo rec = codeRecord(5, 120, "fixedlen", 3);
    mgr.FriendlyErrorMsg(&rec, "Saving the entry");
    ASSERT_EQ(sink.alerts.size(), 1u);
    const std::string& text = sink.alerts[0].text;
    EXPECT_GT(text.size(), 255u);
    EXPECT_NE(text.find("or have someone give you rights to this part of the server."),
              std::string::npos);
    const std::string tail = "\nLine: 120  File: fixedlen  Error Code: 5  Release: 3";
    // Stops the test before the unsigned subtraction below can wrap, which would make substr
    // throw.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(FriendlyErrorMsg, LongSourceNameKeepsCodeAndRelease) {
    // The tail alone passes 160 characters: it is cut only by the message's
    // own limit of 400, not before its code and release.
    const std::string source(150, 's');
    CVErrorInfo rec = codeRecord(203, 120, source.c_str(), 3);
    char out[512];
    ComposeFriendlyErrorMsg(rec, "Saving", out, sizeof out);
    const std::string text(out);
    const std::string tail = "\nLine: 120  File: " + source + "  Error Code: 203  Release: 3";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The message fits uncut: 146 characters of reason and advice plus a 197-character tail make
    // 343.
    EXPECT_LE(text.size(), 400u);
}

TEST(FriendlyErrorMsg, SuccessAndCancelShowNothing) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    for (CVError code : {CVError(0), CVError(201)}) {
        CVErrorInfo rec = codeRecord(code, 1, "x", 0);
        mgr.FriendlyErrorMsg(&rec, "Saving the entry");
    }
    EXPECT_TRUE(sink.alerts.empty());
}

TEST(FriendlyErrorMsg, LongOperationIsCutAtFourHundredCharacters) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    std::string op(600, 'x');
    CVErrorInfo rec = codeRecord(203, 1, "x", 0);
    mgr.FriendlyErrorMsg(&rec, op.c_str());
    ASSERT_EQ(sink.alerts.size(), 1u);
    // The operation name alone passes the limit, so the message is its first 400 characters, with
    // no reason, advice or technical line left.
    EXPECT_EQ(sink.alerts[0].text.size(), 400u);
    EXPECT_EQ(sink.alerts[0].text, op.substr(0, 400));
}

TEST(AlertUserNow, OnlyCancelAndNoAreTold) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    struct {
        int button;
        short result;
    } cases[] = {{kernel::kIdOk, 0},    {kernel::kIdCancel, 2}, {kernel::kIdAbort, 0},
                 {kernel::kIdRetry, 0}, {kernel::kIdIgnore, 0}, {kernel::kIdYes, 0},
                 {kernel::kIdNo, 1}};
    // All answers are scripted before the first alert, and the second loop uses them up in the
    // same order.
    for (auto c : cases) sink.answer(c.button);
    for (auto c : cases) {
        CVErrorInfo rec = CVOSErrorInfo();
        // Cancel gives 2 and No gives 1; the other buttons give 0, so a caller cannot tell Abort
        // or Ignore from OK by this result.
        EXPECT_EQ(mgr.AlertUserNow(&rec, "q", "c", kernel::kMbYesNoCancel), c.result);
    }
}

TEST(AlertUserNow, CaptionsAndStringIds) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    CVErrorInfo rec = CVOSErrorInfo();
    mgr.AlertUserNow(&rec, "text", "", 0);      // empty caption: the default
    mgr.AlertUserNow(&rec, "text", nullptr, 0); // no caption: the default
    mgr.AlertUserNow(&rec, 1, 0, kernel::kMbRetryCancel); // ids of the record's module
    mgr.AlertUserNow(&rec, 999, 0, 0);                    // a missing string: still shown
    ASSERT_EQ(sink.alerts.size(), 4u);
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Technologies");
    EXPECT_EQ(sink.alerts[1].caption, "Corvane Technologies");
    EXPECT_EQ(sink.alerts[2].text, "Disk full.  Delete unnecessary files, then press retry.");
    EXPECT_EQ(rec.boxFlags, 0u);
    EXPECT_EQ(sink.alerts[3].text, "");
    std::string longText(500, 'a');
    mgr.AlertUserNow(&rec, longText.c_str(), nullptr, 0);
    // Plain alerts have the same 400-character limit as composed messages.
    EXPECT_EQ(sink.alerts[4].text.size(), 400u);
}

TEST(CriticalSection, QueuesFiveAndShowsNewestFirst) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    mgr.MutexBegin();
    for (int i = 1; i <= 6; ++i) {
        CVErrorInfo rec = CVOSErrorInfo();
        std::string text = "alert " + std::to_string(i);
        // The result is 0 for the dropped sixth alert as well as for the queued ones, so the
        // caller gets no sign of the loss. The number doubles as the style, which lets the checks
        // below match each style to its text.
        EXPECT_EQ(mgr.AlertUser(&rec, text.c_str(), nullptr, static_cast<unsigned short>(i)), 0);
    }
    EXPECT_EQ(mgr.QueuedCount(), 5);
    EXPECT_TRUE(sink.alerts.empty());
    mgr.MutexEnd();
    ASSERT_EQ(sink.alerts.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // A full queue keeps its older entries and drops the newcomer: alert 6 is lost, and the
        // rest come out as 5, 4, 3, 2, 1.
        EXPECT_EQ(sink.alerts[i].text, "alert " + std::to_string(5 - i));
        EXPECT_EQ(sink.alerts[i].style, static_cast<unsigned>(5 - i));
    }
    EXPECT_EQ(mgr.QueuedCount(), 0);
}

TEST(CriticalSection, QueuedTextIsACopyAndNestingDefers) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    mgr.MutexBegin();
    mgr.MutexBegin();
    {
        char text[32];
        std::strcpy(text, "original");
        CVErrorInfo rec = CVOSErrorInfo();
        mgr.AlertUser(&rec, text, nullptr, 0);
        std::strcpy(text, "changed");
        CVErrorInfo failure = codeRecord(203, 9, "fixedlen", 3);
        // Composed messages go through the same queue as plain alerts, so this one waits too.
        mgr.FriendlyErrorMsg(&failure, "Saving the entry");
    }
    // Nesting falls from 2 to 1 here, which must not release the queue.
    mgr.MutexEnd();
    EXPECT_TRUE(sink.alerts.empty());
    mgr.MutexEnd();
    ASSERT_EQ(sink.alerts.size(), 2u);
    // The failure was queued last, so it is shown first. A result of 0 from rfind starting at 0
    // means the text begins with this phrase.
    EXPECT_EQ(sink.alerts[0].text.rfind("Saving the entry could not", 0), 0u);
    EXPECT_EQ(sink.alerts[1].text, "original");
}

TEST(CriticalSection, UnmatchedEndDoesNotSwallowLaterAlerts) {
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr mgr;
    mgr.MutexEnd();
    mgr.MutexEnd();
    // Extra ends leave the count at zero. If it went below, a later begin would not bring it back
    // to a proper first level.
    EXPECT_EQ(mgr.Nesting(), 0);
    CVErrorInfo rec = CVOSErrorInfo();
    mgr.AlertUser(&rec, "shown", nullptr, 0);
    EXPECT_EQ(sink.alerts.size(), 1u);
}

TEST(CriticalSection, UnshownAlertsAreFreedWithTheManager) {
    cvtest::ScriptedAlertSink sink;
    {
        // The manager is destroyed while its section is still open, and the sink outlives it to
        // show that destruction discards queued alerts without displaying them.
        CVErrorMgr mgr;
        mgr.MutexBegin();
        CVErrorInfo rec = CVOSErrorInfo();
        mgr.AlertUser(&rec, "never shown", "caption", 0);
    } // the sanitizer build would report a leak of the owned copies
    EXPECT_TRUE(sink.alerts.empty());
}

// The two tables number their inputs differently, so a value must go to the right one: 36 becomes
// 203 as a run-time number but 202 as a system number. Numbers without an entry of their own, such
// as 99 or 200, become 231, while 0 stays 0. Run-time 28 becomes 101, the code worded as "the disk
// is full" above.
TEST(ErrorMaps, RunTimeAndSystemNumbers) {
    struct {
        int in;
        CVError out;
    } rt[] = {{0, 0},    {1, 218},  {2, 103},  {3, 103},  {4, 219},  {23, 219}, {5, 102},
              {7, 111},  {8, 111},  {9, 111},  {28, 101}, {34, 217}, {35, 106}, {36, 203},
              {37, 113}, {6, 231},  {19, 231}, {99, 231}};
    for (auto c : rt) EXPECT_EQ(CVFile::MapErrnoToCVErr(c.in), c.out) << c.in;
    struct {
        unsigned short in;
        CVError out;
    } sys[] = {{0, 0},    {2, 103},  {5, 102},  {18, 231}, {19, 220}, {25, 109}, {29, 108},
               {88, 108}, {30, 107}, {32, 202}, {36, 202}, {33, 203}, {80, 221}, {86, 227},
               {31, 231}, {200, 231}};
    for (auto c : sys) EXPECT_EQ(CVFile::MapFinfoToCVErr(c.in), c.out) << c.in;
}

TEST(ErrorRecord, LibraryStartAndLoadString) {
    const CVErrorInfo& rec = CVOSErrorInfo();
    EXPECT_STREQ(rec.moduleName, "CVOSDLL");
    EXPECT_EQ(rec.majorVersion, 2);
    EXPECT_EQ(rec.minorVersion, 0);
    EXPECT_NE(rec.instance, 0);
    char buf[8];
    // A string cut to fit still counts as success; a missing id gives -1.
    EXPECT_EQ(rec.LoadString(2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Corvane"); // cut to size - 1 characters
    EXPECT_EQ(rec.LoadString(3, buf, sizeof buf), -1);
    CVErrorInfo fresh;
    // A default record belongs to no module, unlike the one CVOSErrorInfo supplies.
    EXPECT_EQ(fresh.instance, 0);
}

} // namespace
