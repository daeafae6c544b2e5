/*
 * Takes and drops an exclusive flock on the lock file in a draft folder; the open descriptor is
 * the lock, so closing it, in Release or the destructor, lets go.
 */
#include "DraftFolderLock.h"

#include "DraftFiles.h"

#include <QtDebug>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tuvo::sync {

DraftFolderLock::~DraftFolderLock() {
    Release();
}

DraftFolderLock::Outcome DraftFolderLock::Take(const std::string& draftFolder) {
    Release();
    if (draftFolder.empty() || !tuvo::MakeFolders(draftFolder))
        return Outcome::Failed;
    const std::string path = draftFolder + "/" + tuvo::kDraftLockName;
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise keep
    // the lock alive after Release.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning("the draft folder's lock cannot be opened: %s", std::strerror(errno));
        return Outcome::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Outcome::HeldElsewhere;
        qWarning("the draft folder cannot be locked: %s", std::strerror(error));
        return Outcome::Failed;
    }
    m_fd = fd;
    return Outcome::Held;
}

void DraftFolderLock::Release() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace tuvo::sync
