#pragma once

#include "ExchangeQueue.h"
#include "ServiceConfig.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace tuvo::sync {

// An object's line to the service: requests go out on the program's exchange queue (a worker
// thread) and their outcomes come back on the thread that owns the link, as events, so no window
// ever waits on the network. An outcome whose link is gone (its window closed) is dropped. Every
// store is built the same way (the form content type, the queue's configuration), whoever sends.
class ServiceLink : public QObject {
    Q_OBJECT

public:
    using Reply = std::function<void(tuvo::ExchangeOutcome&&)>;
    // Told what a reply handler threw (it never crosses the event loop); the windows show it.
    using FailureReport = std::function<void(const QString& what)>;

    // Sends through the program's queue (which must be given). getContentType goes on GET requests
    // when not empty (the pads' do); every POST carries the form content type.
    explicit ServiceLink(std::shared_ptr<tuvo::ExchangeQueue> queue, std::string getContentType = {},
                         QObject* parent = nullptr);
    ~ServiceLink() override;

    void Get(std::string target, Reply onReply);
    void Post(std::string target, std::string bodyLine, Reply onReply);

    void SetFailureReport(FailureReport report) { m_report = std::move(report); }

    [[nodiscard]] const tuvo::ServiceConfig& config() const { return m_queue->config(); }
    [[nodiscard]] const std::shared_ptr<tuvo::ExchangeQueue>& Queue() const { return m_queue; }
    // Requests sent whose outcome has not come back yet.
    [[nodiscard]] int Outstanding() const { return m_outstanding; }

private:
    struct Relay;
    void Send(tuvo::WireRequest request, Reply onReply);

    std::shared_ptr<tuvo::ExchangeQueue> m_queue;
    std::shared_ptr<Relay> m_relay;
    std::string m_getContentType;
    FailureReport m_report;
    int m_outstanding = 0;
};

} // namespace tuvo::sync
