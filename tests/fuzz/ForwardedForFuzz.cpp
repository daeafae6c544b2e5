// X-Forwarded-For behind a trusted proxy (RequestPeer): the address a request stands for is the
// peer itself or a well-formed address, written as Asio writes it; it is the peer unless the peer
// is a named proxy; otherwise it is the address of the field's last entry, with the zone that
// entry names, and a last entry that is a plain address is always taken.
#include "FuzzCheck.h"
#include "HttpCore.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ip = boost::asio::ip;

// The 4 or 16 bytes of an address literal without a zone, by inet_pton; empty when it is none.
std::string AddressBytes(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::string(reinterpret_cast<const char*>(bytes.data()), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::string(reinterpret_cast<const char*>(bytes.data()), 16);
    return {};
}

// The interface a zone names: a decimal number, or else an interface's name; 0 for none.
unsigned long ZoneIndex(const std::string& zone) {
    if (!zone.empty() && zone.size() <= 10 && zone.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long index = std::stoul(zone);
        return index <= 0xFFFFFFFFUL && zone == std::to_string(index) ? index : 0;
    }
    return zone.empty() ? 0 : if_nametoindex(zone.c_str());
}

std::string_view LastEntry(std::string_view field) {
    const auto comma = field.rfind(',');
    std::string_view last = comma == std::string_view::npos ? field : field.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t'))
        last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t'))
        last.remove_suffix(1);
    return last;
}

bool SameAddress(const std::string& a, const std::string& b) {
    boost::system::error_code ea;
    boost::system::error_code eb;
    const auto x = ip::make_address(a, ea);
    const auto y = ip::make_address(b, eb);
    return !ea && !eb && x == y;
}

// An entry as a proxy, or someone pretending, may write it.
std::string Entry(FuzzedDataProvider& input) {
    static const std::string kAddresses[] = {"203.0.113.9", "2001:db8::1",     "::ffff:198.51.100.7", "fe80::1",
                                             "::1",         "0:0:0:0:0:0:0:1", "2001:DB8::A",         "198.51.100.07"};
    static const std::string kZones[] = {
        "", "%", "%lo", "%1", "%7", "%7evil", "%4294967295", "%4294967296", "%01", "%nosuchif0", "%lo ", "%%1"};
    static const std::string kTails[] = {"", ":4711", " ", "\t", "]", "x", "\r\nX: y"};
    std::string entry =
        input.ConsumeBool() ? kAddresses[input.ConsumeIntegralInRange(0, 7)] : input.ConsumeRandomLengthString(48);
    if (input.ConsumeBool())
        entry += input.ConsumeBool() ? kZones[input.ConsumeIntegralInRange(0, 11)]
                                     : "%" + input.ConsumeRandomLengthString(12);
    if (input.ConsumeBool())
        entry += kTails[input.ConsumeIntegralInRange(0, 6)];
    return std::string(input.ConsumeIntegralInRange<std::size_t>(0, 2), ' ') + entry;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string peer = input.PickValueInArray({"127.0.0.1", "::1", "192.0.2.1", "::ffff:127.0.0.1"});
    std::vector<std::string> proxies;
    for (int i = input.ConsumeIntegralInRange(0, 2); i > 0; --i)
        proxies.push_back(input.ConsumeBool() ? input.PickValueInArray({"127.0.0.1", "0:0:0:0:0:0:0:1", "192.0.2.1"})
                                              : input.ConsumeRandomLengthString(24));
    std::string field;
    for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        field += Entry(input);
        field += input.ConsumeBool() ? "," : ", ";
    }
    field += input.ConsumeBool() ? Entry(input) : input.ConsumeRemainingBytesAsString();

    const std::string result = tuvo::server::RequestPeer(peer, field, proxies);
    bool trusted = false;
    for (const std::string& proxy : proxies)
        trusted = trusted || SameAddress(proxy, peer);
    if (!trusted || field.empty()) {
        TUVO_FUZZ_CHECK(result == peer);
        return 0;
    }
    const std::string last(LastEntry(field));
    const auto percent = last.find('%');
    const std::string address = last.substr(0, percent);
    const std::string zone = percent == std::string::npos ? "" : last.substr(percent + 1);
    // A plain address as the last entry is always taken.
    if (percent == std::string::npos && !AddressBytes(address).empty())
        TUVO_FUZZ_CHECK(SameAddress(result, address));
    if (result == peer)
        return 0;
    // Well-formed: Asio reads it back as itself.
    boost::system::error_code ec;
    TUVO_FUZZ_CHECK(ip::make_address(result, ec).to_string() == result && !ec);
    // The last entry's address and interface, nothing else.
    const auto resultPercent = result.find('%');
    TUVO_FUZZ_CHECK(!AddressBytes(address).empty());
    TUVO_FUZZ_CHECK(AddressBytes(result.substr(0, resultPercent)) == AddressBytes(address));
    if (percent == std::string::npos) {
        TUVO_FUZZ_CHECK(resultPercent == std::string::npos);
    } else {
        TUVO_FUZZ_CHECK(resultPercent != std::string::npos);
        const unsigned long index = ZoneIndex(zone);
        TUVO_FUZZ_CHECK(index != 0 && ZoneIndex(result.substr(resultPercent + 1)) == index);
    }
    return 0;
}
