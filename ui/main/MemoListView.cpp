/*
 * Keeps memo records in a flat table model and shows them as coloured rows painted by hand.
 * Replace swaps in a new set of records; for each cell to be painted the delegate then reads the
 * record straight from the model, works out the rectangle of the whole row and hands it to
 * DrawMemoRow. The view looks after the column widths and the keyboard: a row becomes current on
 * focus, and Return selects it before OpenRequested goes out.
 */
#include "MemoListView.h"

#include "CodePage.h"
#include "ColourTable.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>

namespace tuvo::ui {
namespace {

constexpr int kDateWidth = 62;

} // namespace

int MemoListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int MemoListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant MemoListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole)
        return {};
    const MemoRecord& record = Record(index.row());
    switch (index.column()) {
    case Title:
        return FromWire(record.subject);
    case Date:
        return FromWire(record.date);
    case Key:
        return FromWire(record.key);
    case ColorIndex:
        return FromWire(record.color);
    default:
        return {};
    }
}

QVariant MemoListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole))
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Title:
        return QStringLiteral("제목");
    case Date:
        return QStringLiteral("날짜");
    case Key:
        return QStringLiteral("메모 번호");
    case ColorIndex:
        return QStringLiteral("색");
    default:
        return {};
    }
}

void MemoListModel::Clear() {
    Replace({});
}

void MemoListModel::Replace(std::vector<MemoRecord> rows) {
    // The reset makes attached views drop their current row and selection, and a reference taken
    // from Record before it is no longer good afterwards.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void DrawMemoRow(QPainter& canvas, const QRect& rowRect, int titleWidth, bool focused, const QString& subject,
                 const QString& date, std::string_view colorIndex, const QPalette& palette) {
    QColor text = palette.color(QPalette::ButtonText);
    QColor background = MemoIndexColour(colorIndex);
    if (focused) {
        text = QColor(0, 255, 0);
        background = palette.color(QPalette::Highlight);
    }
    canvas.fillRect(rowRect, background);
    canvas.setPen(text);
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    // The subject stays inside its column so a long title never runs over the date; one that does
    // not fit ends in "…" rather than in half a glyph.
    const int room = std::max(0, titleWidth - 2);
    // With a title column of 200 pixels the text gets 198, one pixel free on either side; a column
    // narrower than 2 gives 0, not a negative width.
    canvas.drawText(QRect(rowRect.left() + 1, rowRect.top() + 1, room, rowRect.height() - 1), flags,
                    canvas.fontMetrics().elidedText(subject, Qt::ElideRight, room));
    // This rectangle is as wide as the row and so reaches past its right end; the delegate's clip
    // cuts it there.
    canvas.drawText(QRect(rowRect.left() + titleWidth + 1, rowRect.top() + 1, rowRect.width(), rowRect.height() - 1),
                    flags, date);
}

void MemoListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const MemoListModel*>(index.model());
    // Another model, such as a proxy, has no Record to read, so its cells get the standard
    // painting.
    if (!model)
        return QStyledItemDelegate::paint(painter, option, index);
    const MemoRecord& record = model->Record(index.row());

    QRect row = option.rect;
    int titleWidth = option.rect.width();
    bool focused = false;
    if (const auto* view = qobject_cast<const QTableView*>(option.widget)) {
        const int left = view->columnViewportPosition(MemoListModel::Title);
        const int right = view->columnViewportPosition(MemoListModel::Date) + view->columnWidth(MemoListModel::Date);
        // The row now spans title and date, whichever cell is being painted. QRect's right edge is
        // inclusive: a title at 0 and a 62-pixel date at 238 end at 300, so the right is 299.
        row.setLeft(left);
        row.setRight(right - 1);
        titleWidth = view->columnWidth(MemoListModel::Title);
        // Only the focus counts: a selected row in a list without focus looks like any other.
        focused = view->hasFocus() && view->currentIndex().row() == index.row();
    }
    painter->save();
    // The full row is drawn for each cell; the clip lets only this cell's part through, and
    // restore gives the painter back its old clip and pen.
    painter->setClipRect(option.rect);
    DrawMemoRow(*painter, row, titleWidth, focused, FromWire(record.subject), FromWire(record.date), record.color,
                option.palette);
    painter->restore();
}

MemoListView::MemoListView(QWidget* parent) : QTableView(parent) {
    setObjectName(QStringLiteral("memoList"));
    setAccessibleName(QStringLiteral("메모 목록"));
    setItemDelegate(new MemoListDelegate(this));
    horizontalHeader()->hide();
    verticalHeader()->hide();
    // Fixed row heights keep a list of many thousand rows as quick as a short one.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 3);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::PointingHandCursor);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void MemoListView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        event->accept();
        // The current row is the one meant, selected or not (after a reload it is only current).
        selectionModel()->select(currentIndex(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // The selection is in place before the signal, for a slot that reads it; the return keeps
        // the base view from handling the key a second time.
        Q_EMIT OpenRequested();
        return;
    }
    QTableView::keyPressEvent(event);
}

void MemoListView::focusInEvent(QFocusEvent* event) {
    // NoUpdate makes the row current without selecting it, and doing this first means the base
    // handler already finds a current row. An empty list or a view with no model is left alone.
    if (!currentIndex().isValid() && model() != nullptr && model()->rowCount() > 0)
        selectionModel()->setCurrentIndex(model()->index(0, 0), QItemSelectionModel::NoUpdate);
    QTableView::focusInEvent(event);
}

// A date measuring 70 pixels gives 73; one measuring 50 gives 53, below kDateWidth, so 62 stands.
int DateColumnWidth(const QFontMetrics& metrics) {
    // The date is drawn one pixel in; its widest form is ten digits and dashes.
    return std::max(kDateWidth, metrics.horizontalAdvance(QStringLiteral("0000-00-00")) + 3);
}

void MemoListView::setModel(QAbstractItemModel* model) {
    // The base call comes first: the header has sections to configure only once the model is set,
    // and that model must have the four columns of MemoListModel.
    QTableView::setModel(model);
    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(0);
    header->setSectionResizeMode(MemoListModel::Title, QHeaderView::Stretch);
    header->setSectionResizeMode(MemoListModel::Date, QHeaderView::Fixed);
    // 62 pixels as designed, or wider where the font in use needs more for a whole date.
    header->resizeSection(MemoListModel::Date, DateColumnWidth(fontMetrics()));
    setColumnHidden(MemoListModel::Key, true);
    setColumnHidden(MemoListModel::ColorIndex, true);
}

} // namespace tuvo::ui
