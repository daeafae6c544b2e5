#pragma once

// The memo store on a database of its own, on the test's engine, with a clock the test moves and
// the lines it logs kept.
#include "MemoStore.h"
#include "ServerTestSupport.h"
#include "Storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::test {

inline constexpr std::string_view kHomePeer = "127.0.0.1";

class StoreFixture : public ::testing::Test, public EngineParam {
protected:
    void SetUp() override {
        TUVO_SKIP_WITHOUT_CLUSTER(engine());
        m_database = std::make_unique<TestDatabase>(engine(), m_dir.path());
        Open();
    }

    // (Re)opens the store on the same database, as a restarted service would.
    void Open(server::StoreLimits limits = {}, std::size_t connections = 0) {
        m_store.reset();
        m_storage.reset();
        m_storage = server::OpenStorage(Where(), connections);
        m_store = std::make_unique<server::MemoStore>(
            *m_storage, server::MinimumCost(), limits,
            [this](std::string_view line) {
                std::lock_guard lock(m_logMutex);
                m_log.emplace_back(line);
            },
            [this] { return std::chrono::system_clock::time_point(std::chrono::microseconds(m_now.load())); });
    }

    // What --db would name: the file path or the URI.
    [[nodiscard]] std::string Where() const { return m_database->where(); }
    void Advance(std::chrono::microseconds by) { m_now += by.count(); }

    // Signs up and logs in; the member's row id.
    long long Join(std::string_view id, std::string_view password = "password1") {
        EXPECT_EQ(m_store->SignUp(id, password), server::SignUpResult::Created) << id;
        const auto keys = m_store->Login(id, password, kHomePeer);
        EXPECT_TRUE(keys) << id;
        if (!keys)
            return 0;
        return m_store->Authenticate(keys->id, keys->pw, keys->idKey).value_or(0);
    }

    [[nodiscard]] bool LogsIn(std::string_view id, std::string_view password, std::string_view peer = kHomePeer) {
        return m_store->Login(id, password, peer).has_value();
    }

    [[nodiscard]] std::vector<std::string> LogLines() const {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    TempDir m_dir;
    std::unique_ptr<TestDatabase> m_database;
    // 2026-05-28, in microseconds.
    std::atomic<long long> m_now{1'780'000'000'000'000};
    std::unique_ptr<server::Storage> m_storage;
    std::unique_ptr<server::MemoStore> m_store;
    mutable std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

// StoreFixture on each engine, and on each engine with each case of a table.
class StoreTest : public StoreFixture, public ::testing::WithParamInterface<Engine> {
public:
    [[nodiscard]] Engine engine() const override { return GetParam(); }
};

template <class C>
class StoreCaseTest : public StoreFixture, public ::testing::WithParamInterface<std::tuple<Engine, C>> {
public:
    [[nodiscard]] Engine engine() const override { return std::get<0>(this->GetParam()); }
    [[nodiscard]] const C& Case() const { return std::get<1>(this->GetParam()); }
};

// A copy from one engine's database into another's.
struct CopyCase {
    const char* name;
    friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
    Engine from;
    Engine to;
};

// For what only a SQLite file has: its permissions, its first schema.
class SqliteStoreTest : public StoreFixture {
public:
    [[nodiscard]] Engine engine() const override { return Engine::Sqlite; }
    [[nodiscard]] std::string DbPath() const { return Where(); }
};

} // namespace tuvo::test
