#include "MainWindow.h"

#include "MemoListView.h"
#include "MemoProtocol.h"
#include "PadLookup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>

namespace {

bool IsPadWindow(const QWindow* window) {
    if (window == nullptr)
        return false;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowHandle() == window)
            return tuvo::ui::IsPadWindow(top);
    }
    return false;
}

} // namespace

// A widget the browser engine made inside a pane takes the focus unnamed: it gets its pane's name.
void MainWindow::NameFocusInPane(QWidget* now) {
    if (now == nullptr || !now->accessibleName().isEmpty())
        return;
    for (QWidget* pane : {m_noticePane, m_linksPane, m_bannerPane}) {
        if (pane != nullptr && pane->isAncestorOf(now)) {
            now->setAccessibleName(pane->accessibleName());
            return;
        }
    }
}

// The window becoming active is not enough to take the cursor: it also becomes active when the
// member comes back from another program, and when a message box of its own closes, and then the
// cursor belongs where it was (after a refused password, in the emptied password edit). Only the
// first show and a switch over from a pad count as the form being activated.
void MainWindow::FocusWindowChanged(QWindow* now) {
    const bool fromPad = m_focusOnPad;
    m_focusOnPad = IsPadWindow(now);
    if (now == nullptr || now != windowHandle())
        return;
    const bool firstShow = !m_activatedBefore;
    m_activatedBefore = true;
    if (firstShow || fromPad)
        onActivated();
    // Back from a pad while logged in, the cursor goes where it was, unless a web pane took it
    // meanwhile (a page that loads takes the focus): then to the memo list.
    if (fromPad && LoggedInSession())
        // After the activation is through: Qt gives the focus back to the last focused widget
        // once this signal has been handled.
        QTimer::singleShot(0, this, [this] { FocusBackFromPad(); });
}

void MainWindow::FocusBackFromPad() {
    if (!LoggedInSession() || !isActiveWindow())
        return;
    QWidget* last = focusWidget();
    const auto inPane = [last](const QWidget* pane) {
        return pane != nullptr && (last == pane || pane->isAncestorOf(last));
    };
    if (last != nullptr && last->isVisible() && !inPane(m_noticePane) && !inPane(m_linksPane) && !inPane(m_bannerPane))
        return;
    for (int i = 0; i < m_pages->count(); ++i)
        if (m_pages->widget(i)->isAncestorOf(m_memoList))
            m_pages->setCurrentIndex(i);
    m_memoList->setFocus(Qt::OtherFocusReason);
}

void MainWindow::onActivated() {
    if (!LoggedInSession())
        m_idEdit->setFocus();
}
