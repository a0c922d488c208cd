// Uses the installed custom controls: the library loaded by its file name
// through the installed window layer, and a thermometer made and asked.
#include <cstdio>

#include "controls/cvocw.h"
#include "platform/user/user.h"

int main() {
    user::HINSTANCE lib = user::LoadLibrary(cvocw::kFileName);
    if (lib < 32) {
        std::printf("cvocw.dll did not load (%u)\n", lib);
        return 1;
    }
    user::HWND thermo = user::CreateWindow(cvocw::kThermoClass, "", user::WS_POPUP, 0, 0, 200, 40, 0, 0, 0, nullptr);
    if (!thermo) {
        std::printf("no thermometer\n");
        return 1;
    }
    user::SendMessage(thermo, cvocw::THMM_SETMAX, 0, 480);
    user::SendMessage(thermo, cvocw::THMM_SETVALUE, 0, 120);
    long value = static_cast<long>(user::SendMessage(thermo, cvocw::THMM_GETVALUE, 0, 0));
    user::DestroyWindow(thermo);
    user::FreeLibrary(lib);
    std::printf("controls: thermometer at %ld of 480\n", value);
    return value == 120 ? 0 : 1;
}
