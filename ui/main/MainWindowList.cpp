// The memo list on the "메모" page: refilling it, deleting from it, and which memo is selected.
#include "MainWindow.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "ColourTable.h"
#include "Dialogs.h"
#include "MemoListView.h"
#include "SyncEngine.h"

#include <QItemSelectionModel>
#include <QVBoxLayout>

namespace {

const char kDeleteRefused[] =
    "삭제할 메모가 현재 사용중입니다\r\r현재 사용중인 메모를 닫으신후\r\r삭제가 가능합니다 ^^";

} // namespace

// The page must already have its layout, as MakePage gives it, because the list is added to
// page->layout().
void MainWindow::BuildMemoList(QWidget* page) {
    m_memoList = new tuvo::ui::MemoListView(page);
    m_memos = new tuvo::ui::MemoListModel(m_memoList);
    m_memoList->setModel(m_memos);
    page->layout()->addWidget(m_memoList);
    // Said as one item a row: title, date, colour and where it stands.
    tuvo::ui::MarkRowList(m_memoList, [this](int row) {
        const tuvo::MemoRecord& record = m_memos->Record(row);
        return QStringLiteral("%1, %2, %3, %4개 중 %5번째")
            .arg(tuvo::ui::FromWire(record.subject), tuvo::ui::FromWire(record.date),
                 QString::fromUtf8(tuvo::ui::MemoColourName(record.color)))
            .arg(m_memos->rowCount())
            .arg(row + 1);
    });
}

void MainWindow::ReloadMemoList() {
    m_engine->ReloadList();
}

// Gives no value when nothing is selected, otherwise the key of the first selected row. The key is
// a copy, so it stays good after the RowsChanged handler replaces the rows.
std::optional<std::string> MainWindow::SelectedMemoKey() const {
    const QModelIndexList rows = m_memoList->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return m_memos->Record(rows.first().row()).key;
}

// Stops at the first obstacle: no selection, the memo open in a pad, no session, or a change still
// waiting to be stored. RefuseWaitingDelete does its own telling, and the || keeps it from running
// without a session. The row is not taken out here: the list is refilled on the engine's
// RowsChanged, and a failure is told on DeleteFailed.
void MainWindow::DeleteSelectedMemo() {
    const std::optional<std::string> key = SelectedMemoKey();
    if (!key)
        return;
    if (m_engine->Pads().Find(*key) != nullptr) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kDeleteRefused));
        return;
    }
    if (!m_engine->CurrentSession() || RefuseWaitingDelete(*key))
        return;
    m_engine->Delete(*key);
}

void MainWindow::onOpenMemo() {
    OpenSelectedMemo();
}

void MainWindow::onDeleteMemo() {
    DeleteSelectedMemo();
}
