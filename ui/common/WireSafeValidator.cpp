/*
 * Judges the whole text at each validation, running the callback before a refusal.
 */
#include "WireSafeValidator.h"

#include "CodePage.h"

namespace tuvo::ui {

WireSafeValidator::WireSafeValidator(std::function<void()> onRefused, QObject* parent)
    : QValidator(parent), m_onRefused(std::move(onRefused)) {}

QValidator::State WireSafeValidator::validate(QString& input, int& /*pos*/) const {
    if (IsWireSafe(input))
        return Acceptable;
    if (m_onRefused)
        m_onRefused();
    // Intermediate would let a line edit accept the unsendable text.
    return Invalid;
}

} // namespace tuvo::ui
