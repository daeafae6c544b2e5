// --require-sync-standby's judgement right before a COMMIT, from what PostgreSQL says of the
// transaction, its settings and the standbys streaming: a COMMIT is let through only when it will
// not wait for a standby that is not there (it would wait to the statement timeout and then
// commit all the same, answered as a failure).
#include "PgDatabase.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tuvo::test {
namespace {

struct SyncCase {
    const char* name;
    friend void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }
    server::SyncStandbyState state;
    const char* missing; // in the reason; empty: let through
};

server::SyncStandbyState Wrote(std::string names, long long sync, long long quorum, long long hidden = 0) {
    return {true, "on", std::move(names), sync, quorum, hidden};
}

const SyncCase kSyncCases[] = {
    {"wrote_nothing", {false, "local", "", 0, 0, 0}, ""},
    {"commit_waits_for_no_standby", {true, "local", "ANY 1 (a, b)", 0, 1, 0}, "synchronous_commit is local"},
    {"no_names_after_a_promotion", Wrote("", 0, 0), "is empty"},
    {"blank_names", Wrote("  ", 0, 0), "is empty"},
    // pg_auto_failover's setting with two standbys, one of them down.
    {"any_1_of_two_one_streaming", Wrote("ANY 1 (pgautofailover_standby_2, pgautofailover_standby_3)", 0, 1), ""},
    {"any_2_with_one_quorum_standby", Wrote("ANY 2 (a, b, c)", 0, 1), "1 of the 2"},
    {"any_2_with_two", Wrote("any 2 (a, b, c)", 0, 2), ""},
    {"any_without_a_blank_is_a_name", Wrote("any,b", 1, 0), ""},
    {"first_2_with_one_sync", Wrote("FIRST 2 (a, b, c)", 1, 0), "1 of the 2"},
    {"first_2_with_two_sync", Wrote("FIRST 2 (a, b, c)", 2, 0), ""},
    {"bare_count_is_priority", Wrote("2(a, b)", 1, 1), "1 of the 2"},
    {"bare_list_is_first_1", Wrote("a, b", 1, 0), ""},
    {"star", Wrote("*", 0, 0), "0 of the 1"},
    // A quorum standby does not stand in for a priority one, nor the other way round.
    {"quorum_setting_priority_standby", Wrote("ANY 1 (a)", 1, 0), "0 of the 1"},
    {"standbys_hidden_from_the_role", Wrote("ANY 1 (a, b)", 0, 0, 2), "pg_read_all_stats"},
};

class SyncStandbyRuleTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncStandbyRuleTest, LetsACommitThroughOnlyWhenItsStandbysAreThere) {
    const SyncCase& c = GetParam();
    const std::string missing = server::SyncStandbyMissing(c.state);
    if (std::string_view(c.missing).empty())
        EXPECT_EQ(missing, "");
    else
        EXPECT_NE(missing.find(c.missing), std::string::npos) << missing;
}

INSTANTIATE_TEST_SUITE_P(Table, SyncStandbyRuleTest, ::testing::ValuesIn(kSyncCases),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tuvo::test
