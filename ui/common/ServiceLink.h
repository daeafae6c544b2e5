#pragma once

#include "ExchangeQueue.h"
#include "ServiceConfig.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

namespace tuvo::ui {

// A window's line to the service: requests go out on a worker thread and their outcomes come back
// on the window thread, as events, so the window never waits on the network. An outcome whose link
// is gone (its window closed) is dropped.
class ServiceLink : public QObject {
    Q_OBJECT

public:
    using Reply = std::function<void(tuvo::ExchangeOutcome&&)>;

    // contentType goes on every request when not empty (the pads'), never otherwise.
    explicit ServiceLink(std::string contentType = {}, QObject* parent = nullptr);
    ~ServiceLink() override;

    void Get(std::string target, Reply onReply);
    void Post(std::string target, std::string bodyLine, Reply onReply);

    [[nodiscard]] const tuvo::ServiceConfig& config() const { return m_queue->config(); }
    // Requests sent whose outcome has not come back yet.
    [[nodiscard]] int Outstanding() const { return m_outstanding; }

private:
    void Send(tuvo::WireRequest request, Reply onReply);

    std::string m_contentType;
    std::unique_ptr<tuvo::ExchangeQueue> m_queue;
    int m_outstanding = 0;
};

} // namespace tuvo::ui
