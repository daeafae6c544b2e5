// The pad's load and store flow: reading the memo once after the pad opens, taking over a draft,
// storing on close, and storing every changed pad when the program or the session ends.
#include "MemoPad.h"

#include "CodePage.h"
#include "Dialogs.h"
#include "DraftFiles.h"
#include "DraftJournal.h"
#include "MemoProtocol.h"
#include "OfflineState.h"
#include "PadEditors.h"
#include "ServiceLink.h"
#include "TextOps.h"

#include <QApplication>
#include <QEventLoop>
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
std::string CheckedColorIndex(const std::string& color) {
    const bool number =
        !color.empty() && color.size() <= 9 && color.find_first_not_of("0123456789") == std::string::npos;
    return number ? color : std::string("1");
}

tuvo::DraftBase BaseOf(const tuvo::MemoContent& memo) {
    return {memo.color, memo.title, memo.body};
}

tuvo::MemoContent ContentOf(const tuvo::DraftBase& base) {
    return {base.title, base.body, base.colorIndex};
}

} // namespace

void MemoPad::AdoptDraft(const tuvo::Draft& draft, const std::string& path) {
    m_restored = true;
    if (m_journal)
        m_journal->Adopt(path);
    else
        m_journal = std::make_unique<DraftJournal>(path, [this] { return DraftNow(); });
    if (draft.base)
        m_read = ContentOf(*draft.base);
    m_subject->SetProgramText(FromWire(draft.title));
    m_contents->setPlainText(FromWire(draft.body));
    SetColorIndex(CheckedColorIndex(draft.colorIndex));
    SetChanged(true);
    NameAfterTitle();
}

tuvo::Draft MemoPad::DraftOf(std::string title, std::string body, bool waiting) const {
    tuvo::Draft draft{m_state.memoKey, m_state.colorIndex, std::move(title), std::move(body), waiting, std::nullopt};
    if (m_read)
        draft.base = BaseOf(*m_read);
    return draft;
}

std::string MemoPad::DraftPath() const {
    return m_journal ? m_journal->Path() : std::string();
}

bool MemoPad::DraftPending() const {
    return m_journal && m_journal->Pending();
}

std::optional<tuvo::Draft> MemoPad::DraftNow() const {
    if (!m_state.changed || m_stage == Stage::Storing || m_stage == Stage::Closed)
        return std::nullopt;
    auto title = ToWire(m_subject->text());
    auto body = ToWire(m_contents->toPlainText());
    // Text the service cannot take is not written; the draft keeps its last storable state.
    if (!title || !body)
        return std::nullopt;
    return DraftOf(std::move(*title), std::move(*body), false);
}

void MemoPad::onLoadTimer() {
    m_loadTimer->stop();
    // A draft's pad already holds what the member wrote; reading the memo would replace it.
    if (!m_restored && m_state.memoKey != "0") {
        m_stage = Stage::Reading;
        // A login made from this machine's copy has no session of the service's to read with.
        if (SessionFromCopy()) {
            ReadFromCopy();
            return;
        }
        m_link->Get(tuvo::ReadTarget(m_session, m_state.memoKey),
                    [this](tuvo::ExchangeOutcome&& outcome) { onRead(std::move(outcome)); });
        return;
    }
    ShowEditor();
}

void MemoPad::onRead(tuvo::ExchangeOutcome&& outcome) {
    if (m_stage != Stage::Reading)
        return;
    if (!outcome.ok() && outcome.unreachable && m_offline) {
        ReadFromCopy();
        return;
    }
    try {
        if (!outcome.ok())
            throw tuvo::ServiceError(*outcome.failure);
        const tuvo::MemoContent memo = tuvo::CutMemoReply(outcome.body);
        if (m_offline) {
            m_offline->Reached();
            m_offline->KeepMemo(m_state.memoKey, BaseOf(memo));
        }
        Fill(memo);
    } catch (const std::exception& failure) {
        // The default error report; the pad stays in its loading state and does not retry.
        m_stage = Stage::Loading;
        QPointer<MemoPad> guard(this);
        ShowError(this, QString::fromUtf8(failure.what()));
        if (guard && m_closeAfterRead)
            StoreAndClose();
        return;
    }
    ShowEditor();
}

void MemoPad::Fill(const tuvo::MemoContent& memo) {
    m_read = memo;
    m_subject->SetProgramText(FromWire(memo.title));
    m_contents->setPlainText(FromWire(memo.body));
    SetColorIndex(CheckedColorIndex(memo.color));
}

void MemoPad::ShowEditor() {
    if (!m_restored)
        SetChanged(false);
    m_stage = Stage::Ready;
    ShowConnection();
    NameAfterTitle();
    ShowStatus();
    m_subject->setFocus();
    if (m_closeAfterRead)
        StoreAndClose();
}

void MemoPad::ReadFromCopy() {
    m_offline->Unreachable();
    m_offline->ReadMemo(m_state.memoKey, [this](std::optional<tuvo::DraftBase> kept, const QString& why) {
        if (m_stage != Stage::Reading)
            return;
        if (!kept) {
            // Nothing to edit: the pad says why, and closes as an unchanged pad does.
            if (!why.isEmpty())
                qWarning("memo %s not read from this machine: %s", m_state.memoKey.c_str(), qUtf8Printable(why));
            m_stage = Stage::Loading;
            ShowStatus(Text(kMsgNotKeptOffline).replace(QLatin1Char('\r'), QLatin1Char('\n')));
            if (m_closeAfterRead)
                StoreAndClose();
            return;
        }
        Fill(ContentOf(*kept));
        ShowEditor();
    });
}

