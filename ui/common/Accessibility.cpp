/*
 * Describes widgets to assistive technology in two ways: a factory picks the accessible interface
 * for a widget, and an update handler rewrites or drops events before the platform sees them. The
 * factory goes by the widget's class and by dynamic properties that the marking functions set, so
 * marking also discards an interface already made for the widget. Tab bars and row lists create
 * interfaces for their tabs and rows on demand, keep the registered ids and delete them in their
 * destructors. The last focus event is remembered in a global, against which later caret events
 * are checked.
 */
#include "Accessibility.h"

#include "LineEditAccessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTabBar>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <vector>

namespace tuvo::ui {
namespace {

// Dynamic property holding the AccessibleKind as an int; MarkAccessible writes it and Factory
// reads it back.
constexpr char kKind[] = "tuvoAccessibleKind";
// Used twice: as the property that marks a view, and as the object name under which RowAccessible
// finds the view's RowNames child.
constexpr char kRowList[] = "tuvoRowList";
const QString kPress = QStringLiteral("Press");

// Interface for a widget that carries the kind property. The kind fixes the role, and Link and
// Button also gain a press action ahead of the actions Qt offers.
class MarkedWidget : public QAccessibleWidget {
public:
    MarkedWidget(QWidget* widget, AccessibleKind kind) : QAccessibleWidget(widget, RoleFor(kind)), m_kind(kind) {
        // Links and painted buttons are labels and frames, which have no clicked() to report.
        if (Pressable(kind) && widget->metaObject()->indexOfSignal("clicked()") >= 0)
            addControllingSignal(QStringLiteral("clicked()"));
    }

    [[nodiscard]] QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (Pressable(m_kind))
            names.prepend(kPress);
        return names;
    }

    void doAction(const QString& action) override {
        if (action != kPress || !Pressable(m_kind))
            return QAccessibleWidget::doAction(action);
        // What a click does: press and release of the left button in the middle of the widget.
        QWidget* target = widget();
        // The event needs the same point twice, in the widget's coordinates and in the screen's.
        const QPointF at = QPointF(target->rect().center());
        const QPointF global = QPointF(target->mapToGlobal(at.toPoint()));
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        // By the time of the release no button is held any more, hence NoButton for the held
        // buttons, while the button that caused the event is still the left one.
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }

    // A name set with setAccessibleName wins. Without one, a Window gives its title and the other
    // kinds give their "text" property, so an unnamed link label showing "Help" is called "Help".
    // A widget without that property falls through to Qt's own answer.
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty() && m_kind == AccessibleKind::Window)
            return widget()->windowTitle();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            const QVariant text = widget()->property("text");
            if (text.isValid())
                return text.toString();
        }
        return QAccessibleWidget::text(t);
    }

private:
    static bool Pressable(AccessibleKind kind) {
        return kind == AccessibleKind::Link || kind == AccessibleKind::Button;
    }
    // Window leaves the switch for the last return, which also gives a role to a number outside
    // the enum, possible because Factory casts the property's int unchecked.
    static QAccessible::Role RoleFor(AccessibleKind kind) {
        switch (kind) {
        case AccessibleKind::Link:
            return QAccessible::Link;
        case AccessibleKind::Button:
            return QAccessible::Button;
        case AccessibleKind::Notification:
            return QAccessible::Notification;
        case AccessibleKind::Window:
            break;
        }
        return QAccessible::Window;
    }

    AccessibleKind m_kind;
};

class TabBarAccessible;

