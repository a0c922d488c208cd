// Damaged dialog templates: any bytes either make a dialog, which then
// paints and goes, or are refused; nothing is read past the template.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/user/user.h"

namespace {
int Quiet(user::HWND, unsigned, user::WPARAM, user::LPARAM) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<uint8_t> bytes(data, data + size); // exactly sized, for the sanitizer
    user::HWND dlg = user::CreateDialogIndirectParam(0, bytes.data(), bytes.size(), 0, Quiet, 0);
    if (dlg) {
        user::PumpMessages();
        user::DestroyWindow(dlg);
    }
    user::ResetForTest();
    return 0;
}
