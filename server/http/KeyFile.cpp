#include "KeyFile.h"

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tuvo::server {
namespace {

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// The access ACL as the kernel stores it ("system.posix_acl_access": a version, then entries of
// tag, permissions and id, little-endian); empty when the file has none beyond its mode.
std::vector<AclEntry> AccessAcl(const std::string& path) {
    std::vector<unsigned char> bytes(4096);
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP)
            return {};
        throw std::runtime_error(std::string("cannot read its access list: ") + std::strerror(errno));
    }
    const auto le16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    };
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(le16(at)) | static_cast<std::uint32_t>(le16(at + 2)) << 16;
    };
    const auto size = static_cast<std::size_t>(n);
    constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header);
    constexpr std::size_t kEntry = sizeof(posix_acl_xattr_entry);
    if (size < kHeader || (size - kHeader) % kEntry != 0 || le32(0) != POSIX_ACL_XATTR_VERSION)
        throw std::runtime_error("its access list is of a form this build does not know");
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeader; at < size; at += kEntry)
        entries.push_back({le16(at), le16(at + 2), le32(at + 4)});
    return entries;
}

} // namespace

std::string OthersWithAccess(const std::string& path, uid_t self) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(std::string("cannot look at it: ") + std::strerror(errno));
    // Its owner may always give itself access.
    if (st.st_uid != self && st.st_uid != 0)
        return "its owner (user " + std::to_string(st.st_uid) + ")";
    const std::vector<AclEntry> acl = AccessAcl(path);
    if (acl.empty()) {
        if ((st.st_mode & S_IRWXG) != 0)
            return "group";
        if ((st.st_mode & S_IRWXO) != 0)
            return "others";
        return {};
    }
    // Named users and groups and the owning group get what the mask lets through; others get their
    // entry whole (POSIX.1e, acl(5)).
    std::uint16_t mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    for (const AclEntry& e : acl)
        if (e.tag == ACL_MASK)
            mask = e.perm;
    for (const AclEntry& e : acl) {
        const auto granted = static_cast<std::uint16_t>(e.perm & mask);
        if (e.tag == ACL_USER && granted != 0 && e.id != self && e.id != 0)
            return "user " + std::to_string(e.id);
        if (e.tag == ACL_GROUP_OBJ && granted != 0)
            return "group";
        if (e.tag == ACL_GROUP && granted != 0)
            return "group " + std::to_string(e.id);
        if (e.tag == ACL_OTHER && e.perm != 0)
            return "others";
    }
    return {};
}

} // namespace tuvo::server
