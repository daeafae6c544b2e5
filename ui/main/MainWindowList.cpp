// The memo list on the "메모" page: refilling it, deleting from it, and which memo is selected.
#include "MainWindow.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "ColourTable.h"
#include "Dialogs.h"
#include "MemoListView.h"
#include "OfflineState.h"
#include "PadLookup.h"
#include "ServiceLink.h"
#include "ServiceMessages.h"

#include <QItemSelectionModel>
#include <QVBoxLayout>

namespace {

const char kDeleteRefused[] =
    "삭제할 메모가 현재 사용중입니다\r\r현재 사용중인 메모를 닫으신후\r\r삭제가 가능합니다 ^^";

} // namespace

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
    m_memos->Clear();
    if (!m_session)
        return;
    // Logged in from this machine's copy: the service's session comes first.
    if (m_sessionFromCopy) {
        ++m_reloadGeneration;
        ShowListFromCopy();
        RenewLogin();
        return;
    }
    const unsigned generation = ++m_reloadGeneration;
    m_link->Get(tuvo::ListTarget(*m_session), [this, generation](tuvo::ExchangeOutcome&& outcome) {
        // A later reload, or a logout, has taken over the list.
        if (generation != m_reloadGeneration)
            return;
        if (!outcome.ok()) {
            // Out of reach: the list as this machine last kept it, and tries again later.
            if (outcome.unreachable && m_offline) {
                m_offline->Unreachable();
                ShowListFromCopy();
                return;
            }
            tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgConnectionErrorRestart));
            return;
        }
        std::vector<tuvo::MemoRecord> rows;
        tuvo::CutMemoList(outcome.body, [&rows](tuvo::MemoRecord&& record) { rows.push_back(std::move(record)); });
        m_listRows = std::move(rows);
        if (!m_offline) {
            m_memos->Replace(m_listRows);
            return;
        }
        m_offline->KeepList(std::move(outcome.body));
        // This list is the service's answer: no second reload for coming back online.
        m_listAnswering = true;
        m_offline->Reached();
        m_listAnswering = false;
        StoreWaiting(ShowWaiting());
    });
}

std::optional<std::string> MainWindow::SelectedMemoKey() const {
    const QModelIndexList rows = m_memoList->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return m_memos->Record(rows.first().row()).key;
}

void MainWindow::DeleteSelectedMemo() {
    const std::optional<std::string> key = SelectedMemoKey();
    if (!key)
        return;
    if (tuvo::ui::FindPad(tuvo::ui::PadTitle(*key))) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kDeleteRefused));
        return;
    }
    if (!m_session || RefuseWaitingDelete(*key))
        return;
    // The reply is not read; whatever happened, the list shows the service's word on it.
    m_link->Get(tuvo::DeleteTarget(*m_session, *key), [this](tuvo::ExchangeOutcome&& outcome) {
        if (!outcome.ok()) {
            ReportDeleteFailure(outcome);
            if (outcome.unreachable)
                return;
        }
        ReloadMemoList();
    });
}

void MainWindow::onOpenMemo() {
    OpenSelectedMemo();
}

void MainWindow::onDeleteMemo() {
    DeleteSelectedMemo();
}
