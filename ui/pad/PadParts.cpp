/*
 * Draws the pad's small controls and turns raw mouse and key events into signals, leaving what
 * they mean to whoever connects to them. A panel reports press, drag and release, the first two in
 * global coordinates, while the chip and the close link send one signal for mouse and keyboard
 * alike. Since these widgets nest, a handler either takes an event or lets it rise to its parent,
 * and that choice decides who reacts.
 */
#include "PadParts.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace tuvo::ui {
namespace {

// The keys that press a control holding the keyboard's focus.
bool IsPressKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

} // namespace

void PaintInColour(QWidget* widget, const QColor& colour) {
    // Starting from the current palette keeps the other roles, such as the close link's blue text.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

PadPanel::PadPanel(QWidget* parent) : QWidget(parent) {}

void PadPanel::SetCaption(const QString& caption) {
    m_caption = caption;
    update();
}

void PadPanel::paintEvent(QPaintEvent*) {
    if (m_caption.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, m_caption);
}

void PadPanel::mousePressEvent(QMouseEvent* event) {
    // Panels lie inside panels; taking the press here keeps the enclosing ones from reporting it
    // again.
    event->accept();
    Q_EMIT Pressed(event->globalPosition().toPoint());
}

void PadPanel::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() != Qt::NoButton)
        Q_EMIT Dragged(event->globalPosition().toPoint());
}

void PadPanel::mouseReleaseEvent(QMouseEvent*) {
    Q_EMIT Released();
}

PadChip::PadChip(QWidget* parent) : QWidget(parent) {
    setFixedSize(17, 17);
    setFocusPolicy(Qt::TabFocus);
}

void PadChip::SetColour(const QColor& colour) {
    m_colour = colour;
    update();
}

void PadChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(Qt::black);
    painter.setBrush(m_colour);
    // The pen adds a pixel at the right and bottom, so 16 x 16 here fills all 17 x 17.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    if (hasFocus()) {
        painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

void PadChip::keyPressEvent(QKeyEvent* event) {
    if (IsPressKey(event)) {
        event->accept();
        Q_EMIT Pressed();
        return;
    }
    // Other keys rise from here through the panels to the pad, which calls FormClose on Escape.
    QWidget::keyPressEvent(event);
}

void PadChip::mousePressEvent(QMouseEvent* event) {
    event->accept();
    Q_EMIT Pressed();
}

PadCloseLink::PadCloseLink(QWidget* parent) : QLabel(QStringLiteral("닫기"), parent) {
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    SetTextColour(Qt::blue);
    setFocusPolicy(Qt::TabFocus);
}

void PadCloseLink::keyPressEvent(QKeyEvent* event) {
    if (IsPressKey(event)) {
        event->accept();
        Q_EMIT Clicked();
        return;
    }
    QLabel::keyPressEvent(event);
}

void PadCloseLink::SetTextColour(const QColor& colour) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
}

void PadCloseLink::enterEvent(QEnterEvent*) {
    SetTextColour(Qt::red);
}

void PadCloseLink::leaveEvent(QEvent*) {
    SetTextColour(Qt::blue);
}

void PadCloseLink::mousePressEvent(QMouseEvent* event) {
    // Without this the panel beneath would get the press and start moving the pad.
    event->accept();
}

void PadCloseLink::mouseReleaseEvent(QMouseEvent* event) {
    // A click is a left press and release over the link.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT Clicked();
}

} // namespace tuvo::ui
