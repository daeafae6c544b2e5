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
#include "StoreFlow.h"
#include "SyncEngine.h"
#include "TextOps.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <exception>

using namespace tuvo::ui;
using tuvo::sync::DraftJournal;
using tuvo::sync::StoreResult;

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
    m_sent = draft.sent;
    m_subject->SetProgramText(FromWire(draft.title));
    m_contents->setPlainText(FromWire(draft.body));
    SetColorIndex(CheckedColorIndex(draft.colorIndex));
    SetChanged(true);
    NameAfterTitle();
}

tuvo::Draft MemoPad::DraftOf(std::string title, std::string body, bool waiting, bool sent) const {
    tuvo::Draft draft{m_state.memoKey, m_state.colorIndex, std::move(title), std::move(body), waiting, std::nullopt};
    if (m_read)
        draft.base = BaseOf(*m_read);
    draft.sent = sent || m_sent;
    return draft;
}

std::string MemoPad::DraftPath() const {
    return m_journal ? m_journal->Path() : std::string();
}

bool MemoPad::DraftPending() const {
    return m_journal && m_journal->Pending();
}

void MemoPad::FlushDraft() {
    if (m_journal && m_stage != Stage::Closed)
        m_journal->Flush();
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
    tuvo::sync::StoreJob job;
    job.session = m_session;
    job.memoKey = m_state.memoKey;
    job.mine = {*title, *body, m_state.colorIndex};
    job.base = m_read;
    job.sent = m_sent;
    tuvo::sync::StoreHooks hooks;
    hooks.markSent = [this, title = *title, body = *body] {
        m_sent = true;
        if (m_journal)
            m_journal->WriteNow(DraftOf(title, body, false, true));
    };
    // Without the member to ask (the session ending), nothing is lost by keeping both.
    if (pending.reportFailure) {
        hooks.ask = [this](const tuvo::MemoContent& other, std::function<void(tuvo::sync::ConflictAnswer)> answer) {
            switch (AskAboutConflict(this, FromWire(other.title), FromWire(other.body))) {
            case tuvo::ui::ConflictChoice::KeepBoth:
                answer(tuvo::sync::ConflictAnswer::KeepBoth);
                return;
            case tuvo::ui::ConflictChoice::Overwrite:
                answer(tuvo::sync::ConflictAnswer::Overwrite);
                return;
            case tuvo::ui::ConflictChoice::BackToPad:
                answer(tuvo::sync::ConflictAnswer::BackToPad);
                return;
            }
        };
    }
    tuvo::sync::RunStore(*m_link, m_offline, std::move(job), std::move(hooks),
                         [this, pending = std::move(pending)](StoreResult result) { onStoreResult(result, pending); });
    return false;
}

void MemoPad::onStoreResult(const StoreResult& result, const Pending& pending) {
    const bool unmarked = m_sent && !result.sent;
    m_sent = result.sent;
    // The service said no to the new memo: the draft no longer needs it looked for.
    if (unmarked && m_journal && result.end != StoreResult::End::Stored)
        m_journal->WriteNow(DraftOf(pending.title, pending.body, false));
    switch (result.end) {
    case StoreResult::End::Stored:
        FinishClose(true);
        Q_EMIT CloseSettled(true);
        return;
    case StoreResult::End::KeptForLater:
        if (CanKeepForLater()) {
            KeepForLater(pending);
            return;
        }
        break;
    case StoreResult::End::BackToPad:
        // What the pad compares with from now on is the other version the member has just seen.
        m_read = result.other;
        BackToEditing(pending);
        return;
    case StoreResult::End::Refused:
    case StoreResult::End::Stopped:
        break;
    }
    BackToEditing(pending);
    if (pending.reportFailure)
        ShowMessage(this, Text(kMsgStoreFailed));
}

void MemoPad::KeepForLater(const Pending& pending) {
    m_offline->Unreachable();
    if (!m_journal->WriteNow(DraftOf(pending.title, pending.body, true))) {
        BackToEditing(pending);
        if (pending.reportFailure)
            ShowMessage(this, Text(kMsgKeepForLaterFailed));
        return;
    }
    QPointer<tuvo::sync::OfflineState> offline = m_offline;
    FinishClose(false, true);
    Q_EMIT CloseSettled(true);
    if (offline)
        offline->TellKeptForLater();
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
    // Closing pads no longer count as open; a draft kept for later is the waiting queue's now.
    if (m_engine)
        m_engine->Pads().Remove(this);
    // Stored, or nothing to store: the draft has done its work.
    if (m_journal && !keepDraft)
        m_journal->Discard();
    // Still where the member left it: its place is taken now.
    Q_EMIT Leaving(stored);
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
