#include "Unit1.h"

#include "MemoService.h"
#include "PadLookup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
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
}

void TForm1::FormActivate() {
    if (tuvo::LoginState == 0)
        Edit1->setFocus();
}
