// The StatusNotifierItem protocol (freedesktop.org's draft, as KDE speaks it) and the
// com.canonical.dbusmenu protocol for its menu, both on a session-bus connection of their own.
#include "StatusNotifierItem.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtEndian>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
// The first call and 10 repeats, each 300 ms after a failure, make 11 tries over at least three
// seconds.
constexpr int kRetries = 10;
constexpr int kRetryDelayMs = 300;

} // namespace

// The protocols' structures, named (not in an anonymous namespace) since the bus finds a
// method's argument types by their names.
namespace tuvo::ui::bus {

// An icon picture as the protocol carries it, (iiay): width, height, ARGB32 in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
using SniPixmaps = QList<SniPixmap>;

// (sa(iiay)ss): icon name, icon pictures, title, text.
struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

// One menu entry and its children, (ia{sv}av).
struct MenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayoutItem> children;
};

// (ia{sv}): an entry's properties.
struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// (isvu): one of a group of events.
struct MenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

} // namespace tuvo::ui::bus

// These stand outside the namespaces, as the macro requires, and before the operators, since
// writing a menu entry already puts its children into QVariants.
Q_DECLARE_METATYPE(tuvo::ui::bus::SniPixmap)
Q_DECLARE_METATYPE(tuvo::ui::bus::SniToolTip)
Q_DECLARE_METATYPE(tuvo::ui::bus::MenuLayoutItem)
Q_DECLARE_METATYPE(tuvo::ui::bus::MenuItemProperties)
Q_DECLARE_METATYPE(tuvo::ui::bus::MenuEvent)

namespace tuvo::ui::bus {

// The order of the fields is the wire format, here (iiay), so each writer and its reader must name
// the same fields in the same order.
QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap) {
    out.beginStructure();
    out << pixmap.width << pixmap.height << pixmap.argb;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap) {
    in.beginStructure();
    in >> pixmap.width >> pixmap.height >> pixmap.argb;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip) {
    out.beginStructure();
    out << tip.iconName << tip.pixmaps << tip.title << tip.text;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip) {
    in.beginStructure();
    in >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const MenuLayoutItem& item) {
    out.beginStructure();
    out << item.id << item.properties;
    // The element type is named so that an entry without children still goes out as an empty array
    // of variants. Each child is wrapped in a variant because a D-Bus signature cannot contain
    // itself; writing the child comes back to this operator.
    out.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayoutItem& child : item.children)
        out << QDBusVariant(QVariant::fromValue(child));
    out.endArray();
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayoutItem& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.beginArray();
    while (!in.atEnd()) {
        QDBusVariant child;
        in >> child;
        // The variant holds the child still undecoded, and the cast runs this operator on it, one
        // level deeper. Children are appended, so the item passed in should start with none.
        item.children << qdbus_cast<MenuLayoutItem>(child.variant());
    }
    in.endArray();
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& item) {
    out.beginStructure();
    out << item.id << item.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& event) {
    out.beginStructure();
    out << event.id << event.eventId << event.data << event.timestamp;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& event) {
    in.beginStructure();
    in >> event.id >> event.eventId >> event.data >> event.timestamp;
    in.endStructure();
    return in;
}

} // namespace tuvo::ui::bus

namespace {

using namespace tuvo::ui::bus;

// Runs once for the whole program through the static's initialiser; later calls find it done.
// QtDBus can carry these types only after this, so the constructor calls it before it exports
// anything. Lists are registered as well as their elements.
void RegisterBusTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<MenuLayoutItem>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<MenuItemPropertiesList>();
        qDBusRegisterMetaType<MenuEvent>();
        qDBusRegisterMetaType<MenuEvents>();
        return true;
    }();
    static_cast<void>(registered);
}

SniPixmaps PixmapsOf(const QIcon& icon) {
    SniPixmaps pixmaps;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        // A null icon gives a null image, which the conversion leaves null, so such an icon ends
        // as an empty list. The size sent is the image's own, which may differ from the one asked
        // for.
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap pixmap{image.width(), image.height(), {}};
        // A 16 by 16 picture takes 1024 bytes. The cast comes before the products so that they are
        // worked out in qsizetype and not in int.
        pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<quint32*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // ARGB32 is a number in the machine's byte order: 0xFF102030 lies in little-endian
            // memory as 30 20 10 FF, and the swap makes it FF 10 20 30, alpha first.
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian(line[x]);
        }
        pixmaps << pixmap;
    }
    return pixmaps;
}

} // namespace

