/*
 * Supplies the windows' font and the pair of callbacks that service requests use to keep a window
 * responsive and to show messages.
 */
#include "UiSupport.h"

#include "Dialogs.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace tuvo::ui {

QFont TuvoFont() {
    QFont font;
    font.setFamilies({QStringLiteral("굴림체"), QStringLiteral("GulimChe"), QStringLiteral("NanumGothicCoding"),
                      QStringLiteral("NanumGothic"), QStringLiteral("monospace")});
    font.setPixelSize(12);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

ServiceHooks HooksFor(QWidget* parent) {
    // If the window is destroyed before a message arrives, the guard yields null instead of a
    // dangling pointer.
    QPointer<QWidget> guard(parent);
    return ServiceHooks{
        [] { QCoreApplication::processEvents(); },
        [guard](const std::string& message) { ShowMessage(guard.data(), QString::fromStdString(message)); },
    };
}

} // namespace tuvo::ui
