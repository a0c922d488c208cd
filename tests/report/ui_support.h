// A scripted desktop for the report's dialogs: a fresh window system on an
// 800 x 600 screen with a script clock, the host's application object with
// a listener writing its settings to iniFile, and every stall a failure.
#pragma once
#include "platform/user/userscript.h"
#include "tests/support/testlistener.h"
#include "ui/cvui.h"

#include <gtest/gtest.h>

#include <string>

namespace reporttest {

struct ScriptedDesktop {
    void Begin(const std::string& iniFile, const char* hostPrefix, std::function<void(const std::string&)> stall) {
        user::ResetForTest();
        gdi::SetScreenSize(800, 600);
        user::script::Begin(100000);
        user::SetStallHandler(std::move(stall));
        listener.iniFile = iniFile;
        static int serial = 0;
        host = user::RegisterInstance((hostPrefix + std::to_string(++serial)).c_str());
        app = new NBApp("ORGANIZER", host);
        app->SetListener(&listener);
        appPtr = app;
        CVUIData::SetNBAppPtr(&appPtr);
    }
    void End() {
        CVUIData::ResetAll();
        delete app;
        app = nullptr;
        user::ResetForTest();
        user::script::End();
    }
    cvtest::TestListener listener;
    user::HINSTANCE host = 0;
    NBApp* app = nullptr;
    NBApp* appPtr = nullptr;
};

} // namespace reporttest
