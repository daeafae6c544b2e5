#pragma once

#include <string>
#include <sys/types.h>

namespace tuvo::server {

// Who besides `self` and root may read or change the file at path, by its owner, its mode and its
// POSIX access ACL, as the kernel weighs them: a named user's or a group's entry counts only with
// what the ACL's mask lets through. Empty when nobody else may; otherwise says who ("group",
// "user 1000", "others"). systemd hands a LoadCredential file over as root's, mode 0400, with an
// ACL entry for the service's user, which `stat` shows as 0440: that file is the service's alone.
// Throws std::runtime_error when the file cannot be looked at.
[[nodiscard]] std::string OthersWithAccess(const std::string& path, uid_t self);

} // namespace tuvo::server
