#pragma once

#include "MemoService.h"

#include <QFont>

class QWidget;

namespace tuvo::ui {

// The windows' font: GulimChe where the system has it, else a Korean fixed-pitch font.
[[nodiscard]] QFont TuvoFont();

// The hooks the service requests use from a window: one pass of pending events, and message
// boxes parented to that window.
[[nodiscard]] ServiceHooks HooksFor(QWidget* parent);

} // namespace tuvo::ui
