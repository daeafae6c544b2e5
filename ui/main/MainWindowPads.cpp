#include "MainWindow.h"

#include "MemoPad.h"
#include "SyncEngine.h"

#include <QPointer>

void MainWindow::ShowPad(const std::string& memoKey) {
    // A pad may outlive the window in theory; the reload then has nothing to refresh.
    if (!m_engine->CurrentSession())
        return;
    const std::optional<tuvo::sync::PadPlace> place = PlaceOf(memoKey);
    TrackPad(OpenPad(*m_engine, *m_engine->CurrentSession(), memoKey, StoredCallback(), m_engine->Offline(),
                     place ? &*place : nullptr));
}

void MainWindow::OpenSelectedMemo() {
    const auto key = SelectedMemoKey();
    if (!key)
        return;
    // An open pad is brought to the front where it is, not restored or moved.
    if (auto* pad = qobject_cast<QWidget*>(m_engine->Pads().Find(*key))) {
        // ...shown first when all pads were hidden.
        pad->show();
        pad->raise();
        pad->activateWindow();
        return;
    }
    // A change kept for later opens as it was left, not as the service or the copy has it.
    if (OpenWaitingMemo(*key))
        return;
    ShowPad(*key);
}