// One tab of a tab bar. It holds the focus only while its bar does and it is the current tab:
// Qt's own tab reports focused whenever it is current, even on a bar that is disabled, covered or
// hidden, so a screen reader looking for the focus found it there.
class TabAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // The object stands for a position, not for a particular tab: after tabs are moved or removed
    // it describes whichever tab is now at that index.
    TabAccessible(QTabBar* bar, int index) : m_bar(bar), m_index(index) {}

    // Fails once the bar is destroyed, which clears the QPointer, or once the bar has fewer tabs
    // than this index needs. The methods that read the tab check this first.
    [[nodiscard]] bool isValid() const override { return m_bar && m_index < m_bar->count(); }
    // A tab is no QObject of its own, so it can be reached only through its bar's interface or its
    // registered id.
    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override { return m_bar ? m_bar->window()->windowHandle() : nullptr; }
    [[nodiscard]] QAccessibleInterface* focusChild() const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_bar); }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    [[nodiscard]] QAccessible::Role role() const override { return QAccessible::PageTab; }

    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name:
            // The tab's explicit accessible name comes first. Otherwise the label is used without
            // its mnemonic mark, so "&Memo" is read as "Memo"; tabText returns a copy, so the bar
            // keeps its label.
            return m_bar->accessibleTabName(m_index).isEmpty() ? m_bar->tabText(m_index).remove(QLatin1Char('&'))
                                                               : m_bar->accessibleTabName(m_index);
        case QAccessible::Description:
            return m_bar->tabToolTip(m_index);
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    [[nodiscard]] QRect rect() const override {
        if (!isValid() || !m_bar->isTabVisible(m_index))
            return {};
        const QRect local = m_bar->tabRect(m_index);
        return QRect(m_bar->mapToGlobal(local.topLeft()), local.size());
    }

    // Focus builds on the flags before it: the tab must be focusable, current, and on a bar that
    // has the focus. The current tab of a disabled bar is therefore selected but neither focusable
    // nor focused.
    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const bool shown = m_bar->isVisible() && m_bar->isTabVisible(m_index);
        const bool enabled = m_bar->isEnabled() && m_bar->isTabEnabled(m_index);
        const bool current = m_index == m_bar->currentIndex();
        s.invisible = !shown;
        s.offscreen = !shown;
        s.disabled = !enabled;
        s.focusable = enabled && shown && m_bar->focusPolicy() != Qt::NoFocus;
        s.focused = s.focusable && current && m_bar->hasFocus();
        s.selectable = enabled && shown;
        s.selected = current;
        return s;
    }

    // Qt asks here for the action interface; without this answer the press action would not be
    // found, although the class inherits it.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    [[nodiscard]] QStringList actionNames() const override { return {pressAction()}; }
    // Switches the tab directly, without mouse events. The bar may have changed since the action
    // was offered, so validity and both enabled flags are checked again at this point.
    void doAction(const QString& action) override {
        if (action == pressAction() && isValid() && m_bar->isEnabled() && m_bar->isTabEnabled(m_index))
            m_bar->setCurrentIndex(m_index);
    }
    [[nodiscard]] QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<QTabBar> m_bar;
    int m_index;
};

// A tab bar whose tabs are TabAccessible, followed by its scroll buttons (child widgets).
class TabBarAccessible : public QAccessibleWidget {
public:
    explicit TabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    // The tabs have no QObject whose destruction would remove them from Qt's cache, so each
    // registered id has to be deleted here.
    ~TabBarAccessible() override {
        for (QAccessible::Id id : m_tabs)
            QAccessible::deleteAccessibleInterface(id);
    }

    [[nodiscard]] int childCount() const override { return bar()->count() + QAccessibleWidget::childCount(); }

    // Tabs take the first numbers and child widgets follow. With 3 tabs, index 1 is the second tab
    // and index 4 is child widget 1.
    [[nodiscard]] QAccessibleInterface* child(int index) const override {
        const int tabs = bar()->count();
        if (index < 0)
            return nullptr;
        if (index >= tabs)
            return QAccessibleWidget::child(index - tabs);
        // Creates the interfaces still lacking, in order, so that slot i always belongs to tab i.
        // The vector does not shrink when tabs go: the surplus entries report themselves invalid
        // and serve again if the count grows back. Registering hands ownership to Qt's cache.
        while (int(m_tabs.size()) < tabs) {
            auto* tab = new TabAccessible(bar(), int(m_tabs.size()));
            m_tabs.push_back(QAccessible::registerAccessibleInterface(tab));
        }
        return QAccessible::accessibleInterface(m_tabs[std::size_t(index)]);
    }

    // The inverse of child(). Slots beyond the present tab count are passed over, because their
    // numbers now belong to child widgets.
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t i = 0; i < m_tabs.size() && int(i) < bar()->count(); ++i) {
            if (QAccessible::accessibleInterface(m_tabs[i]) == child)
                return int(i);
        }
        const int widget = QAccessibleWidget::indexOfChild(child);
        // Not found must stay -1: with 3 tabs, shifting it would give 2, the number of a real tab.
        return widget < 0 ? -1 : bar()->count() + widget;
    }

    [[nodiscard]] QAccessibleInterface* focusChild() const override {
        if (!bar()->hasFocus() || bar()->currentIndex() < 0)
            return nullptr;
        return child(bar()->currentIndex());
    }

    // An unnamed bar answers with the label of its current tab; with no current tab, Qt's answer
    // is used.
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && bar()->accessibleName().isEmpty() && bar()->currentIndex() >= 0)
            return bar()->tabText(bar()->currentIndex()).remove(QLatin1Char('&'));
        return QAccessibleWidget::text(t);
    }

