// A member's export read a page at a time: whatever the page size, every row of each part once,
// whole, in the order the history page shows them, and nothing of another member's.
#include "StoreFixture.h"

#include "Storage.h"

#include <string>
#include <tuple>
#include <vector>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using server::ExportPart;
using server::StoredMemo;

using Row = std::tuple<long long, long long, std::string, std::string, int, std::string, long long>;

Row Fields(const server::MemberExport::Memo& m) {
    return {m.key, m.version, m.memo.title, m.memo.body, m.memo.colour, m.date, m.when};
}
Row Fields(const server::ExportRow& r) {
    return {r.key, r.version, r.memo.title, r.memo.body, r.memo.colour, r.date, r.when};
}

struct PageCase {
    const char* name;
    friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
    std::size_t limit;
    std::size_t textBytes;
};

const PageCase kPages[] = {
    {"OneRowAPage", 1, 1 << 20},
    {"ThreeRowsAPage", 3, 1 << 20},
    {"OneByteOfTextAPage", 100, 1},
    {"EverythingInOnePage", 1000, 1 << 20},
};

class ExportPageTest : public StoreCaseTest<PageCase> {
protected:
    // A part read to its end, page after page, each handing no more than the case allows.
    std::vector<Row> ReadAll(long long member, ExportPart part) {
        std::vector<Row> rows;
        server::ExportCursor after;
        for (;;) {
            std::size_t bytes = 0;
            const std::size_t got =
                m_storage->ExportPage(member, part, after, Case().limit, Case().textBytes, [&](server::ExportRow&& r) {
                    EXPECT_LT(bytes, Case().textBytes) << "a row past the page's text bytes";
                    bytes += r.memo.title.size() + r.memo.body.size();
                    after = r.at;
                    rows.push_back(Fields(r));
                    return true;
                });
            EXPECT_LE(got, Case().limit);
            if (got == 0)
                return rows;
        }
    }

    static std::vector<Row> Rows(const std::vector<server::MemberExport::Memo>& memos) {
        std::vector<Row> rows;
        for (const auto& m : memos)
            rows.push_back(Fields(m));
        return rows;
    }
};

TEST_P(ExportPageTest, EveryRowOnceWholeInTheHistoryPagesOrder) {
    const long long kim = Join("kim");
    const long long lee = Join("lee");
    const auto store = [&](long long member, const std::string& title, const std::string& body, int colour) {
        const auto key = m_store->Write(member, {title, body, colour});
        EXPECT_TRUE(key) << title;
        return key.value_or(0);
    };
    // Several stored in the same microsecond: the key breaks the tie, on both sides of a page.
    const long long a = store(kim, "a", "\xB6\xCB\r\nfirst", 2);
    const long long b = store(kim, "b", "", 3);
    const long long c = store(kim, "c", std::string("nul\0inside", 10), 4);
    Advance(1s);
    (void)store(kim, "d", "four", 5);
    const long long e = store(kim, "e", "to the trash", 6);
    const long long f = store(kim, "f", "to the trash too", 1);
    const long long lees = store(lee, "lee's", "not kim's", 1);
    // Versions of a and b, interleaved in time: a's newest is the latest, so all of a's come
    // first, newest first, then b's.
    Advance(1s);
    ASSERT_TRUE(m_store->Modify(kim, a, {"a", "a two", 2}));
    Advance(1s);
    ASSERT_TRUE(m_store->Modify(kim, b, {"b", "b two", 3}));
    Advance(1s);
    ASSERT_TRUE(m_store->Modify(kim, a, {"a", "a three", 2}));
    ASSERT_TRUE(m_store->Modify(kim, c, {"c", "c two", 4})); // same moment as a's: the key decides
    Advance(1s);
    ASSERT_TRUE(m_store->Delete(kim, e));
    ASSERT_TRUE(m_store->Delete(kim, f)); // same moment: the higher key first
    ASSERT_TRUE(m_store->Delete(lee, lees));

    // What the whole export reads, row by row, in the history page's order.
    const server::MemberExport whole = m_store->Export(kim);
    ASSERT_EQ(whole.memos.size(), 4U);
    ASSERT_EQ(whole.trash.size(), 2U);
    ASSERT_EQ(whole.versions.size(), 4U);
    EXPECT_EQ(ReadAll(kim, ExportPart::Memos), Rows(whole.memos));
    EXPECT_EQ(ReadAll(kim, ExportPart::Trash), Rows(whole.trash));
    EXPECT_EQ(ReadAll(kim, ExportPart::Versions), Rows(whole.versions));

    // The order spelled out once, so that both readings cannot be wrong together.
    std::vector<long long> versionKeys;
    for (const auto& row : ReadAll(kim, ExportPart::Versions))
        versionKeys.push_back(std::get<0>(row));
    EXPECT_EQ(versionKeys, (std::vector<long long>{c, a, a, b}));
    std::vector<long long> trashKeys;
    for (const auto& row : ReadAll(kim, ExportPart::Trash))
        trashKeys.push_back(std::get<0>(row));
    EXPECT_EQ(trashKeys, (std::vector<long long>{f, e}));

    // A version of a memo in the trash is no live memo's: it is left out, as the page leaves it.
    ASSERT_TRUE(m_store->Delete(kim, b));
    std::vector<long long> afterDelete;
    for (const auto& row : ReadAll(kim, ExportPart::Versions))
        afterDelete.push_back(std::get<0>(row));
    EXPECT_EQ(afterDelete, (std::vector<long long>{c, a, a}));
}

TUVO_ON_ENGINES_WITH(ExportPageTest, kPages);

} // namespace
} // namespace tuvo::test
