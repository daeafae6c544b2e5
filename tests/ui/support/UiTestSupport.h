#pragma once

#include "FakeService.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"
#include "WebPanes.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class MainWindow;
class QWidget;

namespace tuvo::test {

// A loopback fake service, messages recorded instead of shown, and questions left unanswered.
class UiFixture {
public:
    UiFixture();
    ~UiFixture();
    UiFixture(const UiFixture&) = delete;
    UiFixture& operator=(const UiFixture&) = delete;

    FakeService& service() { return m_service; }
    // The build's configuration, connecting to the fake instead (the Host line stays the build's).
    [[nodiscard]] ServiceConfig Config() const;

    // Messages shown so far (line breaks as the box shows them), and with their icons.
    [[nodiscard]] const QStringList& messages() const { return m_messages; }
    [[nodiscard]] const std::vector<QMessageBox::Icon>& icons() const { return m_icons; }
    void ClearMessages();

    // Request targets received so far, in order.
    [[nodiscard]] std::vector<std::string> Targets() const;

private:
    FakeService m_service;
    QStringList m_messages;
    std::vector<QMessageBox::Icon> m_icons;
};

// Code page 949 bytes of UTF-8 text (for replies with Hangul in them).
[[nodiscard]] std::string Cp949(const QString& text);

// A list reply holding these records, each followed by the separator.
[[nodiscard]] std::string ListReply(const std::vector<MemoRecord>& records);

// Panes without a browser engine: plain widgets that remember where they were sent.
class FakePaneProvider : public ui::PaneProvider {
public:
    QWidget* CreatePane(ui::PaneKind kind, QWidget* parent) override;
    void Navigate(QWidget* pane, const QUrl& url) override;
    void SetNewWindowHandler(ui::NewWindowHandler handler) override { newWindow = std::move(handler); }

    // (pane object name, address) in the order of navigation.
    std::vector<std::pair<QString, QUrl>> navigations;
    int created = 0;
    // What the window asked the panes to do with a page's request for a new window.
    ui::NewWindowHandler newWindow;
    // Runs at each navigation, before it is recorded.
    std::function<void()> onNavigate;
};

// A loader handing out the provider (not owned).
[[nodiscard]] ui::PaneLoader LoaderFor(FakePaneProvider* provider);

// Logs the shown form in through its login panel as member "kim", the service answering the
// login and then a list of these memos; the requests made so far are forgotten afterwards.
void LogInThroughPanel(MainWindow& window, FakeService& service, const std::vector<MemoRecord>& memos);

// Waits until no request of the window's is on its way and the events its replies queued ran;
// false when one is still out after 10 s.
bool WaitUntilIdle(const MainWindow& window);

// WaitUntilIdle, and the file work of this machine's copy asked for by then over too.
bool WaitUntilSettled(const MainWindow& window);

// A read reply of the service for one memo.
[[nodiscard]] std::string ReadReply(const std::string& title, const std::string& body, const std::string& color);

// Types text into the focused widget as the input method commits it (Hangul included).
void CommitText(QWidget* widget, const QString& text);

} // namespace tuvo::test