private:
    // The constructor accepts only a QTabBar, which makes the static cast valid.
    [[nodiscard]] QTabBar* bar() const { return static_cast<QTabBar*>(object()); }

    // Mutable because child() is const yet fills it on demand.
    mutable std::vector<QAccessible::Id> m_tabs;
};

// The names of a row list's rows, kept beside the view.
class RowNames : public QObject {
public:
    // The view becomes the parent and so owns this object, and the callback lives as long as the
    // view does.
    RowNames(QAbstractItemView* view, std::function<QString(int)> name) : QObject(view), m_name(std::move(name)) {
        setObjectName(QString::fromLatin1(kRowList));
    }
    [[nodiscard]] QString Name(int row) const { return m_name(row); }

private:
    std::function<QString(int)> m_name;
};

// Null for a null object, for one that is no item view, and for a view without the mark, whose
// missing property reads as false.
QAbstractItemView* RowListOf(QObject* object) {
    auto* view = qobject_cast<QAbstractItemView*>(object);
    return view != nullptr && view->property(kRowList).toBool() ? view : nullptr;
}

// A view without a model counts as empty, so callers need no check of their own.
int RowCount(const QAbstractItemView* view) {
    return view->model() != nullptr ? view->model()->rowCount(view->rootIndex()) : 0;
}

// One row of a row list: a list item named as a whole.
class RowAccessible : public QAccessibleInterface {
public:
    // Like a tab, this stands for a row number: after sorting or a refill it names whatever the
    // row then holds.
    RowAccessible(QAbstractItemView* view, int row) : m_view(view), m_row(row) {}

    [[nodiscard]] bool isValid() const override { return m_view && m_row < RowCount(m_view); }
    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    [[nodiscard]] QAccessibleInterface* focusChild() const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(m_view);
    }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    [[nodiscard]] QAccessible::Role role() const override { return QAccessible::ListItem; }

    // Only the name is answered. It is fetched through the RowNames callback at each request, so
    // it follows changes in the data without any update here.
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid())
            return {};
        const auto* names = m_view->findChild<const RowNames*>(QString::fromLatin1(kRowList));
        return names != nullptr ? names->Name(m_row) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    [[nodiscard]] QRect rect() const override {
        if (!isValid())
            return {};
        const QModelIndex index = m_view->model()->index(m_row, 0, m_view->rootIndex());
        QRect row = m_view->visualRect(index);
        // visualRect covers only the cell in column 0, so the rectangle is widened to the whole
        // row. The right edge of a QRect is inclusive: a viewport 300 pixels wide gives 0 to 299,
        // a width of 300.
        row.setLeft(0);
        row.setRight(m_view->viewport()->width() - 1);
        return QRect(m_view->viewport()->mapToGlobal(row.topLeft()), row.size());
    }

    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QModelIndex index = m_view->model()->index(m_row, 0, m_view->rootIndex());
        const bool current = m_view->currentIndex().isValid() && m_view->currentIndex().row() == m_row;
        s.selectable = true;
        s.focusable = true;
        s.selected = m_view->selectionModel() != nullptr && m_view->selectionModel()->isRowSelected(m_row, {});
        s.focused = current && m_view->hasFocus();
        // A row scrolled out of the viewport counts as invisible even while the view itself is
        // shown.
        s.invisible = !m_view->isVisible() || !m_view->visualRect(index).intersects(m_view->viewport()->rect());
        s.offscreen = s.invisible;
        return s;
    }

private:
    QPointer<QAbstractItemView> m_view;
    int m_row;
};

// A row list: its children are its rows, and the current row has the focus.
class RowListAccessible : public QAccessibleWidget {
public:
    explicit RowListAccessible(QAbstractItemView* view) : QAccessibleWidget(view, QAccessible::List) {}
    // As with tabs, no QObject stands behind a row, so Qt's cache drops these interfaces only when
    // told to.
    ~RowListAccessible() override {
        for (QAccessible::Id id : m_rows)
            QAccessible::deleteAccessibleInterface(id);
    }

