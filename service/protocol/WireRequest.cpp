/*
 * Assembles a request as one string, appended strictly in wire order: request line, headers, blank
 * line, then the body of a POST.
 */
#include "WireRequest.h"

namespace tuvo {

std::string BuildRequest(HttpMethod method, std::string_view host, std::string_view target,
                         std::string_view contentType, std::string_view bodyLine) {
    const bool post = method == HttpMethod::Post;
    std::string out;
    out.reserve(256 + target.size() + bodyLine.size());
    out += post ? "POST " : "GET ";
    out += target;
    out += post ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    out += "Host: ";
    out += host;
    out += "\r\nAccept: ";
    out += kAccept;
    out += "\r\nUser-Agent: ";
    out += kUserAgent;
    out += "\r\n";
    if (!contentType.empty()) {
        out += "Content-Type: ";
        out += contentType;
        out += "\r\n";
    }
    if (post) {
        // The 2 is the CR LF appended after the body line below: a three-byte line gives 5, and an
        // empty one still gives 2.
        out += "Content-Length: " + std::to_string(bodyLine.size() + 2) + "\r\n";
    }
    out += "\r\n";
    if (post) {
        out += bodyLine;
        out += "\r\n";
    }
    return out;
}

} // namespace tuvo
