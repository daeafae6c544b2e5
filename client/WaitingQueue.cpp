#include "WaitingQueue.h"

#include "ServiceLink.h"
#include "StoreFlow.h"

#include <algorithm>
#include <memory>

namespace tuvo::sync {

std::string MemberKey(std::string_view memberId) {
    return FoldedMemberId(memberId);
}

WaitingQueue::WaitingQueue(ServiceLink& link, QObject* parent) : QObject(parent), m_link(link) {}

void WaitingQueue::Resume(const Session& session, QPointer<OfflineState> offline) {
    const std::string member = MemberKey(session.id);
    m_members[member] = {session, std::move(offline)};
    // A new session: what was refused (a session ended, a quota since raised) may go through now.
    // Only the member's own: the member as the service knows them, not a folder name that begins
    // like theirs ("kim" and "kimberly") or spells the ID in other capitals.
    std::erase_if(m_refused, [&member](const auto& refused) { return refused.second.member == member; });
}

void WaitingQueue::Pause(std::string_view memberId) {
    m_members.erase(MemberKey(memberId));
}

bool WaitingQueue::Active(const std::string& member, const std::string& idKey) const {
    const auto it = m_members.find(member);
    return it != m_members.end() && it->second.session && it->second.session->idKey == idKey;
}

std::optional<std::string> WaitingQueue::RefusedWhy(const std::string& path) const {
    const auto it = m_refused.find(path);
    if (it == m_refused.end())
        return std::nullopt;
    return it->second.why;
}

void WaitingQueue::Settled(const std::string& path) {
    m_refused.erase(path);
}

void WaitingQueue::Send(std::string_view memberId, std::vector<FoundDraft> waiting) {
    const std::string member = MemberKey(memberId);
    const auto it = m_members.find(member);
    if (it == m_members.end() || !it->second.session)
        return;
    for (FoundDraft& found : waiting) {
        if (m_sending.count(found.path) != 0 || m_refused.count(found.path) != 0)
            continue;
        m_sending.insert(found.path);
        SendOne(member, std::move(found));
    }
}

void WaitingQueue::SendOne(const std::string& member, FoundDraft found) {
    const Member& who = m_members.at(member);
    const Draft& draft = found.draft;
    StoreJob job;
    job.session = *who.session;
    job.memoKey = draft.memoKey;
    job.mine = {draft.title, draft.body, draft.colorIndex};
    if (draft.base)
        job.base = MemoContent{draft.base->title, draft.base->body, draft.base->colorIndex};
    job.sent = draft.sent;

    StoreHooks hooks;
    const std::string path = found.path;
    // Whose change it is, and whether its file says sent (from an earlier try, or marked by this one).
    struct Sending {
        std::string member;
        Draft draft;
    };
    auto sending = std::make_shared<Sending>(Sending{member, found.draft});
    // Its file is written again sealed as the member's drafts are.
    std::shared_ptr<const DraftSeal> seal = who.offline ? who.offline->Seal() : nullptr;
    hooks.markSent = [path, sending, seal] {
        sending->draft.sent = true;
        std::string error;
        if (!WriteDraftFile(path, DraftFileBytes(sending->draft, seal.get()), &error))
            qWarning("the sent mark of a change kept for later was not written: %s", error.c_str());
    };
    // The queue may go before the link whose replies run these.
    QPointer<WaitingQueue> self(this);
    hooks.mayGoOn = [self, member, idKey = who.session->idKey] {
        return self && self->Active(member, idKey);
    };

    RunStore(m_link, who.offline, std::move(job), std::move(hooks),
             [this, self, path, sending, seal](StoreResult result) {
                 if (!self)
                     return;
                 m_sending.erase(path);
                 switch (result.end) {
                 case StoreResult::End::Stored:
                     RemoveDraftFile(path);
                     Q_EMIT Stored(QString::fromStdString(path));
                     return;
                 case StoreResult::End::KeptForLater:
                     Q_EMIT Unreachable();
                     return;
                 case StoreResult::End::Refused:
                     if (sending->draft.sent && !result.sent) {
                         // The service said no to the new memo: the next try writes it without looking for
                         // it in the list first.
                         sending->draft.sent = false;
                         std::string error;
                         if (!WriteDraftFile(path, DraftFileBytes(sending->draft, seal.get()), &error))
                             qWarning("the sent mark of a refused change stays: %s", error.c_str());
                     }
                     m_refused[path] = {sending->member, result.why};
                     qWarning("a change kept for later was refused by the service: %s (%s)", path.c_str(),
                              result.why.c_str());
                     Q_EMIT Refused(QString::fromStdString(path), QString::fromStdString(result.why));
                     return;
                 case StoreResult::End::BackToPad:
                 case StoreResult::End::Stopped:
                     // It waits for its member's next login.
                     return;
                 }
             });
}

} // namespace tuvo::sync