namespace tuvo::ui {

// The menu as com.canonical.dbusmenu: entry 0 is the menu itself, entry n its n-th action.
class StatusNotifierMenu : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    // The adaptor hangs on holder, which is the object exported on the bus. It follows only the
    // actions the menu has now, so the menu must be filled first.
    StatusNotifierMenu(QObject* holder, QMenu* menu) : QDBusAbstractAdaptor(holder), m_menu(menu) {
        for (QAction* action : m_menu->actions())
            connect(action, &QAction::changed, this, &StatusNotifierMenu::Changed);
    }

    [[nodiscard]] uint version() const { return 3; }
    [[nodiscard]] QString textDirection() const {
        return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
    }
    [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
    [[nodiscard]] QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    // Two values go back: the revision as the return value and the layout through the reference,
    // which QtDBus treats as a second output. An id without an action gives an entry with no
    // properties.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   tuvo::ui::bus::MenuLayoutItem& layout) {
        static_cast<void>(propertyNames);
        layout = Entry(parentId);
        // The menu is sent one level deep, so a depth of 1 and the -1 that means no limit give the
        // same: for three actions, children 1, 2 and 3.
        if (parentId == 0 && recursionDepth != 0) {
            const QList<QAction*> actions = m_menu->actions();
            for (int i = 0; i < actions.size(); ++i)
                layout.children << Entry(i + 1);
        }
        return m_revision;
    }
    QList<tuvo::ui::bus::MenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                                const QStringList& propertyNames) {
        static_cast<void>(propertyNames);
        MenuItemPropertiesList list;
        for (int id : ids)
            list << MenuItemProperties{id, Entry(id).properties};
        return list;
    }
    QDBusVariant GetProperty(int id, const QString& name) { return QDBusVariant(Entry(id).properties.value(name)); }
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp) {
        static_cast<void>(data);
        static_cast<void>(timestamp);
        // Hosts also report events such as hovering and opening; those need nothing here. For a
        // click the enabled state is read again below, as the host may act on an older layout.
        if (eventId != QLatin1String("clicked"))
            return;
        // Later, not inside the call: the command may open a message box, and the host waits
        // for the call's answer.
        if (QAction* action = ActionOf(id); action != nullptr && action->isEnabled())
            QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    }
    // Spelt out, not by its alias: the bus finds a method's argument types by their names.
    QList<int> EventGroup(const QList<tuvo::ui::bus::MenuEvent>& events) {
        QList<int> unknown;
        // Id 0 is the menu itself: known, but without an action, so Event does nothing with it.
        // With three enabled actions, clicks on 0, 2 and 7 trigger the second action and return 7.
        for (const MenuEvent& event : events) {
            if (event.id != 0 && ActionOf(event.id) == nullptr)
                unknown << event.id;
            else
                Event(event.id, event.eventId, event.data, event.timestamp);
        }
        return unknown;
    }
    bool AboutToShow(int id) {
        static_cast<void>(id);
        // False says the layout needs no rereading before it is shown: changes have already been
        // announced by LayoutUpdated.
        return false;
    }
    // The return value lists menus to be read again, here none; the second list goes back as an
    // extra output and names the ids that have no action.
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& unknown) {
        for (int id : ids) {
            if (id != 0 && ActionOf(id) == nullptr)
                unknown << id;
        }
        return {};
    }

