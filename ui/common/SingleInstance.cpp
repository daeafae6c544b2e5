#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace tuvo::ui {
namespace {

std::string LockPath(const std::string& name, const std::string& folder) {
    if (!folder.empty())
        return folder + "/" + name;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/" + name;
    // The temporary folder is shared by all users: one file per user.
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(getuid());
}

} // namespace

SingleInstance::SingleInstance(const std::string& name, const std::string& folder) : m_path(LockPath(name, folder)) {
    const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
}

SingleInstance::~SingleInstance() {
    // Closing drops the lock; the file stays for the next start.
    if (m_fd >= 0)
        close(m_fd);
}

} // namespace tuvo::ui
