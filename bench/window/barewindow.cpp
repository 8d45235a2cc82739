// barewindow: the baseline of the client's start-up benchmark. A bare Qt
// Quick window of the client's size, with one yellow bar where the client's
// login button is, started the same way (the application object, one QML
// engine, one window from the resources of the program itself).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

static const char kWindow[] = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Window {
    visible: true
    width: 600; height: 400
    title: "bare"
    Rectangle { x: 270; y: 234; width: 300; height: 40; radius: 20; color: "#FFD118" }
}
)";

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(QByteArray(kWindow), QUrl(QStringLiteral("bare.qml")));
    if (engine.rootObjects().isEmpty())
        return -1;
    return app.exec();
}