Q_SIGNALS:
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    void Changed() {
        // Raised before the signal, so a host that answers it with GetLayout does not get the old
        // number back. Parent 0 has it read the whole menu again.
        ++m_revision;
        Q_EMIT LayoutUpdated(m_revision, 0);
    }
    [[nodiscard]] QAction* ActionOf(int id) const {
        const QList<QAction*> actions = m_menu->actions();
        // Ids count from 1 and the list from 0: id 1 is actions[0]. Id 0, a negative one or one
        // past the end gives null, which callers must test. The list is read anew each time, so
        // ids follow the menu's present order.
        return id >= 1 && id <= actions.size() ? actions[id - 1] : nullptr;
    }
    [[nodiscard]] MenuLayoutItem Entry(int id) const {
        MenuLayoutItem item{id, {}, {}};
        if (id == 0) {
            item.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
            return item;
        }
        const QAction* action = ActionOf(id);
        if (action == nullptr)
            return item;
        if (action->isSeparator()) {
            item.properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            // An underscore marks the access key in this protocol; a plain one is doubled.
            QString label = action->text();
            label.replace(QLatin1Char('_'), QLatin1String("__"));
            item.properties.insert(QStringLiteral("label"), label);
        }
        item.properties.insert(QStringLiteral("enabled"), action->isEnabled());
        // A hidden action is still sent and keeps its id, so the numbers of those after it do not
        // shift.
        item.properties.insert(QStringLiteral("visible"), action->isVisible());
        return item;
    }

    // Borrowed, and read when calls come in from the bus, so it must live as long as this adaptor.
    QMenu* m_menu;
    uint m_revision = 1;
};

namespace {

class ItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconName READ none)
    Q_PROPERTY(SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(SniPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(SniPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(QString IconThemePath READ none)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    explicit ItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), m_item(item) {
        // Turning the relay off also cuts links between signals of the same name, so it has to
        // come before the connect, which would otherwise be undone.
        setAutoRelaySignals(false);
        connect(item, &StatusNotifierItem::NewToolTip, this, &ItemAdaptor::NewToolTip);
    }

    [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
    [[nodiscard]] QString id() const { return QCoreApplication::applicationName(); }
    [[nodiscard]] QString title() const { return m_item->Title(); }
    [[nodiscard]] QString status() const { return QStringLiteral("Active"); }
    [[nodiscard]] int windowId() const { return 0; }
    [[nodiscard]] QString none() const { return {}; }
    [[nodiscard]] SniPixmaps iconPixmap() const { return PixmapsOf(m_item->Icon()); }
    [[nodiscard]] SniPixmaps noPixmaps() const { return {}; }
    [[nodiscard]] SniToolTip toolTip() const { return {QString(), {}, m_item->Title(), m_item->ToolTipText()}; }
    [[nodiscard]] bool itemIsMenu() const { return false; }
    [[nodiscard]] QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

public Q_SLOTS:
    void Activate(int x, int y) { m_item->Activate({x, y}); }
    void SecondaryActivate(int x, int y) {
        static_cast<void>(x);
        static_cast<void>(y);
    }
    void ContextMenu(int x, int y) { m_item->ContextMenu({x, y}); }
    void Scroll(int delta, const QString& orientation) {
        static_cast<void>(delta);
        static_cast<void>(orientation);
    }

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    StatusNotifierItem* m_item;
};

// The tray's own connection to the session bus: its object paths never meet another part of the
// program's (Qt's own tray or menus, the accessibility bridge).
QDBusConnection TrayBus() {
    // connectToBus returns the open connection when the name is in use, so repeated calls here
    // share a single one.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tuvo-status-notifier"));
}

} // namespace

StatusNotifierItem::StatusNotifierItem(const QIcon& icon, const QString& title, QMenu* menu, QObject* parent)
    : QObject(parent), m_icon(icon), m_title(title), m_menu(menu) {
    RegisterBusTypes();
    QDBusConnection bus = TrayBus();
    // With no session bus the service name stays empty, which later tells the destructor that
    // nothing was exported.
    if (!bus.isConnected())
        return;
    // The counter keeps names apart within one process: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1, then one ending in -2.
    static int items = 0;
    m_serviceName =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++items);
    if (!bus.registerService(m_serviceName)) {
        m_serviceName.clear();
        return;
    }
    // The adaptor is a child of the item and must exist before registerObject exports the item's
    // adaptors. Item and menu are both up before the watcher hears of them, since a host may read
    // them at once.
    new ItemAdaptor(this);
    bus.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors);
    // The menu needs an object of its own: an adaptor on the item would appear at the item's path,
    // and the item's interface at the menu's.
    auto* menuHolder = new QObject(this);
    m_busMenu = new StatusNotifierMenu(menuHolder, m_menu);
    bus.registerObject(kMenuPath, menuHolder, QDBusConnection::ExportAdaptors);

    m_watcherWatch = new QDBusServiceWatcher(
        kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(m_watcherWatch, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierItem::WatcherCame);
    connect(m_watcherWatch, &QDBusServiceWatcher::serviceUnregistered, this, &StatusNotifierItem::WatcherGone);
    bus.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(HostsChanged()));
    bus.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostUnregistered"),
                this, SLOT(HostsChanged()));
    // The watch reports only later changes, so a watcher already running is taken up by hand;
    // setting the watch first leaves no gap between the two.
    if (bus.interface()->isServiceRegistered(kWatcherService))
        WatcherCame();
}