bool MemoPad::StoreAndClose(bool reportFailure) {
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
        SetChanged(false);
    if (!m_state.changed) {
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
        m_journal->WriteNow(DraftOf(*title, *body, false));

    Pending pending{*title, *body, reportFailure, m_stage, focusWidget()};
    m_stage = Stage::Storing;
    ShowStatus(Text(kMsgSaving));
    if (SessionFromCopy()) {
        KeepForLater(pending);
        return m_stage == Stage::Closed;
    }
    if (!m_read || m_state.memoKey == "0") {
        SendStore(m_state.memoKey, std::move(pending));
        return false;
    }
    m_link->Get(tuvo::ReadTarget(m_session, m_state.memoKey),
                [this, pending = std::move(pending)](tuvo::ExchangeOutcome&& outcome) mutable {
                    onCheckReply(std::move(outcome), std::move(pending));
                });
    return false;
}

void MemoPad::onCheckReply(tuvo::ExchangeOutcome&& outcome, Pending pending) {
    if (!outcome.ok()) {
        if (outcome.unreachable && CanKeepForLater())
            KeepForLater(pending);
        else
            onStoreReply(false, pending);
        return;
    }
    if (m_offline)
        m_offline->Reached();
    std::optional<tuvo::MemoContent> now;
    try {
        now = tuvo::CutMemoReply(outcome.body);
    } catch (const tuvo::ServiceError&) {
        // No memo under this key any more: deleted elsewhere, so this text becomes a new memo.
        SendStore("0", std::move(pending));
        return;
    }
    if (*now == *m_read) {
        SendStore(m_state.memoKey, std::move(pending));
        return;
    }
    // Without the member to ask (the session ending), nothing is lost by keeping both.
    const tuvo::ui::ConflictChoice choice = pending.reportFailure
                                                ? AskAboutConflict(this, FromWire(now->title), FromWire(now->body))
                                                : tuvo::ui::ConflictChoice::KeepBoth;
    switch (choice) {
    case tuvo::ui::ConflictChoice::KeepBoth:
        SendStore("0", std::move(pending));
        return;
    case tuvo::ui::ConflictChoice::Overwrite:
        SendStore(m_state.memoKey, std::move(pending));
        return;
    case tuvo::ui::ConflictChoice::BackToPad:
        // What the pad compares with from now on is the other version the member has just seen.
        m_read = std::move(now);
        BackToEditing(pending);
        return;
    }
}

void MemoPad::SendStore(const std::string& memoKey, Pending pending) {
    const std::string target(tuvo::StoreTarget(memoKey));
    std::string line = tuvo::StoreBody(m_session, memoKey, m_state.colorIndex, pending.title, pending.body);
    m_link->Post(target, std::move(line),
                 [this, memoKey, pending = std::move(pending)](tuvo::ExchangeOutcome&& outcome) {
                     if (!outcome.ok() && outcome.unreachable && CanKeepForLater()) {
                         KeepForLater(pending);
                         return;
                     }
                     const bool stored = outcome.ok() && tuvo::IsStoreAccepted(outcome.body);
                     if (m_offline && outcome.ok()) {
                         m_offline->Reached();
                         // This machine's copy holds what the memo is now.
                         if (stored && memoKey != "0")
                             m_offline->KeepMemo(memoKey, {m_state.colorIndex, pending.title, pending.body});
                     }
                     onStoreReply(stored, pending);
                 });
}

void MemoPad::KeepForLater(const Pending& pending) {
    m_offline->Unreachable();
    if (!m_journal->WriteNow(DraftOf(pending.title, pending.body, true))) {
        BackToEditing(pending);
        if (pending.reportFailure)
            ShowMessage(this, Text(kMsgKeepForLaterFailed));
        return;
    }
    QPointer<tuvo::ui::OfflineState> offline = m_offline;
    FinishClose(false, true);
    Q_EMIT CloseSettled(true);
    if (offline)
        offline->TellKeptForLater();
}

void MemoPad::onStoreReply(bool stored, const Pending& pending) {
    if (stored) {
        FinishClose(true);
        Q_EMIT CloseSettled(true);
        return;
    }
    BackToEditing(pending);
    if (pending.reportFailure)
        ShowMessage(this, Text(kMsgStoreFailed));
}

void MemoPad::BackToEditing(const Pending& pending) {
    // Nothing is lost: the editor comes back as it was, still marked changed.
    m_stage = pending.before;
    ShowStatus();
    if (pending.focus)
        pending.focus->setFocus();
    Q_EMIT CloseSettled(false);
}

void MemoPad::FinishClose(bool stored, bool keepDraft) {
    m_stage = Stage::Closed;
    m_loadTimer->stop();
    // Stored, or nothing to store: the draft has done its work.
    if (m_journal && !keepDraft)
        m_journal->Discard();
    hide();
    QPointer<MemoPad> guard(this);
    if (stored && m_onStored)
        m_onStored();
    if (guard)
        deleteLater();
}

int StoreChangedPads() {
    QList<QPointer<MemoPad>> pads;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* pad = qobject_cast<MemoPad*>(w); pad && !pad->IsClosed())
            pads.append(pad);
    }
    QEventLoop settle;
    int running = 0;
    int failed = 0;
    for (const QPointer<MemoPad>& pad : pads) {
        if (!pad || pad->IsStoring())
            continue;
        pad->CommitComposition();
        if (!pad->State().changed)
            continue;
        const bool gone = pad->StoreAndClose(false);
        if (pad->IsStoring()) {
            // Its outcome comes back as an event, never within StoreAndClose.
            ++running;
            QObject::connect(pad, &MemoPad::CloseSettled, &settle, [&](bool stored) {
                failed += stored ? 0 : 1;
                if (--running == 0)
                    settle.quit();
            });
        } else if (!gone) {
            // Refused before any request (text the service cannot take).
            ++failed;
        }
    }
    if (running > 0)
        settle.exec();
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
