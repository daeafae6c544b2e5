#include "Unit1.h"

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
            return qstrcmp(top->metaObject()->className(), tuvo::ui::kPadClass) == 0;
    }
    return false;
}

} // namespace

// The window becoming active is not enough to take the cursor: it also becomes active when the
// member comes back from another program, and when a message box of its own closes, and then the
// cursor belongs where it was (after a refused password, in the emptied password edit). Only the
// first show and a switch over from a pad count as the form being activated.
void TForm1::FocusWindowChanged(QWindow* now) {
    const bool fromPad = m_focusOnPad;
    m_focusOnPad = IsPadWindow(now);
    if (now == nullptr || now != windowHandle())
        return;
    const bool firstShow = !m_activatedBefore;
    m_activatedBefore = true;
    if (firstShow || fromPad)
        FormActivate();
    // Back from a pad while logged in, the cursor goes where it was, unless a web pane took it
    // meanwhile (a page that loads takes the focus): then to the memo list.
    if (fromPad && tuvo::LoginState == 1)
        // After the activation is through: Qt gives the focus back to the last focused widget
        // once this signal has been handled.
        QTimer::singleShot(0, this, [this] { FocusBackFromPad(); });
}

void TForm1::FocusBackFromPad() {
    if (tuvo::LoginState != 1 || !isActiveWindow())
        return;
    QWidget* last = focusWidget();
    const auto inPane = [last](const QWidget* pane) {
        return pane != nullptr && (last == pane || pane->isAncestorOf(last));
    };
    if (last != nullptr && last->isVisible() && !inPane(Notice_WB) && !inPane(Link_WB) && !inPane(AD_WB))
        return;
    for (int i = 0; i < PageControl1->count(); ++i)
        if (PageControl1->widget(i)->isAncestorOf(Memolist))
            PageControl1->setCurrentIndex(i);
    Memolist->setFocus(Qt::OtherFocusReason);
}

void TForm1::FormActivate() {
    if (tuvo::LoginState == 0)
        Edit1->setFocus();
}
