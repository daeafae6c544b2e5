// The memo list on the "메모" page: refilling it, deleting from it, and which memo is selected.
#include "Unit1.h"

#include "Dialogs.h"
#include "MemoListView.h"
#include "PadLookup.h"
#include "UiSupport.h"

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QVBoxLayout>

namespace {

const char kDeleteRefused[] =
    "삭제할 메모가 현재 사용중입니다\r\r현재 사용중인 메모를 닫으신후\r\r삭제가 가능합니다 ^^";

} // namespace

void TForm1::BuildMemolist(QWidget* page) {
    Memolist = new tuvo::ui::MemoListView(page);
    m_memos = new tuvo::ui::MemoListModel(Memolist);
    Memolist->setModel(m_memos);
    page->layout()->addWidget(Memolist);
}

void TForm1::ReloadMemoList() {
    m_memos->Clear();
    QCoreApplication::processEvents();
    std::vector<tuvo::MemoRecord> rows;
    try {
        tuvo::FetchMemoList(m_http, [&rows](tuvo::MemoRecord&& record) { rows.push_back(std::move(record)); });
    } catch (const std::exception&) {
        m_memos->Replace(std::move(rows));
        tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::kMsgConnectionErrorRestart));
        return;
    }
    // Replacing (not appending) keeps the list right when another reload ran while this one let
    // pending events through.
    m_memos->Replace(std::move(rows));
}

std::optional<std::string> TForm1::SelectedMemoKey() const {
    const QModelIndexList rows = Memolist->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return m_memos->Record(rows.first().row()).key;
}

void TForm1::DeleteSelectedMemo() {
    const std::optional<std::string> key = SelectedMemoKey();
    if (!key)
        return;
    if (tuvo::ui::FindPad(tuvo::ui::PadTitle(*key))) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kDeleteRefused));
        return;
    }
    tuvo::DeleteMemo(m_http, *key, tuvo::ui::HooksFor(this));
    ReloadMemoList();
}

void TForm1::MemolistDblClick() {
    OpenSelectedMemo();
}

void TForm1::N18Click() {
    DeleteSelectedMemo();
}
