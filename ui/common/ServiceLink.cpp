#include "ServiceLink.h"

#include "Dialogs.h"

#include <QMetaObject>
#include <QPointer>

#include <exception>

namespace tuvo::ui {

ServiceLink::ServiceLink(std::string contentType, QObject* parent)
    : QObject(parent), m_contentType(std::move(contentType)),
      m_queue(std::make_unique<tuvo::ExchangeQueue>(tuvo::DefaultServiceConfig())) {}

// The queue goes first: its worker is joined before the QObject part, whose end drops the
// outcomes already posted.
ServiceLink::~ServiceLink() {
    m_queue.reset();
}

void ServiceLink::Get(std::string target, Reply onReply) {
    Send({tuvo::HttpMethod::Get, std::move(target), {}, m_contentType}, std::move(onReply));
}

void ServiceLink::Post(std::string target, std::string bodyLine, Reply onReply) {
    Send({tuvo::HttpMethod::Post, std::move(target), std::move(bodyLine), m_contentType}, std::move(onReply));
}

void ServiceLink::Send(tuvo::WireRequest request, Reply onReply) {
    ++m_outstanding;
    m_queue->Start(std::move(request), [this, onReply = std::move(onReply)](tuvo::ExchangeOutcome&& outcome) {
        // On the worker thread: hand over to the window thread.
        QMetaObject::invokeMethod(
            this,
            [this, onReply, outcome = std::move(outcome)]() mutable {
                --m_outstanding;
                // Nothing a reply handler throws may cross the event loop.
                try {
                    onReply(std::move(outcome));
                } catch (const std::exception& e) {
                    ShowError(nullptr, QString::fromUtf8(e.what()));
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace tuvo::ui
