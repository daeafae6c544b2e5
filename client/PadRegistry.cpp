/*
 * Lists the open pads in the order they were added and answers lookups from that list; it holds
 * weak pointers only, so a pad destroyed without Remove reads as null and the lookups pass over
 * it.
 */
#include "PadRegistry.h"

#include <algorithm>

namespace tuvo::sync {

void PadRegistry::Add(const std::string& memoKey, QObject* pad, std::function<std::string()> draftPath) {
    // A pad added again replaces its own entry, so it is listed once, under the newer key.
    Remove(pad);
    m_entries.push_back({memoKey, pad, std::move(draftPath)});
}

void PadRegistry::Remove(const QObject* pad) {
    // Entries of destroyed pads are swept out here too.
    std::erase_if(m_entries, [pad](const Entry& entry) { return entry.pad.isNull() || entry.pad == pad; });
}

QObject* PadRegistry::Find(const std::string& memoKey) const {
    for (const Entry& entry : m_entries) {
        if (entry.pad && entry.memoKey == memoKey)
            return entry.pad;
    }
    return nullptr;
}

bool PadRegistry::Any() const {
    return std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& entry) { return !entry.pad.isNull(); });
}

std::vector<QObject*> PadRegistry::All() const {
    std::vector<QObject*> pads;
    for (const Entry& entry : m_entries) {
        if (entry.pad)
            pads.push_back(entry.pad);
    }
    return pads;
}

std::vector<std::string> PadRegistry::DraftPaths() const {
    std::vector<std::string> paths;
    for (const Entry& entry : m_entries) {
        if (entry.pad && entry.draftPath)
            paths.push_back(entry.draftPath());
    }
    return paths;
}

} // namespace tuvo::sync
