#pragma once

#include <string>

namespace tuvo::sync {

// One program per member's drafts: a lock on a file in the member's draft folder, held while the
// member is logged in. Two programs on one state folder (a home on NFS, a start without
// XDG_RUNTIME_DIR, where the single-instance guard does not meet) would otherwise both reopen the
// same drafts and both send the same changes kept for later. flock(2) locks belong to the open
// file, so a second lock taken in this very process fails as well.
class DraftFolderLock {
public:
    DraftFolderLock() = default;
    DraftFolderLock(const DraftFolderLock&) = delete;
    DraftFolderLock& operator=(const DraftFolderLock&) = delete;
    ~DraftFolderLock();

    enum class Outcome { Held, HeldElsewhere, Failed };
    // Takes the lock of the folder (made if missing, mode 0700), letting go of any held before.
    Outcome Take(const std::string& draftFolder);
    void Release();
    [[nodiscard]] bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace tuvo::sync