StatusNotifierItem::~StatusNotifierItem() {
    if (m_serviceName.isEmpty())
        return;
    QDBusConnection bus = TrayBus();
    // Done here, while the item is still whole, before QObject deletes the adaptor and the menu's
    // holder. The shared connection stays open.
    bus.unregisterObject(kMenuPath);
    bus.unregisterObject(kItemPath);
    bus.unregisterService(m_serviceName);
}

void StatusNotifierItem::SetToolTip(const QString& text) {
    if (text == m_toolTip)
        return;
    // Stored before the signal, because the signal carries no text and the host reads the ToolTip
    // property afterwards.
    m_toolTip = text;
    Q_EMIT NewToolTip();
}

void StatusNotifierItem::Activate(QPoint at) {
    static_cast<void>(at);
    Q_EMIT Activated();
}

void StatusNotifierItem::ContextMenu(QPoint at) {
    // A host that does not read the menu over the bus asks for it at the pointer, in device pixels.
    const qreal ratio = qApp->devicePixelRatio();
    // Queued so that the bus call is answered before the menu opens; with the menu as context, the
    // call is dropped if the menu is deleted meanwhile. At a ratio of 1.5, point (300, 150)
    // becomes (200, 100).
    QMetaObject::invokeMethod(
        m_menu, [menu = m_menu, at, ratio] { menu->popup(QPoint(qRound(at.x() / ratio), qRound(at.y() / ratio))); },
        Qt::QueuedConnection);
}

void StatusNotifierItem::Register() {
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    auto* pending = new QDBusPendingCallWatcher(TrayBus().asyncCall(call), this);
    // The answer comes later, through the event loop. The pending call is a child of the item and
    // the item is the context, so nothing runs on a deleted item.
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        m_registered = !done->isError();
        if (m_registered) {
            m_retries = 0;
            AskWhetherShown();
            return;
        }
        // After the eleventh failure in a row no timer is set; a watcher that returns or a host
        // change starts over with a fresh count.
        SetShown(false);
        // A watcher takes its name on the bus a moment before it serves its object: ask again
        // shortly, a few times.
        if (++m_retries <= kRetries)
            QTimer::singleShot(kRetryDelayMs, this, &StatusNotifierItem::Register);
    });
}

void StatusNotifierItem::WatcherCame() {
    m_retries = 0;
    Register();
}

void StatusNotifierItem::WatcherGone() {
    // Cleared so that a reply to AskWhetherShown still on its way cannot show the item again.
    m_registered = false;
    SetShown(false);
}

// A host came or went.
void StatusNotifierItem::HostsChanged() {
    if (m_registered)
        AskWhetherShown();
    else
        WatcherCame();
}

// Whether a host shows the item is the watcher's to say.
void StatusNotifierItem::AskWhetherShown() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(TrayBus().asyncCall(get), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *done;
        // The flag is tested again because the watcher may have gone while the question was out;
        // an error counts as not shown.
        SetShown(m_registered && !reply.isError() && reply.value().variant().toBool());
    });
}

void StatusNotifierItem::SetShown(bool shown) {
    if (shown == m_shown)
        return;
    m_shown = shown;
    Q_EMIT ShownChanged(shown);
}

// Answers on the spot where the rest of the item works by signals, so it blocks, with up to 2000
// ms for the property call. It uses the program's default session connection, not the tray's, and
// needs no item state.
bool StatusNotifierItem::HostRegisteredNow() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcherService))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
    return reply.isValid() && reply.value().variant().toBool();
}

} // namespace tuvo::ui

#include "StatusNotifierItem.moc"
