/*
 * Builds plain-text replies and recognises a multipart content type by its prefix alone, so
 * parameters such as a boundary do not matter.
 */
#include "HttpReplies.h"

#include <cctype>
#include <cstddef>
#include <utility>

namespace tuvo::server {

HttpReply TextReply(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = std::move(body);
    return reply;
}

bool IsMultipart(std::string_view contentType) {
    constexpr std::string_view kMultipart = "multipart/";
    // Keeps the loop's index inside contentType; an empty header value ends here as not multipart.
    if (contentType.size() < kMultipart.size())
        return false;
    // Case is folded, so "Multipart/Form-Data" matches; std::tolower needs the unsigned char cast
    // for bytes above 0x7F.
    for (std::size_t i = 0; i < kMultipart.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(contentType[i]))) != kMultipart[i])
            return false;
    return true;
}

HttpReply UnsupportedMediaReply() {
    return TextReply(415, "415 Unsupported Media Type: send application/x-www-form-urlencoded\n");
}

} // namespace tuvo::server
