#pragma once

#include <QApplication>

// The application object: a failure that escapes an event handler ends in the default error
// report instead of unwinding through the event loop.
class TuvoApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};
