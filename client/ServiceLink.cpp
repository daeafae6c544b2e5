#include "ServiceLink.h"

#include "MemoProtocol.h"

#include <QMetaObject>

#include <exception>
#include <mutex>
#include <stdexcept>

namespace tuvo::sync {

// What the queue's worker hands an outcome to: the link while it lives. The link's end takes the
// lock, so an outcome is either posted before (and dropped with the link's pending events) or
// finds no link.
struct ServiceLink::Relay {
    std::mutex mutex;
    ServiceLink* link = nullptr;
};

ServiceLink::ServiceLink(std::shared_ptr<tuvo::ExchangeQueue> queue, std::string getContentType, QObject* parent)
    : QObject(parent), m_queue(std::move(queue)), m_relay(std::make_shared<Relay>()),
      m_getContentType(std::move(getContentType)) {
    if (!m_queue)
        throw std::invalid_argument("ServiceLink needs the program's exchange queue");
    m_relay->link = this;
}

ServiceLink::~ServiceLink() {
    const std::lock_guard<std::mutex> lock(m_relay->mutex);
    m_relay->link = nullptr;
}

void ServiceLink::Get(std::string target, Reply onReply) {
    Send({tuvo::HttpMethod::Get, std::move(target), {}, m_getContentType}, std::move(onReply));
}

void ServiceLink::Post(std::string target, std::string bodyLine, Reply onReply) {
    // Every store is a labelled form: a PHP service fills its form fields for nothing else.
    Send({tuvo::HttpMethod::Post, std::move(target), std::move(bodyLine), std::string(tuvo::kFormContentType)},
         std::move(onReply));
}

void ServiceLink::Send(tuvo::WireRequest request, Reply onReply) {
    ++m_outstanding;
    m_queue->Start(std::move(request),
                   [relay = m_relay, onReply = std::move(onReply)](tuvo::ExchangeOutcome&& outcome) mutable {
                       // On the worker thread: hand over to the link's thread.
                       const std::lock_guard<std::mutex> lock(relay->mutex);
                       ServiceLink* link = relay->link;
                       if (link == nullptr)
                           return;
                       QMetaObject::invokeMethod(
                           link,
                           [link, onReply = std::move(onReply), outcome = std::move(outcome)]() mutable {
                               --link->m_outstanding;
                               // Nothing a reply handler throws may cross the event loop.
                               try {
                                   onReply(std::move(outcome));
                               } catch (const std::exception& e) {
                                   if (link->m_report)
                                       link->m_report(QString::fromUtf8(e.what()));
                                   else
                                       qCritical("a reply handler failed: %s", e.what());
                               }
                           },
                           Qt::QueuedConnection);
                   });
}

} // namespace tuvo::sync
