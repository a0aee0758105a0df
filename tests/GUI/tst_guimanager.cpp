// The root object's shell: defaults table, logging re-applied on configuration
// changes, change dumps without secrets, the QML window and the exit request.
#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Log/Logger.h"
#include "GUI/GUIManager.h"
#include "LogCapture.h"
#include "TestUtil.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

class TstGUIManager : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    const TestUtil::ReservedPort m_noBroker; // connections refused

private slots:
    void initTestCase()
    {
        // The logger first: the capture below then forwards to it.
        manager::Logger::instance()->setSyslog(false);
    }

    void defaultsTable()
    {
        const QVariantMap &d = ConfigDefaults;
        QCOMPARE(d.size(), 59); // "terminal/exitTimeoutSec" among them
        QCOMPARE(d.value("terminal/exitTimeoutSec"), QVariant(120));
        QSet<QString> groups;
        for (auto it = d.cbegin(); it != d.cend(); ++it) {
            groups << it.key().section('/', 0, 0);
            const int type = it.value().userType();
            QVERIFY2(type == QMetaType::Int || type == QMetaType::Bool || type == QMetaType::QString,
                     qPrintable(it.key()));
        }
        QCOMPARE(groups, (QSet<QString>{"log", "mqtt", "gui", "topics", "cameras", "barrier", "card-bo",
                                        "terminal", "esb", "local"}));
        QCOMPARE(d.value("gui/settingsPin").userType(), int(QMetaType::QString));
        QCOMPARE(d.value("gui/settingsPin").toString(), QString("5817"));
        QCOMPARE(d.value("log/level").userType(), int(QMetaType::Int));
        QCOMPARE(d.value("log/syslog"), QVariant(true));
        QCOMPARE(d.value("mqtt/port"), QVariant(1883));
    }

    void configurationChanges()
    {
        Config config(m_dir.filePath("gui.conf"), ConfigDefaults);
        config.set("cameras/serverPort", 0); // the listener on a port of the system's choosing
        config.set("mqtt/port", m_noBroker.port()); // no broker of anyone else's either
        LogCapture log;
        GUIManager gui(config);
        // Built: logging applied and every setting printed.
        QVERIFY(log.contains("[Config]  SETTINGS (" + config.filename() + ")"));
        QVERIFY(log.containsPart("[Config]  gui/settingsPin"));

        // Logging follows "log/": at level 0 information lines are dropped.
        config.set("log/level", 0);
        QVERIFY(log.contains("[GUIManager] Log configuration changed. Applying."));
        log.clear();
        qInfo().noquote() << "[Probe] dropped at level 0";
        qCritical().noquote() << "[Probe] ERROR: kept at level 0";
        QCOMPARE(log.texts(), QStringList{"[Probe] ERROR: kept at level 0"});

        // The change dump hides secrets.
        config.set("log/level", 3);
        log.clear();
        config.set("mqtt/password", "Hidden-2291");
        config.set("card-bo/url", "https://svc:Hidden-3302@bo.lan/api");
        const QString all = log.texts().join('\n');
        QVERIFY(all.contains("[GUIManager] Config changed : "));
        QVERIFY(!all.contains("Hidden-2291"));
        QVERIFY(!all.contains("Hidden-3302"));
        QVERIFY(all.contains("\"mqtt/password\": \"****\""));
        QVERIFY(all.contains("https://svc:****@bo.lan/api"));
        // Other groups do not touch logging.
        QCOMPARE(log.count("[GUIManager] Log configuration changed. Applying."), 0);

        // An outside edit is reported and the settings printed again.
        log.clear();
        QFile f(config.filename());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray text = f.readAll();
        f.close();
        text.replace("displayOffMin=3", "displayOffMin=4");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        QVERIFY(log.waitFor("[GUIManager] WARN: Configuration file changed!"));
        QVERIFY(log.contains("[Config]  SETTINGS (" + config.filename() + ")"));
        config.set("log/level", 2);
    }

    void windowAndExitRequest()
    {
        Config config(m_dir.filePath("exit.conf"), ConfigDefaults);
        config.set("gui/locale", "en_US");  // the untranslated texts
        config.set("cameras/serverPort", 0); // the listener on a port of the system's choosing
        config.set("mqtt/port", m_noBroker.port()); // no broker of anyone else's either
        GUIManager gui(config);
        gui.load();
        QWindow *window = nullptr;
        for (QWindow *w : QGuiApplication::topLevelWindows())
            if (w->isVisible())
                window = w;
        QVERIFY(window);
        QCOMPARE(window->size(), QSize(1024, 600));

        QSignalSpy screen(&gui, &GUIManager::screenChanged);
        QElapsedTimer elapsed;
        QTimer::singleShot(0, &gui, &GUIManager::exitRequest);
        QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });  // bound
        bool busyAtOnce = false;
        bool first = true;
        // The first change after the request; the lane may choose its screen afterwards.
        connect(&gui, &GUIManager::screenChanged, this, [&] {
            if (first && gui.message() == "Exiting")
                busyAtOnce = gui.screen() == "Busy" && elapsed.elapsed() < 1500; // long before the 2 s exit
            first = first && gui.message() != "Exiting";
        });
        elapsed.start();
        const int code = QCoreApplication::exec();
        QCOMPARE(code, 0);
        QVERIFY(busyAtOnce);
        QVERIFY(screen.count() >= 1);
        QVERIFY(elapsed.elapsed() >= 1900);  // the busy screen stays up for two seconds
    }
};

int main(int argc, char *argv[])
{
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    TstGUIManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guimanager.moc"
