#include "UiTestSupport.h"

#include "CodePage.h"
#include "Dialogs.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

namespace tuvo::test {

UiFixture::UiFixture() : m_savedConnectTo(DefaultServiceConfig().connectTo) {
    DefaultServiceConfig().connectTo = m_service.connectTo();
    Logout();
    ui::SetMessageSink([this](QMessageBox::Icon icon, const QString& text) {
        m_messages << text;
        m_icons.push_back(icon);
    });
}

UiFixture::~UiFixture() {
    ui::SetMessageSink({});
    DefaultServiceConfig().connectTo = m_savedConnectTo;
    Logout();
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

void LogInThroughPanel(QMainWindow& form, FakeService& service, const std::vector<MemoRecord>& memos) {
    service.Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
    service.Push(FakeService::Ok(ListReply(memos)));
    form.show();
    form.findChild<QLineEdit*>(QStringLiteral("Edit1"))->setText(QStringLiteral("kim"));
    form.findChild<QLineEdit*>(QStringLiteral("Edit2"))->setText(QStringLiteral("pw"));
    form.findChild<QPushButton*>(QStringLiteral("Button3"))->click();
    service.ClearRequests();
}

} // namespace tuvo::test
