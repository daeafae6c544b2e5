// tuvo-bare-window: the yardstick for tuvo's start-up, a plain Qt Widgets window of the size of
// tuvo's login window (193 x 304 below its menu bar) with a menu bar, two line edits and a push
// button, and nothing else: no settings, no tray, no pictures, no service client.
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare"));
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
    auto* central = new QWidget(&window);
    auto* id = new QLineEdit(central);
    id->setGeometry(48, 224, 89, 20);
    auto* password = new QLineEdit(central);
    password->setGeometry(48, 248, 89, 20);
    password->setEchoMode(QLineEdit::Password);
    auto* login = new QPushButton(QStringLiteral("Login"), central);
    login->setGeometry(144, 224, 41, 45);
    window.setCentralWidget(central);
    window.setFixedSize(193, 304 + window.menuBar()->sizeHint().height());
    window.show();
    return QApplication::exec();
}
