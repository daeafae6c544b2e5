#include "MainWindow.h"

#include "MemoPad.h"
#include "PadLookup.h"

#include <QPointer>

void MainWindow::ShowPad(const std::string& memoKey) {
    // A pad may outlive the window in theory; the reload then has nothing to refresh.
    if (!m_session)
        return;
    OpenPad(*m_session, memoKey, StoredCallback(), m_offline);
}

void MainWindow::OpenSelectedMemo() {
    const auto key = SelectedMemoKey();
    if (!key)
        return;
    // An open pad is brought to the front where it is, not restored or moved.
    if (QWidget* pad = tuvo::ui::FindPad(tuvo::ui::PadTitle(*key))) {
        pad->raise();
        pad->activateWindow();
        return;
    }
    // A change kept for later opens as it was left, not as the service or the copy has it.
    if (OpenWaitingMemo(*key))
        return;
    ShowPad(*key);
}
