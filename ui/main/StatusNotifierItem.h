#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

class QDBusServiceWatcher;
class QMenu;

namespace tuvo::ui {

class StatusNotifierMenu;

// The tray icon as a StatusNotifierItem on the session bus, for a tray host (lxqt-panel, waybar,
// KDE's) that starts after the program: Qt 6.4 picks this protocol or XEmbed once per process, at
// its first tray icon, and stays with XEmbed when no host was registered then. This item waits for
// a StatusNotifierWatcher with a host, registers with it then and again whenever the watcher comes
// back (a panel that restarted), and offers `menu` through com.canonical.dbusmenu.
class StatusNotifierItem : public QObject {
    Q_OBJECT

public:
    StatusNotifierItem(const QIcon& icon, const QString& title, QMenu* menu, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Whether a StatusNotifierWatcher now says a host is registered: where it does, Qt's own tray
    // icon takes this protocol.
    [[nodiscard]] static bool HostRegisteredNow();

    // True while a watcher has the item and a host that shows it is registered.
    [[nodiscard]] bool Shown() const { return m_shown; }
    void SetToolTip(const QString& text);

    // What the bus sees (StatusNotifierItemAdaptor): the item's properties and methods.
    [[nodiscard]] QString Title() const { return m_title; }
    [[nodiscard]] QString ToolTipText() const { return m_toolTip; }
    [[nodiscard]] const QIcon& Icon() const { return m_icon; }
    void Activate(QPoint at);
    void ContextMenu(QPoint at);

Q_SIGNALS:
    // A left click on the icon.
    void Activated();
    // Shown() changed.
    void ShownChanged(bool shown);
    void NewToolTip();

private Q_SLOTS:
    void Register();
    void WatcherCame();
    void WatcherGone();
    void HostsChanged();

private:
    void AskWhetherShown();
    void SetShown(bool shown);

    QIcon m_icon;
    QString m_title;
    QString m_toolTip;
    QMenu* m_menu;
    QString m_serviceName;
    StatusNotifierMenu* m_busMenu = nullptr;
    QDBusServiceWatcher* m_watcherWatch = nullptr;
    bool m_registered = false;
    int m_retries = 0;
    bool m_shown = false;
};

} // namespace tuvo::ui
