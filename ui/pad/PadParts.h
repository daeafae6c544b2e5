#pragma once

#include <QColor>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QWidget>

// The small parts of the memo pad: its panels (drag handles with an optional centred caption),
// the colour chip and the close link.
namespace tuvo::ui {

// A flat panel in the pad colour. A press of any mouse button on the panel itself (not on a
// child that takes the press) asks the pad to start moving.
class PadPanel : public QWidget {
    Q_OBJECT

public:
    explicit PadPanel(QWidget* parent = nullptr);

    // The centred caption; empty for none.
    void SetCaption(const QString& caption);
    [[nodiscard]] const QString& Caption() const { return m_caption; }

Q_SIGNALS:
    // Global cursor positions of a press, of moves while pressed, and of the release.
    void Pressed(QPoint global);
    void Dragged(QPoint global);
    void Released();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_caption;
};

// The colour chip: a 17 x 17 rectangle in the memo's colour with a black outline; any mouse button on
// it advances the colour.
class PadChip : public QWidget {
    Q_OBJECT

public:
    explicit PadChip(QWidget* parent = nullptr);

    void SetColour(const QColor& colour);
    [[nodiscard]] QColor Colour() const { return m_colour; }

Q_SIGNALS:
    void Pressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // Space or Return, with the keyboard's focus on it, press it too.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QColor m_colour = Qt::white;
};

// The close link "닫기": a blue, underlined link that turns red under the mouse.
class PadCloseLink : public QLabel {
    Q_OBJECT

public:
    explicit PadCloseLink(QWidget* parent = nullptr);

Q_SIGNALS:
    void Clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SetTextColour(const QColor& colour);
};

// Paints a widget and its background in the given colour.
void PaintInColour(QWidget* widget, const QColor& colour);

} // namespace tuvo::ui
