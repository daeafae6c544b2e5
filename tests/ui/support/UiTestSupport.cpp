/*
 * Lets window tests run without a real service, message boxes or a browser engine. The fixture
 * redirects the ui sinks for its lifetime and points the configuration at its fake service, while
 * the reply builders produce the bytes that the service is told to send. A test queues replies,
 * triggers the window and then uses the wait helpers, which run the event loop until the requests,
 * and if asked the file work, are over. Replies must be queued before the action that requests
 * them.
 */
#include "UiTestSupport.h"

#include "CodePage.h"
#include "Dialogs.h"
#include "MainWindow.h"
#include "OfflineState.h"
#include "ServiceConfig.h"
#include "SyncEngine.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace tuvo::test {

// The message sink captures this, so the fixture has to outlive every message shown through it.
UiFixture::UiFixture() {
    ui::SetMessageSink([this](QMessageBox::Icon icon, const QString& text) {
        m_messages << text;
        m_icons.push_back(icon);
    });
    // Questions a test does not answer itself are left for later, and nothing blocks.
    ui::SetPasswordSink([](const QString&) { return std::optional<QString>(); });
    ui::SetRefusedSink([](const QString&) { return ui::RefusedChoice::Later; });
}

// Empty sinks replace the fixture's own, so that no later message is written into destroyed
// members.
UiFixture::~UiFixture() {
    ui::SetMessageSink({});
    ui::SetPasswordSink({});
    ui::SetRefusedSink({});
}

ServiceConfig UiFixture::Config() const {
    ServiceConfig config = BuiltInServiceConfig();
    config.connectTo = m_service.connectTo();
    return config;
}

void UiFixture::ClearMessages() {
    m_messages.clear();
    m_icons.clear();
}

std::vector<std::string> UiFixture::Targets() const {
    std::vector<std::string> targets;
    for (const std::string& request : m_service.Requests())
        targets.push_back(FakeService::TargetOf(request));
    return targets;
}

std::string Cp949(const QString& text) {
    return ui::ToWire(text).value();
}

// Fields are inserted as they stand, without conversion or escaping, so Hangul must already be
// code page 949 bytes. No records give an empty reply.
std::string ListReply(const std::vector<MemoRecord>& records) {
    std::string reply;
    for (const MemoRecord& r : records) {
        reply += ">z<[msubject!]" + r.subject + "[/msubject!]>z<";
        reply += ">z<[mdate!]" + r.date + "[/mdate!]>z<";
        reply += ">z<[mkey!]" + r.key + "[/mkey!]>z<";
        reply += ">z<[mcol!]" + r.color + "[/mcol!]>z<";
        reply += kListSeparator;
    }
    return reply;
}

QWidget* FakePaneProvider::CreatePane(ui::PaneKind, QWidget* parent) {
    ++created;
    return new QWidget(parent);
}

void FakePaneProvider::Navigate(QWidget* pane, const QUrl& url) {
    if (onNavigate)
        onNavigate();
    navigations.emplace_back(pane->objectName(), url);
}

ui::PaneLoader LoaderFor(FakePaneProvider* provider) {
    return [provider](QString*) -> ui::PaneProvider* {
        return provider;
    };
}

void CommitText(QWidget* widget, const QString& text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(widget, &event);
}

// Both replies are queued before the click, in the order in which the window asks: login first,
// then the list.
void LogInThroughPanel(MainWindow& window, FakeService& service, const std::vector<MemoRecord>& memos) {
    service.Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
    service.Push(FakeService::Ok(ListReply(memos)));
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("idEdit"))->setText(QStringLiteral("kim"));
    window.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("pw"));
    window.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    WaitUntilIdle(window);
    // Drafts come back once the copy that seals them is open (a password hash on its worker).
    if (window.Engine().CurrentSession() && !QTest::qWaitFor([&] { return window.Engine().DraftsOpen(); }, 30000))
        qWarning("the member's drafts never opened");
    WaitUntilIdle(window);
    // Cleared last, so that a test's own request list starts empty after the login.
    service.ClearRequests();
}

bool WaitUntilIdle(const MainWindow& window) {
    const bool idle = QTest::qWaitFor([&] { return !window.RequestsRunning(); }, 10000);
    // The replies' own follow-ups (a message box, a reload) are queued events too.
    QCoreApplication::processEvents();
    return idle;
}

bool WaitUntilSettled(const MainWindow& window) {
    if (!WaitUntilIdle(window))
        return false;
    // Without offline state there is no file work to wait for, so being idle is enough.
    sync::OfflineState* offline = window.Offline();
    if (offline == nullptr)
        return true;
    bool done = false;
    offline->AfterPending([&] { done = true; });
    // Idleness is checked again because finished file work may have led to new requests.
    return QTest::qWaitFor([&] { return done; }, 10000) && WaitUntilIdle(window);
}

// The three fields follow each other directly, and each one ends with the same closing marker.
std::string ReadReply(const std::string& title, const std::string& body, const std::string& color) {
    const std::string close = "]newxhs;zqeq";
    return "brenvash-20f-title[" + title + close + "brenvash-20f-content[" + body + close + "brenvash-20f-color[" +
           color + close;
}

} // namespace tuvo::test
