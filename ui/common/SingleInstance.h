#pragma once

#include <string>

namespace tuvo::ui {

// The single-instance guard: an exclusive lock on a file named after the guard in
// $XDG_RUNTIME_DIR (else a per-user file in the temporary folder). The system drops the lock
// when the holder ends, however it ends. Needs no Qt, so a second start ends before any window.
class SingleInstance {
public:
    // folder empty: $XDG_RUNTIME_DIR, else $TMPDIR or /tmp with the user id in the file name.
    explicit SingleInstance(const std::string& name, const std::string& folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another copy holds the guard, or the lock file could not be made.
    [[nodiscard]] bool acquired() const { return m_fd >= 0; }
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace tuvo::ui
