#pragma once

// Shared by the pad tests: a logged-in member against the loopback fake service, message boxes
// caught, and quick access to a pad's parts.

#include "Dialogs.h"
#include "DraftFiles.h"
#include "FakeService.h"
#include "MemoPad.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"
#include "ServiceLink.h"
#include "SyncEngine.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

namespace padtest {

inline constexpr char kContentType[] = "application/x-www-form-urlencoded";

struct Message {
    QMessageBox::Icon icon;
    QString text;
};

// The program's engine talking to the fake, a member logged in and message boxes recorded.
class Session {
public:
    Session() {
        tuvo::ui::SetMessageSink([this](QMessageBox::Icon icon, const QString& text) {
            messages.push_back({icon, text});
        });
    }
    ~Session() {
        tuvo::ui::SetMessageSink({});
        tuvo::ui::SetConflictSink({});
        // Pads left open by a test go with it.
        QList<QPointer<MemoPad>> pads;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* pad = qobject_cast<MemoPad*>(w))
                pads.append(pad);
        }
        qDeleteAll(pads);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // "ID=tester&COL=" + col + "&IDKEY=k42&PASS=pw7&MKEY=" + key + "&TITLE=" + title + "&CONTENTS=" + body
    [[nodiscard]] static std::string StoreLine(const std::string& col, const std::string& key, const std::string& title,
                                               const std::string& body) {
        return "ID=tester&COL=" + col + "&IDKEY=k42&PASS=pw7&MKEY=" + key + "&TITLE=" + title + "&CONTENTS=" + body;
    }

    // Opens a pad and waits until its editor shows (its load is over).
    MemoPad* OpenReadyPad(const std::string& key, std::function<void()> onStored = {});

    tuvo::test::FakeService fake;
    tuvo::sync::SyncEngine engine{ConfigOf(fake), tuvo::TuvoStateFolder()};
    std::vector<Message> messages;

private:
    static tuvo::ServiceConfig ConfigOf(const tuvo::test::FakeService& service) {
        tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
        config.connectTo = service.connectTo();
        config.stallTimeout = std::chrono::seconds(2);
        return config;
    }
};

// A read reply as the service sends it (bytes already in code page 949).
inline std::string ReadReply(const std::string& title, const std::string& body, const std::string& color) {
    const std::string close = "]newxhs;zqeq";
    return "<html>brenvash-20f-title[" + title + close + "\r\nbrenvash-20f-content[" + body + close +
           "\r\nbrenvash-20f-color[" + color + close + "</html>";
}

template <typename T = QWidget> T* Part(QWidget* pad, const char* name) {
    T* part = pad->findChild<T*>(QString::fromLatin1(name));
    if (part == nullptr)
        qFatal("pad part %s missing", name);
    return part;
}

// The member every pad test sends as.
inline const tuvo::Session kMember{"tester", "pw7", "k42"};

inline bool Changed(QWidget* pad) {
    return qobject_cast<MemoPad*>(pad)->State().changed;
}

// Requests the pad sent whose outcome has not come back: what a pad does with the service shows
// here at once, with no wait.
inline int Outstanding(QWidget* pad) {
    return pad->findChild<tuvo::sync::ServiceLink*>()->Outstanding();
}

inline QString ColourIndex(QWidget* pad) {
    return QString::fromStdString(qobject_cast<MemoPad*>(pad)->State().colorIndex);
}

inline MemoPad* Session::OpenReadyPad(const std::string& key, std::function<void()> onStored) {
    MemoPad* pad = OpenPad(engine, kMember, key, std::move(onStored));
    QWidget* contents = Part(pad, "contents");
    if (!QTest::qWaitFor([&] { return contents->isVisible(); }, 5000))
        qFatal("pad for %s never showed its editor", key.c_str());
    return pad;
}

// Types text the way an input method hands over finished syllables.
inline void Commit(QWidget* editor, const QString& text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(editor, &event);
}

// A composition in progress (not yet committed).
inline void Compose(QWidget* editor, const QString& preedit) {
    QInputMethodEvent event(preedit, {});
    QApplication::sendEvent(editor, &event);
}

inline bool WaitGone(const QPointer<MemoPad>& pad) {
    return QTest::qWaitFor([&] { return pad.isNull(); }, 5000);
}

} // namespace padtest
