/*
 * Lets assistive tools see hand-made widgets as links, buttons or windows. A kind is stored on the
 * widget as a dynamic property; when Qt needs an interface for an object, the installed factory
 * reads that property and answers with a MarkedWidget, or with null for unmarked objects so that
 * Qt looks further. Role, name and press action then follow from the kind.
 */
#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QMouseEvent>
#include <QVariant>
#include <QWidget>

namespace tuvo::ui {
namespace {

constexpr char kKind[] = "tuvoAccessibleKind";
const QString kPress = QStringLiteral("Press");

class MarkedWidget : public QAccessibleWidget {
public:
    MarkedWidget(QWidget* widget, AccessibleKind kind) : QAccessibleWidget(widget, RoleFor(kind)), m_kind(kind) {
        if (kind != AccessibleKind::Window)
            addControllingSignal(QStringLiteral("clicked()"));
    }

    [[nodiscard]] QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (m_kind != AccessibleKind::Window)
            names.prepend(kPress);
        return names;
    }

    void doAction(const QString& action) override {
        // Other actions, and any action on a window, keep the behaviour of the base class.
        if (action != kPress || m_kind == AccessibleKind::Window)
            return QAccessibleWidget::doAction(action);
        // What a click does: press and release of the left button in the middle of the widget.
        QWidget* target = widget();
        // For a 100 by 20 widget this is (49, 9), since QRect's centre is computed in whole
        // pixels.
        const QPointF at = QPointF(target->rect().center());
        const QPointF global = QPointF(target->mapToGlobal(at.toPoint()));
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        // The buttons argument is the state after the event, so it is LeftButton for the press and
        // NoButton here.
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }

    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty() && m_kind == AccessibleKind::Window)
            return widget()->windowTitle();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            // A name set explicitly wins over this property. A property that exists but is empty
            // still gives an empty name.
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
        // Also the role for a stored number that matches no kind.
        return QAccessible::Window;
    }

    AccessibleKind m_kind;
};

QAccessibleInterface* Factory(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    const QVariant kind = object->property(kKind);
    if (!kind.isValid())
        return nullptr;
    // The cast relies on the isWidgetType() check above. Qt's accessibility cache takes over the
    // new interface.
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

// Later calls do nothing. Qt asks the newest factory first, so marked widgets get here before Qt's
// own interfaces are tried.
void InstallAccessibility() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(Factory);
}

// Call it after the name has changed, because a listener may read the new name while the event is
// being delivered.
void AnnounceName(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

} // namespace tuvo::ui
