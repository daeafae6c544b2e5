#include "Unit1.h"

#include "PadLookup.h"
#include "Unit2.h"

#include <QPointer>

void TForm1::ShowPad(const std::string& memoKey) {
    // A pad may outlive the window in theory; the reload then has nothing to refresh.
    OpenPad(memoKey, [form = QPointer<TForm1>(this)] {
        if (form)
            form->ReloadMemoList();
    });
}

void TForm1::OpenSelectedMemo() {
    const auto key = SelectedMemoKey();
    if (!key)
        return;
    // An open pad is brought to the front where it is, not restored or moved.
    if (QWidget* pad = tuvo::ui::FindPad(tuvo::ui::PadTitle(*key))) {
        pad->raise();
        pad->activateWindow();
        return;
    }
    ShowPad(*key);
}
