#pragma once

#include "DraftFiles.h"
#include "MemoProtocol.h"
#include "OfflineState.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::sync {

class ServiceLink;

// The member as the service knows a member ID: ASCII letters compared without case.
[[nodiscard]] std::string MemberKey(std::string_view memberId);

// The changes kept for later (drafts marked waiting), stored by the program once the service
// answers, each member's apart: every request of a change is built from the session of the member
// whose change it is, and a member who logs out pauses their changes until they log in again.
// There is nobody to ask: a memo changed elsewhere keeps both versions. A change the service
// refuses stays on this machine and is reported (Refused), never tried again unasked in silence.
class WaitingQueue : public QObject {
    Q_OBJECT

public:
    explicit WaitingQueue(ServiceLink& link, QObject* parent = nullptr);

    // The member has a session of the service's now: their changes may go out, and those refused
    // before are tried again.
    void Resume(const Session& session, QPointer<OfflineState> offline);
    // Nothing of the member's goes out any more (log out, or in from this machine's copy).
    void Pause(std::string_view memberId);

    // Stores those of the member's changes that are neither on their way nor refused. Nothing
    // while the member is paused.
    void Send(std::string_view memberId, std::vector<FoundDraft> waiting);

    [[nodiscard]] bool IsSending(const std::string& path) const { return m_sending.count(path) != 0; }
    // Why the service refused the change in the file; nullopt when it did not.
    [[nodiscard]] std::optional<std::string> RefusedWhy(const std::string& path) const;
    // The member dealt with a refused change (opened or discarded it).
    void Settled(const std::string& path);

Q_SIGNALS:
    // The change in the file is on the service; the file is gone.
    void Stored(const QString& path);
    // A change could not reach the service (it stays waiting).
    void Unreachable();
    // The service refused the change in the file (it stays, marked).
    void Refused(const QString& path, const QString& why);

private:
    struct Member {
        std::optional<Session> session;
        QPointer<OfflineState> offline;
    };
    void SendOne(const std::string& member, FoundDraft found);
    [[nodiscard]] bool Active(const std::string& member, const std::string& idKey) const;

    ServiceLink& m_link;
    std::map<std::string, Member> m_members;
    std::set<std::string> m_sending;
    // By draft path: whose change it is (MemberKey) and why the service refused it.
    struct Refusal {
        std::string member;
        std::string why;
    };
    std::map<std::string, Refusal> m_refused;
};

} // namespace tuvo::sync