    [[nodiscard]] int childCount() const override { return RowCount(view()); }
    [[nodiscard]] QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= RowCount(view()))
            return nullptr;
        // Fills every slot up to the one asked for, which keeps slot and row number equal. Asking
        // an empty cache for row 4 creates rows 0 to 4.
        while (int(m_rows.size()) <= index)
            m_rows.push_back(QAccessible::registerAccessibleInterface(new RowAccessible(view(), int(m_rows.size()))));
        return QAccessible::accessibleInterface(m_rows[std::size_t(index)]);
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            // A row interface stays cached after its row is gone; it is then recognised but
            // reported as no child.
            if (QAccessible::accessibleInterface(m_rows[i]) == child)
                return int(i) < RowCount(view()) ? int(i) : -1;
        }
        return -1;
    }
    [[nodiscard]] QAccessibleInterface* focusChild() const override {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }
    // The point arrives in screen coordinates, while indexAt expects the viewport's. Whatever
    // column is hit, the answer is the interface of the whole row.
    [[nodiscard]] QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    [[nodiscard]] QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(object()); }

    mutable std::vector<QAccessible::Id> m_rows;
};

// Every accessibility event passes here before it goes to the platform's bridge.
QAccessible::UpdateHandler g_nextHandler = nullptr;
// The widget whose taking of the focus was last reported.
QPointer<QObject> g_reportedFocus;

void FilterEvent(QAccessibleEvent* event);

// Sends an event onward: to the handler that was installed before this filter, or else through Qt
// itself. In the second case the filter must be uninstalled for the call, since
// updateAccessibility would otherwise hand the event back to FilterEvent and recurse without end.
void Pass(QAccessibleEvent* event) {
    if (g_nextHandler != nullptr) {
        g_nextHandler(event);
        return;
    }
    // The bridge is reached the ordinary way, with this filter stepped aside meanwhile.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&FilterEvent);
}

// Every echo mode other than Normal counts, so fields that show nothing or show text only during
// editing are covered too.
bool IsPasswordEdit(QObject* object) {
    const auto* edit = qobject_cast<QLineEdit*>(object);
    return edit != nullptr && edit->echoMode() != QLineEdit::Normal;
}

// One star for each UTF-16 unit, the unit in which Qt counts text positions, so lengths and
// positions in the event still fit. Inserting "abc" at position 2 is reported as "***" at position
// 2.
QString Masked(const QString& text) {
    return QString(text.size(), QLatin1Char('*'));
}

// The same change of text with every character of it a star.
std::unique_ptr<QAccessibleEvent> MaskedTextChange(QAccessibleEvent* event) {
    QObject* object = event->object();
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
        return std::make_unique<QAccessibleTextInsertEvent>(object, inserted->changePosition(),
                                                            Masked(inserted->textInserted()));
    }
    case QAccessible::TextRemoved: {
        const auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
        return std::make_unique<QAccessibleTextRemoveEvent>(object, removed->changePosition(),
                                                            Masked(removed->textRemoved()));
    }
    // Only TextUpdated arrives here, because FilterEvent calls this for the three text change
    // types alone; the cast depends on that.
    default: {
        const auto* updated = static_cast<QAccessibleTextUpdateEvent*>(event);
        return std::make_unique<QAccessibleTextUpdateEvent>(
            object, updated->changePosition(), Masked(updated->textRemoved()), Masked(updated->textInserted()));
    }
    }
}

