#include "Unit2.h"

// Placeholder until the pad is built.
TTUVOPAD::TTUVOPAD(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    resize(266, 248);
}

TTUVOPAD::~TTUVOPAD() = default;
