#pragma once

#include "MemoProtocol.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include <string_view>
#include <vector>

class QFontMetrics;
class QPainter;

namespace tuvo::ui {

// The memo list's rows: one memo record per row, in reply order. Columns: title, date, and the
// hidden memo key and colour index, kept as the service sent them (code page 949 bytes).
class MemoListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Title, Date, Key, ColorIndex, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    // Column names, for assistive technology (the view shows no header).
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    [[nodiscard]] const MemoRecord& Record(int row) const { return m_rows[static_cast<std::size_t>(row)]; }
    void Clear();
    // The rows become exactly these records.
    void Replace(std::vector<MemoRecord> rows);

private:
    std::vector<MemoRecord> m_rows;
};

// Paints one row: the row's colour (the focused row: lime text on the highlight colour), the
// subject at the row's left and the date at the start of the date column, one pixel in.
void DrawMemoRow(QPainter& canvas, const QRect& rowRect, int titleWidth, bool focused, const QString& subject,
                 const QString& date, std::string_view colorIndex, const QPalette& palette);

// The date column: 62 pixels, or what a whole date ("2026-12-15") takes in the font in use.
[[nodiscard]] int DateColumnWidth(const QFontMetrics& metrics);

// Paints each cell as its part of the whole row, so a row looks the same however it is cut.
class MemoListDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list view: no header, grid lines, whole-row single selection, hand cursor, a 62-pixel
// date column and the hidden key and colour columns.
class MemoListView : public QTableView {
    Q_OBJECT

public:
    explicit MemoListView(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;

Q_SIGNALS:
    // Return or Enter on a row: open it, as a double click does.
    void OpenRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Coming in with no current row, the first row becomes current (and is said), so the first
    // Down goes to the second.
    void focusInEvent(QFocusEvent* event) override;
};

} // namespace tuvo::ui
