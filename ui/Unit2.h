#pragma once

#include <QWidget>

// The memo pad: a borderless, always-on-top coloured note in which one memo is edited.
class TTUVOPAD : public QWidget {
    Q_OBJECT

public:
    explicit TTUVOPAD(QWidget* parent = nullptr);
    ~TTUVOPAD() override;
};
