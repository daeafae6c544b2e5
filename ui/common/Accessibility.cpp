#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTabBar>
#include <QVariant>
#include <QWidget>

#include <vector>

namespace tuvo::ui {
namespace {

constexpr char kKind[] = "tuvoAccessibleKind";
const QString kPress = QStringLiteral("Press");

class MarkedWidget : public QAccessibleWidget {
public:
    MarkedWidget(QWidget* widget, AccessibleKind kind) : QAccessibleWidget(widget, RoleFor(kind)), m_kind(kind) {
        // Links and painted buttons are labels and frames, which have no clicked() to report.
        if (kind != AccessibleKind::Window && widget->metaObject()->indexOfSignal("clicked()") >= 0)
            addControllingSignal(QStringLiteral("clicked()"));
    }

    [[nodiscard]] QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (m_kind != AccessibleKind::Window)
            names.prepend(kPress);
        return names;
    }

    void doAction(const QString& action) override {
        if (action != kPress || m_kind == AccessibleKind::Window)
            return QAccessibleWidget::doAction(action);
        // What a click does: press and release of the left button in the middle of the widget.
        QWidget* target = widget();
        const QPointF at = QPointF(target->rect().center());
        const QPointF global = QPointF(target->mapToGlobal(at.toPoint()));
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }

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
    static QAccessible::Role RoleFor(AccessibleKind kind) {
        switch (kind) {
        case AccessibleKind::Link:
            return QAccessible::Link;
        case AccessibleKind::Button:
            return QAccessible::Button;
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
    TabAccessible(QTabBar* bar, int index) : m_bar(bar), m_index(index) {}

    [[nodiscard]] bool isValid() const override { return m_bar && m_index < m_bar->count(); }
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

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    [[nodiscard]] QStringList actionNames() const override { return {pressAction()}; }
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
    ~TabBarAccessible() override {
        for (QAccessible::Id id : m_tabs)
            QAccessible::deleteAccessibleInterface(id);
    }

    [[nodiscard]] int childCount() const override { return bar()->count() + QAccessibleWidget::childCount(); }

    [[nodiscard]] QAccessibleInterface* child(int index) const override {
        const int tabs = bar()->count();
        if (index < 0)
            return nullptr;
        if (index >= tabs)
            return QAccessibleWidget::child(index - tabs);
        while (int(m_tabs.size()) < tabs) {
            auto* tab = new TabAccessible(bar(), int(m_tabs.size()));
            m_tabs.push_back(QAccessible::registerAccessibleInterface(tab));
        }
        return QAccessible::accessibleInterface(m_tabs[std::size_t(index)]);
    }

    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t i = 0; i < m_tabs.size() && int(i) < bar()->count(); ++i) {
            if (QAccessible::accessibleInterface(m_tabs[i]) == child)
                return int(i);
        }
        const int widget = QAccessibleWidget::indexOfChild(child);
        return widget < 0 ? -1 : bar()->count() + widget;
    }

    [[nodiscard]] QAccessibleInterface* focusChild() const override {
        if (!bar()->hasFocus() || bar()->currentIndex() < 0)
            return nullptr;
        return child(bar()->currentIndex());
    }

    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && bar()->accessibleName().isEmpty() && bar()->currentIndex() >= 0)
            return bar()->tabText(bar()->currentIndex()).remove(QLatin1Char('&'));
        return QAccessibleWidget::text(t);
    }

private:
    [[nodiscard]] QTabBar* bar() const { return static_cast<QTabBar*>(object()); }

    mutable std::vector<QAccessible::Id> m_tabs;
};

QAccessibleInterface* Factory(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    if (auto* bar = qobject_cast<QTabBar*>(object))
        return new TabBarAccessible(bar);
    const QVariant kind = object->property(kKind);
    if (!kind.isValid())
        return nullptr;
    return new MarkedWidget(static_cast<QWidget*>(object), static_cast<AccessibleKind>(kind.toInt()));
}

} // namespace

void MarkAccessible(QWidget* widget, AccessibleKind kind) {
    widget->setProperty(kKind, static_cast<int>(kind));
    // An interface made before the mark (a name set earlier makes one) would go on describing the
    // widget the plain way: dropped, so the next look makes the marked one.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void InstallAccessibility() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(Factory);
}

void AnnounceName(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

} // namespace tuvo::ui
