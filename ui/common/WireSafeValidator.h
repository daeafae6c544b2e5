#pragma once

#include <QValidator>

#include <functional>

namespace tuvo::ui {

// Refuses input holding characters that code page 949 cannot carry (an emoji, say): the edit
// keeps its text as it was and onRefused runs, so the member learns why the key did nothing.
class WireSafeValidator : public QValidator {
    Q_OBJECT

public:
    explicit WireSafeValidator(std::function<void()> onRefused, QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;

private:
    std::function<void()> m_onRefused;
};

} // namespace tuvo::ui
