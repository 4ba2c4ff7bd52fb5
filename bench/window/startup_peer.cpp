// The floor of any Qt start-up on this machine: a frameless, translucent 900 x 680 window
// showing the launcher's background picture, and nothing else. It reports the moment it is
// first exposed the way the launcher does under LKS_BENCH_STARTUP, then quits.

#include <iostream>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWindow>

namespace {

class FirstExposure : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (event->type() == QEvent::Expose && window != nullptr && window->isExposed()) {
            std::cerr << "lks-bench: window exposed" << std::endl;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication application(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: lks_window_startup_peer <Background.png>\n";
        return 2;
    }
    QLabel window(nullptr, Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.resize(900, 680);
    window.setPixmap(QPixmap(QString::fromLocal8Bit(argv[1])));
    window.winId(); // creates the native window so its events can be watched
    FirstExposure reporter;
    window.windowHandle()->installEventFilter(&reporter);
    window.show();
    return application.exec();
}
