#pragma once

#include <stdexcept>

namespace tuvo {

// The one failure kind of every request: connection failures, timeouts, non-2xx replies, replies
// carrying a Location header and replies that do not hold what was asked. what() is "404 Not
// Found" for a failing status, the socket error number and its text for a connection failure,
// curl's text for a refused certificate.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tuvo
