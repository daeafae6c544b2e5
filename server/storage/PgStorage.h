#pragma once

#include "PgDatabase.h"
#include "Storage.h"

#include <cstddef>
#include <string>
#include <utility>

namespace tuvo::server {

// The shared engine: any number of tuvo-service instances on one PostgreSQL database, each with a
// pool of its own. Stores lock the member's row (SELECT ... FOR UPDATE) for their transaction, so
// quotas hold across instances; failure records are locked one subject at a time, always in the
// order given; cleanups skip rows others hold. A change or delete keeps its version or trash row
// and trims the member's history to its cap in the store's own transaction; the purge takes one
// member at a time in short transactions, skipping members another instance holds. A transaction
// that lost a deadlock or met a connection that had gone stale before its first statement is run
// again.
class PgStorage final : public Storage {
public:
    // The schema versions this build knows; the last is the one it writes.
    static constexpr long long kSchemaVersion = 4;

    // uri: any libpq connection URI (credentials may come from PG* variables or ~/.pgpass).
    // connections: the pool's size, 0 for kDefaultPostgresConnections. requireSyncStandby: a commit
    // that wrote something is refused (StorageUnavailable) while no synchronous standby streams.
    PgStorage(std::string uri, std::size_t connections, bool requireSyncStandby = false);

    [[nodiscard]] std::string Describe() const override;
    [[nodiscard]] bool Reachable() override;

    [[nodiscard]] std::optional<MemberRow> FindMember(std::string_view login) override;
    [[nodiscard]] std::vector<MemberSummary> MemberSummaries() override;
    [[nodiscard]] DatabaseStats Stats() const override { return m_pool.counters().Read(); }
    [[nodiscard]] bool RemoveMember(long long member, bool deleteMemos) override;
    [[nodiscard]] long long TotalBytes() override;
    [[nodiscard]] bool AddMember(std::string_view login, std::string_view pwHash, long long now) override;
    void PutMember(std::string_view login, std::string_view pwHash, long long now) override;
    [[nodiscard]] bool ReplaceHash(long long member, std::string_view expected, std::string_view next, bool endSessions,
                                   std::string_view clearSubject) override;

    [[nodiscard]] std::vector<std::optional<FailureRecord>> Failures(const std::vector<std::string>& subjects) override;
    std::vector<FailureRecord> AddFailures(const std::vector<std::string>& subjects, const NextFailure& next,
                                           long long forgetBefore, std::size_t keep) override;

    void OpenSession(const NewSession& session, long long keepPerMember, long long expireBefore,
                     std::string_view clearSubject) override;
    [[nodiscard]] std::optional<SessionRow> FindSession(std::string_view pwDigest,
                                                        std::string_view idKeyDigest) override;
    void TouchSession(std::string_view pwDigest, long long now) override;

    std::size_t ListPage(long long member, const ListCursor& after, std::size_t limit, std::size_t titleBytes,
                         const std::function<bool(ListRow&& row)>& row) override;
    [[nodiscard]] std::optional<StoredMemo> ReadMemo(long long member, long long key) override;
    [[nodiscard]] std::optional<long long> AddMemo(long long member, const StoredMemo& memo, const MemoStamp& stamp,
                                                   const QuotaCheck& allow) override;
    [[nodiscard]] bool ChangeMemo(long long member, long long key, const StoredMemo& memo, const MemoStamp& stamp,
                                  const QuotaCheck& allow, const HistoryPolicy& history) override;
    [[nodiscard]] bool DeleteMemo(long long member, long long key, const HistoryPolicy& history) override;

    [[nodiscard]] std::vector<TrashRow> Trash(long long member, std::size_t limit, std::size_t bodyBytes) override;
    [[nodiscard]] std::vector<VersionedMemo> VersionedMemos(long long member, std::size_t limit) override;
    [[nodiscard]] std::vector<VersionRow> Versions(long long member, long long key) override;
    std::size_t ExportPage(long long member, ExportPart part, const ExportCursor& after, std::size_t limit,
                           std::size_t textBytes, const std::function<bool(ExportRow&& row)>& row) override;
    [[nodiscard]] RestoreResult RestoreTrash(long long member, long long key, const RestoreCheck& allow) override;
    [[nodiscard]] RestoreResult RestoreVersion(long long member, long long key, long long versionId,
                                               const MemoStamp& stamp, const RestoreCheck& allow,
                                               const HistoryPolicy& history) override;
    std::size_t PurgeHistory(long long before, std::size_t batch) override;

    void OpenWebSession(std::string_view digest, long long member, long long now, long long expireBefore,
                        std::string_view clearSubject) override;
    [[nodiscard]] std::optional<WebSessionRow> FindWebSession(std::string_view digest) override;
    void TouchWebSession(std::string_view digest, long long now) override;
    void EndWebSession(std::string_view digest) override;

    [[nodiscard]] std::vector<MemberData> Members(long long afterId, std::size_t limit) override;
    [[nodiscard]] std::vector<MemoData> Memos(long long afterKey, std::size_t limit) override;
    [[nodiscard]] std::vector<VersionData> AllVersions(long long afterId, std::size_t limit) override;
    [[nodiscard]] std::vector<TrashData> AllTrash(long long afterKey, std::size_t limit) override;
    [[nodiscard]] std::vector<SessionData> Sessions(std::string_view afterDigest, std::size_t limit) override;
    [[nodiscard]] long long LastKey() override;
    void ImportMembers(const std::vector<MemberData>& members) override;
    void ImportMemos(const std::vector<MemoData>& memos) override;
    void ImportSessions(const std::vector<SessionData>& sessions) override;
    void ImportVersions(const std::vector<VersionData>& versions) override;
    void ImportTrash(const std::vector<TrashData>& trash) override;
    void ReserveKeysThrough(long long lastKey) override;

private:
    void Migrate();
    // Runs work on a pooled connection, again (a few times at most) when it may safely be.
    template <class Work> auto Transact(Work&& work) -> decltype(work(std::declval<PgConnection&>()));

    PgPool m_pool;
};

} // namespace tuvo::server
