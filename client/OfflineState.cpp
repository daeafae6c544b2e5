/*
 * Runs the work on the member's sealed copy as tasks on a single worker thread and brings the
 * results back to the owner's thread as queued calls. A request posts a task, the task uses the
 * copy held in the shared state, and its answer is queued to this object. The copy belongs to the
 * worker; the draft seal, the online state and the waiting count belong to the owner's thread, so
 * neither side takes a lock. OpenCopy has to come first for the copy to take or give anything.
 */
#include "OfflineState.h"

#include "DraftFiles.h"

#include <QMetaObject>
#include <QPointer>
#include <QtDebug>

#include <mutex>

namespace tuvo::sync {

// Touched on the worker thread only, one task at a time.
struct OfflineState::Shared {
    // Null until an opening succeeds, and again after a failed opening or RemoveCopy; each task
    // checks it before use.
    std::unique_ptr<tuvo::SealedCopy> copy;
};

namespace {

QString Said(const std::string& why) {
    return QString::fromStdString(why);
}

} // namespace

OfflineState::OfflineState(std::string stateFolder, std::string memberId, QObject* parent)
    : QObject(parent), m_stateFolder(std::move(stateFolder)), m_memberId(std::move(memberId)),
      m_shared(std::make_shared<Shared>()) {
    // One thread: the tasks run in the order they were posted.
    m_worker.setMaxThreadCount(1);
    // An idle worker thread ends after 30 seconds and a later task starts another. The open copy
    // lives in Shared, not in the thread, so it outlasts that.
    m_worker.setExpiryTimeout(30000);
}

OfflineState::~OfflineState() {
    // The tasks capture `this`, so they must be over before the members go. Answers they queued
    // but that were not delivered yet are discarded by QObject's destructor.
    m_worker.waitForDone();
}

void OfflineState::Post(std::function<void(Shared&)> work) {
    m_worker.start([shared = m_shared, work = std::move(work)] { work(*shared); });
}

// Called on the worker. `done` has to hold a function: of the callers, only OpenCopy wraps its
// callback so that the outer one may be empty.
template <typename Result> void OfflineState::Answer(std::function<void(Result)> done, Result result) {
    // From the worker to the owner's thread; dropped when the owner is gone by then.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
        Qt::QueuedConnection);
}

void OfflineState::OpenCopy(std::string password, Opening how, Opened done) {
    struct Result {
        tuvo::CopyStatus status;
        std::string why;
        std::shared_ptr<const tuvo::DraftSeal> seal;
    };
    std::function<void(Result)> answer = [this, done = std::move(done)](Result result) {
        // Runs on the owner's thread, so m_seal is never written by the worker. An opening that
        // brings no seal leaves the earlier one in place.
        if (result.seal)
            m_seal = std::move(result.seal);
        if (done)
            done(result.status, Said(result.why));
    };
    Post([this, folder = m_stateFolder, id = m_memberId, password = std::move(password), how,
          answer = std::move(answer)](Shared& shared) mutable {
        using tuvo::SealedCopy;
        const auto ifMissing = how == Opening::Vouched ? SealedCopy::IfMissing::Create : SealedCopy::IfMissing::Fail;
        SealedCopy::Opening opening = SealedCopy::Open(folder, id, password, ifMissing);
        // Only a vouched password may replace a copy. With Opening::Existing a wrong password is
        // simply answered as WrongPassword and the files stay as they are.
        if (how == Opening::Vouched &&
            (opening.status == tuvo::CopyStatus::WrongPassword || opening.status == tuvo::CopyStatus::Damaged)) {
            // The service knows the password: this copy was sealed under an older one, or broke.
            // What it held is read again from the service. Drafts left on this machine may be
            // sealed under it: its header is kept aside for them.
            if (tuvo::HasDraftFiles(tuvo::FindMemberFolder(folder + "/drafts", id).path)) {
                tuvo::SealedCopy::SetAsideKey(folder, id);
                tuvo::RemoveSealedCopy(folder, id, tuvo::KeepKeys::Yes);
            } else {
                tuvo::RemoveSealedCopy(folder, id);
            }
            // This second outcome replaces the first, so the caller hears how the new copy went
            // and not why the old one was given up.
            opening = SealedCopy::Open(folder, id, password, SealedCopy::IfMissing::Create);
        }
        std::fill(password.begin(), password.end(), '\0');
        // Also closes a copy opened before; after a failure there is none, and later tasks find
        // null.
        shared.copy = std::move(opening.copy);
        // The sealer is asked of shared.copy because opening.copy has been moved from by now.
        Answer(std::move(answer),
               Result{opening.status, std::move(opening.why), shared.copy ? shared.copy->DraftSealer() : nullptr});
    });
}

void OfflineState::KeepList(std::string reply) {
    Post([reply = std::move(reply)](Shared& shared) {
        std::string error;
        // Without an open copy the condition ends at its first half: the reply is dropped and
        // nothing is logged.
        if (shared.copy && !shared.copy->StoreList(reply, std::chrono::system_clock::now(), &error))
            qWarning("memo list not kept on this machine: %s", error.c_str());
    });
}

void OfflineState::KeepMemo(std::string memoKey, const tuvo::DraftBase& memo) {
    // Kept in the draft file's layout: its fields and checksum, whatever bytes the memo holds.
    std::string bytes = tuvo::EncodeDraft({memoKey, memo.colorIndex, memo.title, memo.body});
    Post([memoKey = std::move(memoKey), bytes = std::move(bytes)](Shared& shared) {
        std::string error;
        if (shared.copy && !shared.copy->StoreMemo(memoKey, bytes, std::chrono::system_clock::now(), &error))
            qWarning("memo not kept on this machine: %s", error.c_str());
    });
}

