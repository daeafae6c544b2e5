#pragma once

#include <QFont>
#include <QStringList>

class QWidget;

namespace tuvo::ui {

// The windows' font: GulimChe where the system has it, else a Korean fixed-pitch font.
[[nodiscard]] QFont TuvoFont();

// TuvoFont's families: those of 굴림체, GulimChe, NanumGothicCoding and NanumGothic that are
// installed, in that order, then the generic monospace. Once the application exists.
[[nodiscard]] QStringList TuvoFontFamilies();

// Qt's own texts in Korean, whatever the system's language: the standard buttons of message boxes
// read 확인, 취소 and so on. False when Qt's Korean translation is not installed
// (qt6-translations-l10n); the texts then stay English.
bool InstallKoreanQtTexts();

// Leaves the browser engine's start-up report (its GL settings and every switch it was given) and
// Qt's note that the windows have no OpenGL (they draw in software on purpose) out of the
// program's output, unless QT_LOGGING_RULES is set. Before the application exists.
void QuietEngineReports();

// Alt alone takes the keyboard to the menu bar and the arrows on through the menus, whatever the
// desktop's style says (the captions carry no mnemonics). After the application exists.
void UseAltForMenus();

} // namespace tuvo::ui
