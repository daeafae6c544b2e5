#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

namespace tuvo::sync {

// Which pads are open, by memo key: the program asks here, never the window system. A pad is
// listed from its opening until it closes for good (or is destroyed).
class PadRegistry {
public:
    // draftPath tells where the pad keeps its draft (empty while it keeps none).
    void Add(const std::string& memoKey, QObject* pad, std::function<std::string()> draftPath = {});
    void Remove(const QObject* pad);

    // The open pad of the memo, or nullptr.
    [[nodiscard]] QObject* Find(const std::string& memoKey) const;
    [[nodiscard]] bool Any() const;
    [[nodiscard]] std::vector<QObject*> All() const;
    // The draft files open pads keep: none of them is a change kept for later.
    [[nodiscard]] std::vector<std::string> DraftPaths() const;

private:
    struct Entry {
        std::string memoKey;
        QPointer<QObject> pad;
        std::function<std::string()> draftPath;
    };
    std::vector<Entry> m_entries;
};

} // namespace tuvo::sync