void OfflineState::ForgetMemo(std::string memoKey) {
    Post([memoKey = std::move(memoKey)](Shared& shared) {
        if (shared.copy && !shared.copy->ForgetMemo(memoKey))
            qWarning("a memo gone from the service stays in this machine's copy");
    });
}

void OfflineState::ReadList(ReadDone done) {
    Post([this, done = std::move(done)](Shared& shared) mutable {
        tuvo::SealedRead read;
        if (shared.copy)
            read = shared.copy->ReadList();
        // Answered even without an open copy, then with a default SealedRead, so the caller is not
        // left waiting.
        Answer(std::move(done), std::move(read));
    });
}

void OfflineState::ReadMemo(std::string memoKey,
                            std::function<void(std::optional<tuvo::DraftBase>, QString why)> done) {
    struct Result {
        std::optional<tuvo::DraftBase> memo;
        std::string why;
    };
    std::function<void(Result)> answer = [done = std::move(done)](Result result) {
        done(std::move(result.memo), Said(result.why));
    };
    Post([this, memoKey = std::move(memoKey), answer = std::move(answer)](Shared& shared) mutable {
        Result result;
        const tuvo::SealedRead read = shared.copy ? shared.copy->ReadMemo(memoKey) : tuvo::SealedRead{};
        if (read.status == tuvo::ReadStatus::Read) {
            std::string why;
            std::optional<tuvo::Draft> kept = tuvo::DecodeDraft(read.bytes, &why);
            // The key inside the kept bytes has to match the one asked for, so bytes kept for
            // another memo are never shown as this one.
            if (kept && kept->memoKey == memoKey)
                result.memo = tuvo::DraftBase{kept->colorIndex, kept->title, kept->body};
            else
                result.why = "kept memo unreadable: " + why;
        } else {
            result.why = read.why;
        }
        Answer(std::move(answer), std::move(result));
    });
}

void OfflineState::AfterPending(std::function<void()> done) {
    // Takes the same two steps as an answer: through the worker, then queued to this object.
    // Answers of earlier tasks were queued before it and are therefore delivered first.
    Post([this, done = std::move(done)](Shared&) mutable {
        QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
    });
}

void OfflineState::RemoveCopy(bool keepKeys, std::function<void(bool removed)> done) {
    // Dropped at the call, without waiting for the removal to run on the worker.
    if (!keepKeys)
        m_seal.reset();
    Post([this, folder = m_stateFolder, id = m_memberId, keepKeys, done = std::move(done)](Shared& shared) mutable {
        // The copy is closed before its files are removed.
        shared.copy.reset();
        Answer(std::move(done),
               tuvo::RemoveSealedCopy(folder, id, keepKeys ? tuvo::KeepKeys::Yes : tuvo::KeepKeys::No));
    });
}

void OfflineState::OpenEarlierDrafts(std::string password, std::string draftFolder, std::function<void(int)> done) {
    // The seal is taken at the call, not when the task runs, so the answer of OpenCopy must have
    // arrived before this is called.
    Post([this, folder = m_stateFolder, id = m_memberId, password = std::move(password),
          draftFolder = std::move(draftFolder), seal = m_seal, done = std::move(done)](Shared&) mutable {
        int resealed = 0;
        const auto earlier = tuvo::SealedCopy::EarlierDraftSeals(folder, id, password);
        std::fill(password.begin(), password.end(), '\0');
        for (const auto& old : earlier) {
            for (const tuvo::FoundDraft& found :
                 tuvo::ScanDrafts(draftFolder, tuvo::TempFiles::Leave, old.get()).drafts) {
                // The scan gives the decoded draft only; whether the file is sealed, and under
                // which key, has to be seen from its bytes.
                std::string bytes;
                std::string why;
                // Drafts of the open copy's (or in the clear) read with the old seal too: only
                // those sealed under it are written again.
                if (!tuvo::ReadWholeFile(found.path, bytes, why) || !tuvo::IsSealedDraft(bytes) || !old->Open(bytes))
                    continue;
                std::string error;
                if (tuvo::WriteDraftFile(found.path, tuvo::DraftFileBytes(found.draft, seal.get()), &error))
                    ++resealed;
                else
                    qWarning("a draft of an earlier password stays sealed under it: %s", error.c_str());
            }
        }
        Answer(std::move(done), resealed);
    });
}

void OfflineState::Reached() {
    if (m_online)
        return;
    // The state is set before the signals go out, so a slot that calls Describe() gets the new
    // text. Further answers while online return above and signal nothing.
    m_online = true;
    m_offlineSince = {};
    Q_EMIT Changed();
    Q_EMIT BackOnline();
}

void OfflineState::Unreachable() {
    if (!m_online)
        return;
    m_online = false;
    // Set on the change to offline only: later failures return above and do not move the time.
    m_offlineSince = QDateTime::currentDateTime();
    Q_EMIT Changed();
}

void OfflineState::SetWaiting(int count) {
    if (count == m_waiting)
        return;
    m_waiting = count;
    Q_EMIT Changed();
}

QString OfflineState::Describe() const {
    // An offline start on an earlier day is shown with its date, as in "오프라인 (3월 5일 09:10부터)".
    QString text = m_online ? QStringLiteral("온라인")
                            : QStringLiteral("오프라인 (%1부터)")
                                  .arg(m_offlineSince.toString(m_offlineSince.date() == QDate::currentDate()
                                                                   ? QStringLiteral("HH:mm")
                                                                   : QStringLiteral("M월 d일 HH:mm")));
    if (m_waiting > 0)
        text += QStringLiteral(" · 저장 대기 %1").arg(m_waiting);
    return text;
}

} // namespace tuvo::sync
