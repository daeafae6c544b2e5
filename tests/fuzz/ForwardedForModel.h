#pragma once
// A model of the address a request stands for behind trusted proxies, written without the core's
// code or Asio (inet_pton and if_nametoindex), for the harnesses that check the core against it:
// the peer itself unless it is a named proxy; otherwise a walk of X-Forwarded-For from the right
// passes over entries that name a proxy, takes the first other well-formed entry with the zone it
// names, and stops at the proxy to its right at an entry that is not an address and nothing more.

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tuvo::fuzz {

// The 4 or 16 bytes of an address literal without a zone, by inet_pton; empty when it is none.
inline std::string AddressBytes(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::string(reinterpret_cast<const char*>(bytes.data()), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::string(reinterpret_cast<const char*>(bytes.data()), 16);
    return {};
}

// The interface a zone names: a decimal number, or else an interface's name; 0 for none.
inline unsigned long ZoneIndex(const std::string& zone) {
    if (!zone.empty() && zone.size() <= 10 && zone.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long index = std::stoul(zone);
        return index <= 0xFFFFFFFFUL && zone == std::to_string(index) ? index : 0;
    }
    return zone.empty() ? 0 : if_nametoindex(zone.c_str());
}

// The entries of a list, blanks trimmed, right to left; empty ones skipped.
inline std::vector<std::string> EntriesFromTheRight(const std::string& field) {
    std::vector<std::string> entries;
    std::size_t end = field.size();
    for (;;) {
        const auto comma = end == 0 ? std::string::npos : field.rfind(',', end - 1);
        const std::size_t begin = comma == std::string::npos ? 0 : comma + 1;
        std::string entry = field.substr(begin, end - begin);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.erase(entry.begin());
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.pop_back();
        if (!entry.empty())
            entries.push_back(entry);
        if (comma == std::string::npos)
            return entries;
        end = comma;
    }
}

// An address and nothing more: a literal, IPv6 with a zone that is a number, or an interface's
// name on a link-local address (unicast fe80::/10 or multicast ff02::/16), the only ones whose
// zone Asio looks up by name.
inline bool WellFormed(const std::string& entry) {
    if (entry.find('\0') != std::string::npos)
        return false;
    const auto percent = entry.find('%');
    const std::string bytes = AddressBytes(entry.substr(0, percent));
    if (percent == std::string::npos)
        return !bytes.empty();
    if (bytes.size() != 16)
        return false;
    const std::string zone = entry.substr(percent + 1);
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const bool linkLocal = (b0 == 0xFE && (b1 & 0xC0) == 0x80) || (b0 == 0xFF && (b1 & 0x0F) == 0x02);
    const bool number = !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos;
    return (number || linkLocal) && ZoneIndex(zone) != 0;
}

// The same address, zone included: equal bytes, and zones naming the same interface (or none).
inline bool SameWrittenAddress(const std::string& a, const std::string& b) {
    const auto pa = a.find('%');
    const auto pb = b.find('%');
    const std::string bytes = AddressBytes(a.substr(0, pa));
    if (bytes.empty() || bytes != AddressBytes(b.substr(0, pb)) ||
        (pa == std::string::npos) != (pb == std::string::npos))
        return false;
    return pa == std::string::npos || ZoneIndex(a.substr(pa + 1)) == ZoneIndex(b.substr(pb + 1));
}

// The entry (as written) or the peer a request from peer with this X-Forwarded-For (every line
// joined by ", ") stands for; isProxy says whether an address is one of the named proxies.
inline std::string ExpectedPeer(const std::string& peer, const std::string& field,
                                const std::function<bool(const std::string&)>& isProxy) {
    if (field.empty() || !isProxy(peer))
        return peer;
    std::string expected = peer;
    for (const std::string& entry : EntriesFromTheRight(field)) {
        if (!WellFormed(entry))
            break;
        expected = entry;
        if (!isProxy(entry))
            break;
    }
    return expected;
}

} // namespace tuvo::fuzz
