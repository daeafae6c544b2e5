// The pad's load and store flow: reading the memo once after the pad opens, taking over a draft,
// storing on close, and storing every changed pad when the program or the session ends.
#include "Unit2.h"

#include "CodePage.h"
#include "Dialogs.h"
#include "DraftFiles.h"
#include "DraftJournal.h"
#include "MemoProtocol.h"
#include "PadEditors.h"
#include "TextOps.h"
#include "UiSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <exception>

using namespace tuvo::ui;

namespace {

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A colour index as the service sent it when it is a number; anything else would go back raw into
// a store request, so such a memo starts over at 1.
QString CheckedColorIndex(const std::string& color) {
    const bool number =
        !color.empty() && color.size() <= 9 && color.find_first_not_of("0123456789") == std::string::npos;
    return number ? QString::fromStdString(color) : QStringLiteral("1");
}

} // namespace

void TTUVOPAD::AdoptDraft(const tuvo::Draft& draft, const std::string& path) {
    m_restored = true;
    if (m_journal)
        m_journal->Adopt(path);
    else
        m_journal = std::make_unique<DraftJournal>(path, [this] { return DraftNow(); });
    m_subject->SetProgramText(FromWire(draft.title));
    m_contents->setPlainText(FromWire(draft.body));
    SetColorIndex(CheckedColorIndex(draft.colorIndex));
    SetWorked(true);
}

std::string TTUVOPAD::DraftPath() const {
    return m_journal ? m_journal->Path() : std::string();
}

bool TTUVOPAD::DraftPending() const {
    return m_journal && m_journal->Pending();
}

std::optional<tuvo::Draft> TTUVOPAD::DraftNow() const {
    if (Worked() != QLatin1String("YES") || m_stage == Stage::Storing || m_stage == Stage::Closed)
        return std::nullopt;
    auto title = ToWire(m_subject->text());
    auto body = ToWire(m_contents->toPlainText());
    // Text the service cannot take is not written; the draft keeps its last storable state.
    if (!title || !body)
        return std::nullopt;
    return tuvo::Draft{MemoKey(), m_label2->text().toStdString(), std::move(*title), std::move(*body)};
}

void TTUVOPAD::Timer1Timer() {
    m_timer1->stop();
    const std::string key = MemoKey();
    // A draft's pad already holds what the member wrote; reading the memo would replace it.
    if (!m_restored && !windowTitle().isEmpty() && key != "0") {
        m_stage = Stage::Reading;
        QPointer<TTUVOPAD> guard(this);
        QCoreApplication::processEvents();
        if (!guard)
            return;
        if (!m_closeAfterRead) {
            tuvo::MemoContent memo;
            try {
                memo = tuvo::ReadMemo(m_http, key);
            } catch (const std::exception& failure) {
                // The default error report; the pad stays in its loading state and does not retry.
                ShowError(this, QString::fromUtf8(failure.what()));
                if (!guard)
                    return;
                m_stage = Stage::Loading;
                if (m_closeAfterRead)
                    FormClose();
                return;
            }
            m_subject->SetProgramText(FromWire(memo.title));
            m_contents->setPlainText(FromWire(memo.body));
            SetColorIndex(CheckedColorIndex(memo.color));
        }
    }
    if (!m_restored)
        SetWorked(false);
    m_stage = Stage::Ready;
    ShowStatus();
    m_subject->setFocus();
    if (m_closeAfterRead)
        FormClose();
}

bool TTUVOPAD::SaveMemo(const std::string& title, const std::string& body) {
    return tuvo::StoreMemo(m_http, MemoKey(), m_label2->text().toStdString(), title, body, HooksFor(this));
}

bool TTUVOPAD::FormClose(bool reportFailure) {
    switch (m_stage) {
    case Stage::Closed:
        return true;
    case Stage::Storing:
        return false; // the running store decides
    case Stage::Reading:
        m_closeAfterRead = true;
        return false;
    case Stage::Loading:
    case Stage::Ready:
        break;
    }
    CommitComposition();
    const auto title = ToWire(m_subject->text());
    const auto body = ToWire(m_contents->toPlainText());
    // An empty pad is never stored.
    if (title && body && tuvo::Trimmed(*title).empty() && tuvo::Trimmed(*body).empty())
        SetWorked(false);
    if (Worked() != QLatin1String("YES")) {
        FinishClose(false);
        return true;
    }
    if (!title || !body) {
        if (reportFailure)
            ShowMessage(this, Text(kMsgNotStorable));
        return false;
    }

    // The draft is on disk before the store, so a crash during it loses nothing.
    if (m_journal)
        m_journal->WriteNow({MemoKey(), m_label2->text().toStdString(), *title, *body});

    QPointer<QWidget> focus = focusWidget();
    const Stage before = m_stage;
    m_stage = Stage::Storing;
    ShowStatus(Text(kMsgSaving));
    QPointer<TTUVOPAD> guard(this);
    const bool stored = SaveMemo(*title, *body);
    if (!guard)
        return true;
    if (stored) {
        FinishClose(true);
        return true;
    }
    // Nothing is lost: the editor comes back as it was, still marked changed.
    m_stage = before;
    ShowStatus();
    if (focus)
        focus->setFocus();
    if (reportFailure)
        ShowMessage(this, Text(kMsgStoreFailed));
    return false;
}

void TTUVOPAD::FinishClose(bool stored) {
    m_stage = Stage::Closed;
    m_timer1->stop();
    // Stored, or nothing to store: the draft has done its work.
    if (m_journal)
        m_journal->Discard();
    // Lookups skip the pad from here on; it lingers only until the deferred delete.
    setProperty("tuvoPadClosed", true);
    hide();
    QPointer<TTUVOPAD> guard(this);
    if (stored && m_onStored)
        m_onStored();
    if (guard)
        deleteLater();
}

int StoreChangedPads() {
    QList<QPointer<TTUVOPAD>> pads;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* pad = qobject_cast<TTUVOPAD*>(w); pad && !pad->property("tuvoPadClosed").toBool())
            pads.append(pad);
    }
    int failed = 0;
    for (const QPointer<TTUVOPAD>& pad : pads) {
        if (!pad || pad->IsStoring())
            continue;
        pad->CommitComposition();
        if (pad->Worked() == QLatin1String("YES") && !pad->FormClose(false))
            ++failed;
    }
    return failed;
}

void StoreChangedPadsForSessionEnd(QSessionManager& manager) {
#if QT_CONFIG(sessionmanager)
    if (StoreChangedPads() > 0 && manager.allowsErrorInteraction()) {
        ShowMessage(nullptr, Text(kMsgSessionStoreFailed));
        manager.release();
    }
#else
    Q_UNUSED(manager);
    StoreChangedPads();
#endif
}
