#include "Unit1.h"

#include "PadLookup.h"
#include "Unit2.h"

// Placeholder until the pad is built: opens a bare pad for the key.
void TForm1::ShowPad(const std::string& memoKey) {
    auto* pad = new TTUVOPAD();
    pad->setWindowTitle(tuvo::ui::PadTitle(memoKey));
    pad->show();
}

void TForm1::OpenSelectedMemo() {
    const auto key = SelectedMemoKey();
    if (!key)
        return;
    if (QWidget* pad = tuvo::ui::FindPad(tuvo::ui::PadTitle(*key))) {
        pad->raise();
        pad->activateWindow();
        return;
    }
    ShowPad(*key);
}
