#pragma once

#include "HttpCore.h"

#include <string>
#include <string_view>

// Replies and checks that any set of routes on the core shares.
namespace tuvo::server {

// A UTF-8 text reply, for what a person reads: an error, a probe's answer.
[[nodiscard]] HttpReply TextReply(int status, std::string body);

// Every body the routes take is one line of name=value pairs; a multipart body would be read as
// garbage, so it is refused with UnsupportedMediaReply.
[[nodiscard]] bool IsMultipart(std::string_view contentType);
[[nodiscard]] HttpReply UnsupportedMediaReply();

} // namespace tuvo::server
