#pragma once

#include <string>
#include <string_view>

namespace tuvo {

enum class HttpMethod { Get, Post };

// The header values every request carries.
inline constexpr std::string_view kAccept = "text/html, */*";
inline constexpr std::string_view kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
// The pads' requests name their body's type; the main window's name none.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// One request as the client means it: the body line goes out with a final CR LF.
struct WireRequest {
    HttpMethod method = HttpMethod::Get;
    std::string target;
    std::string bodyLine;
    // Sent as Content-Type when not empty.
    std::string contentType;
};

// The exact bytes of a request as they go on the wire (RFC 7230 framing, CR LF line ends): GET is
// HTTP/1.1, POST is HTTP/1.0 with Content-Length counting the body line plus its final CR LF.
[[nodiscard]] std::string BuildRequest(HttpMethod method, std::string_view host, std::string_view target,
                                       std::string_view contentType, std::string_view bodyLine = {});

} // namespace tuvo
