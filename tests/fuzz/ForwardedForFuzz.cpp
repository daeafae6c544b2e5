// X-Forwarded-For behind a trusted proxy (RequestPeer), several field lines joined as the core
// joins them: the address a request stands for is the peer itself unless the peer is a named
// proxy; otherwise it is found by the walk of ForwardedForModel.h, written without Asio. The result
// is exactly that address, written as Asio writes it.
#include "ForwardedForModel.h"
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
using namespace tuvo::fuzz;

bool SameAddress(const std::string& a, const std::string& b) {
    boost::system::error_code ea;
    boost::system::error_code eb;
    const auto x = ip::make_address(a, ea);
    const auto y = ip::make_address(b, eb);
    return !ea && !eb && x == y;
}

// An entry as a proxy, or someone pretending, may write it.
std::string Entry(FuzzedDataProvider& input, const std::vector<std::string>& proxies) {
    if (!proxies.empty() && input.ConsumeIntegralInRange(0, 3) == 0)
        return proxies[input.ConsumeIntegralInRange<std::size_t>(0, proxies.size() - 1)];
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
    // Up to three field lines of up to four entries each, joined as the core joins them.
    std::string field;
    for (int line = input.ConsumeIntegralInRange(1, 3); line > 0; --line) {
        if (!field.empty())
            field += ", ";
        for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) {
            field += Entry(input, proxies);
            field += input.ConsumeBool() ? "," : ", ";
        }
        field += line > 1 || input.ConsumeBool() ? Entry(input, proxies) : input.ConsumeRemainingBytesAsString();
    }

    const std::string result = tuvo::server::RequestPeer(peer, field, proxies);
    const auto isProxy = [&](const std::string& address) {
        bool named = false;
        for (const std::string& proxy : proxies)
            named = named || SameAddress(proxy, address);
        return named;
    };
    if (!isProxy(peer) || field.empty()) {
        TUVO_FUZZ_CHECK(result == peer);
        return 0;
    }
    const std::string expected = ExpectedPeer(peer, field, isProxy);
    boost::system::error_code ec;
    TUVO_FUZZ_CHECK(ip::make_address(result, ec).to_string() == result && !ec);
    TUVO_FUZZ_CHECK(SameAddress(result, expected));
    const auto resultPercent = result.find('%');
    const auto expectedPercent = expected.find('%');
    TUVO_FUZZ_CHECK(AddressBytes(result.substr(0, resultPercent)) == AddressBytes(expected.substr(0, expectedPercent)));
    TUVO_FUZZ_CHECK((resultPercent == std::string::npos) == (expectedPercent == std::string::npos));
    if (resultPercent != std::string::npos)
        TUVO_FUZZ_CHECK(ZoneIndex(result.substr(resultPercent + 1)) == ZoneIndex(expected.substr(expectedPercent + 1)));
    return 0;
}