// Leaving the switch passes the event on unchanged. A return inside it means the event was dropped
// or a replacement has already been sent.
void FilterEvent(QAccessibleEvent* event) {
    QObject* object = event->object();
    switch (event->type()) {
    case QAccessible::Focus:
        // Recorded before the row list branch returns, so that list focus also counts when later
        // caret events are compared. The QPointer becomes null if the widget is destroyed.
        g_reportedFocus = object;
        if (QAbstractItemView* view = RowListOf(object)) {
            // The view's own events count table cells; here the current row is the child.
            if (!view->currentIndex().isValid())
                break;
            QAccessibleEvent row(view, QAccessible::Focus);
            // The child number is the row, which RowListAccessible::child turns into the row's
            // interface. A current cell in row 3, column 2 is reported as child 3.
            row.setChild(view->currentIndex().row());
            Pass(&row);
            return;
        }
        break;
    case QAccessible::TextCaretMoved:
    case QAccessible::TextSelectionChanged:
        // Only the field whose focus was told moves a caret a reader follows. A screen reader takes
        // a caret moving elsewhere for the focus: a field about to take the focus, or one filled
        // while another has it, then takes it in silence.
        if (object != nullptr && object->isWidgetType() && object != g_reportedFocus)
            return;
        break;
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
        // The original event is not passed on for such a field; only the starred copy leaves the
        // filter.
        if (IsPasswordEdit(object)) {
            std::unique_ptr<QAccessibleEvent> masked = MaskedTextChange(event);
            Pass(masked.get());
            return;
        }
        break;
    case QAccessible::Selection:
    case QAccessible::SelectionAdd:
    case QAccessible::SelectionRemove:
    case QAccessible::SelectionWithin:
    case QAccessible::TableModelChanged:
        // Cell numbers of a table the row list does not have.
        if (RowListOf(object) != nullptr)
            return;
        break;
    default:
        break;
    }
    Pass(event);
}

// The order of the tests decides. A tab bar or a row list is recognised before the kind property
// is read, and a line edit marked with a kind becomes a MarkedWidget rather than a
// LineEditAccessible. Null leaves the object to Qt's other factories.
QAccessibleInterface* Factory(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    if (auto* bar = qobject_cast<QTabBar*>(object))
        return new TabBarAccessible(bar);
    if (QAbstractItemView* view = RowListOf(object))
        return new RowListAccessible(view);
    const QVariant kind = object->property(kKind);
    // Validity is tested instead of the number, because Link is stored as 0 and would look like an
    // unmarked widget.
    if (kind.isValid())
        return new MarkedWidget(static_cast<QWidget*>(object), static_cast<AccessibleKind>(kind.toInt()));
    if (auto* edit = qobject_cast<QLineEdit*>(object))
        return new LineEditAccessible(edit);
    return nullptr;
}

} // namespace

void MarkAccessible(QWidget* widget, AccessibleKind kind) {
    // The property has to be in place before the old interface is dropped, since Factory reads it
    // when the next one is made. It stays on the widget, so marking also works before the factory
    // is installed.
    widget->setProperty(kKind, static_cast<int>(kind));
    // An interface made before the mark (a name set earlier makes one) would go on describing the
    // widget the plain way: dropped, so the next look makes the marked one.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void InstallAccessibility() {
    // A second installation would return FilterEvent itself as the previous handler, and Pass
    // would then call the filter endlessly.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(Factory);
    // Null when no handler was installed before, in which case Pass goes through Qt.
    g_nextHandler = QAccessible::installUpdateHandler(&FilterEvent);
}

void Announce(QWidget* window, const QString& text) {
    if (window == nullptr || text.isEmpty())
        return;
    // A child widget may be passed in as well: the label belongs to its top-level window, which
    // keeps one and reuses it for later texts.
    window = window->window();
    auto* announcer = window->findChild<QLabel*>(QStringLiteral("announcer"), Qt::FindDirectChildrenOnly);
    if (announcer == nullptr) {
        announcer = new QLabel(window);
        announcer->setObjectName(QStringLiteral("announcer"));
        // One pixel is enough for the label to count as shown while hardly being seen.
        announcer->setGeometry(0, 0, 1, 1);
        announcer->setFocusPolicy(Qt::NoFocus);
        MarkAccessible(announcer, AccessibleKind::Notification);
    }
    // The label is still visible from the previous announcement, and show() on a visible widget
    // does nothing. Hiding it first makes each text a new showing; the name is set in between so
    // that it is ready by then.
    announcer->hide();
    announcer->setAccessibleName(text);
    // Its showing is what a screen reader reads out.
    announcer->show();
    // Moves the label beneath its siblings so that it does not cover them or take their clicks.
    announcer->lower();
}

void MarkRowList(QAbstractItemView* view, std::function<QString(int row)> rowName) {
    view->setProperty(kRowList, true);
    // Not leaked: the view is the parent and deletes it.
    new RowNames(view, std::move(rowName));
    // Tab goes on to the next control instead of from cell to cell.
    view->setTabKeyNavigation(false);
    // An interface made before the mark would still describe a table; the next query goes through
    // Factory and gets a RowListAccessible.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(view))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

// Takes the same path as Qt's own events, so it also passes FilterEvent, which forwards a name
// change untouched.
void AnnounceName(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

} // namespace tuvo::ui
