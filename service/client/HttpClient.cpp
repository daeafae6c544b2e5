/*
 * Sends one blocking request per call: Get and Post both go through Exchange, which builds a
 * transfer from the stored configuration and runs it to its end.
 */
#include "HttpClient.h"

#include "Transfer.h"

namespace tuvo {

HttpClient::HttpClient(std::string contentType, ServiceConfig config)
    : m_contentType(std::move(contentType)), m_config(std::move(config)) {
    detail::InitCurl();
}

std::string HttpClient::Get(std::string_view target) {
    return Exchange(HttpMethod::Get, target, {});
}

std::string HttpClient::Post(std::string_view target, std::string_view bodyLine) {
    return Exchange(HttpMethod::Post, target, bodyLine);
}

std::string HttpClient::Exchange(HttpMethod method, std::string_view target, std::string_view bodyLine) {
    detail::Transfer transfer(m_config, {method, std::string(target), std::string(bodyLine), m_contentType});
    // Finish receives curl's result code for failures too, and judges it.
    return transfer.Finish(curl_easy_perform(transfer.handle()));
}

} // namespace tuvo
