#include "UiSupport.h"

#include "Dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QProxyStyle>
#include <QStyle>
#include <QTranslator>
#include <QWidget>

#include <cstdio>

namespace tuvo::ui {

QStringList TuvoFontFamilies() {
    // Only the families this system has, in order: a missing first family sends every text's font
    // look-up through fontconfig's sorted fallbacks (a few milliseconds at start) before it lands
    // on the same installed family. The generic name stays last for a system with none of them.
    static const QStringList families = [] {
        QStringList found;
        for (const QString& family : {QStringLiteral("굴림체"), QStringLiteral("GulimChe"),
                                      QStringLiteral("NanumGothicCoding"), QStringLiteral("NanumGothic")}) {
            if (QFontDatabase::hasFamily(family))
                found.append(family);
        }
        found.append(QStringLiteral("monospace"));
        return found;
    }();
    return families;
}

QFont TuvoFont() {
    QFont font;
    font.setFamilies(TuvoFontFamilies());
    font.setPixelSize(12);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

bool InstallKoreanQtTexts() {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

namespace {

QtMessageHandler g_nextHandler = nullptr;

// What the engine and Qt's X11 layer say on every run as plain warnings, not in a category of
// their own: that there is no OpenGL (on purpose) and, as root in tests, no sandbox.
void DropEngineNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const QLatin1String kNoise[] = {
        QLatin1String("QXcbIntegration: Cannot create platform OpenGL context"),
        QLatin1String("No suitable graphics backend found"),
        QLatin1String("Sandboxing disabled by user."),
    };
    for (const QLatin1String& noise : kNoise)
        if (message.startsWith(noise))
            return;
    if (g_nextHandler != nullptr)
        g_nextHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

namespace {

class AltMenuStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_MenuBar_AltKeyNavigation)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

void UseAltForMenus() {
    QApplication::setStyle(new AltMenuStyle(QApplication::style()->name()));
}

void QuietEngineReports() {
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext=false\nqt.qpa.gl=false"));
    g_nextHandler = qInstallMessageHandler(DropEngineNoise);
}

} // namespace tuvo::ui
