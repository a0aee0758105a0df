// The real program, started as a process in a scratch folder: command line, exit codes,
// the configuration file it creates, outside edits of that file while it runs, log
// format, and no secret in any log line.
#include "GUI/GUIManager.h"
#include "Common/ConfigKeys.h"
#include "SyslogSink.h"
#include "TestUtil.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <syslog.h>

namespace {

const QString Program = QStringLiteral(BUILD_DIR "/zuka-terminal-ui");
const QString FileChanged = QStringLiteral("[GUIManager] WARN: Configuration file changed!");

// Secrets handed to the program; none may show in a log line.
const QString CliPassword = QStringLiteral("CliPw-8812");
const QString FilePin = QStringLiteral("7391");
const QString UrlPassword = QStringLiteral("UrlPw-4417");
const QString NewPassword = QStringLiteral("FilePw-5521");

// "[%9.03f] " in front of every line the logger writes.
const QRegularExpression Stamp("^\\[[ 0-9]{5}\\.[0-9]{3}\\] ");

// The program as a child process with its own scratch folder.
struct Run
{
    QTemporaryDir dir;
    QProcess proc;
    QByteArray err;

    // display false: no display at all, as on a machine without one.
    explicit Run(bool display = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", display ? "offscreen" : "xcb");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("XDG_RUNTIME_DIR", dir.path());
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(dir.path());
        QObject::connect(&proc, &QProcess::readyReadStandardError, [this] {
            err += proc.readAllStandardError();
        });
    }
    ~Run()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(10000);
        }
    }
    QString file(const QString &name) const { return dir.filePath(name); }
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files); }

    // Runs to the end; returns the exit code.
    int finish(const QStringList &args)
    {
        proc.start(Program, args);
        if (!proc.waitForFinished(30000))
            return -1000;
        err += proc.readAllStandardError();
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -2000;
    }
    // Standard error's lines as written, and without the logger's stamps.
    QStringList rawLines() const { return QString::fromUtf8(err).split('\n', Qt::SkipEmptyParts); }
    QStringList errLines() const
    {
        QStringList out;
        for (const QString &line : rawLines()) {
            const auto m = Stamp.match(line);
            out << (m.hasMatch() ? line.mid(m.capturedLength()) : line);
        }
        return out;
    }
    int errCount(const QString &line) const { return errLines().count(line); }
    bool waitForErr(const QString &line, int count = 1, int ms = 15000)
    {
        return TestUtil::waitUntil([&] { return errCount(line) >= count; }, ms);
    }
    bool waitForErrPart(const QString &part, int ms = 15000)
    {
        return TestUtil::waitUntil([&] { return QString::fromUtf8(err).contains(part); }, ms);
    }
};

bool sedInPlace(const QString &path, const QString &expression)
{
    return QProcess::execute("sed", {"-i", expression, path}) == 0;
}


}

class TstStartup : public QObject
{
    Q_OBJECT

public:
    static void initMain() { SyslogSink::isolate(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(Program).isExecutable(), qPrintable(Program));
    }

    void parseErrorsExitWithOne()
    {
        // Values no setting takes are usage errors as well.
        for (const QStringList &args : {QStringList{"--bogus"}, QStringList{"-h", "--bogus"}, QStringList{"-f"},
                                        QStringList{"-P", "99999"}, QStringList{"-P", "abc"}, QStringList{"-H", ""}}) {
            Run run(false);
            QCOMPARE(run.finish(args), 1);
            const QStringList errors = run.errLines().filter(QRegularExpression("^ERROR: "));
            QCOMPARE(errors.size(), 1);
            QCOMPARE(run.entries(), QStringList());  // no configuration file read or made
        }
        Run run;
        run.finish({"--bogus"});
        QVERIFY(run.errLines().contains("ERROR: Unknown option 'bogus'."));
        Run port;
        port.finish({"-v", "abc", "--port=99999"}); // a level that is not a number is left out without a word
        QCOMPARE(port.errLines(), QStringList{"ERROR: Option -P/--port : '99999' is above 65535"});
    }

    void levelBeyondTheLevelsStands() // the logger takes it as level 2
    {
        Run run;
        QSettings(run.file("t.conf"), QSettings::IniFormat).setValue("cameras/serverPort", 0);
        QTcpServer broker; // never answers
        QVERIFY(broker.listen(QHostAddress::LocalHost));
        run.proc.start(Program, {"-f", "t.conf", "-e", "-v", "9", "-P", QString::number(broker.serverPort())});
        QVERIFY2(run.waitForErr("[Config]  log/level                   : 9"), run.err.constData());
        QVERIFY(run.errLines().contains("Setting Log level : 9"));
    }

    void helpAndVersion()
    {
        Run help(false);
        QCOMPARE(help.finish({"-h", "-V"}), 0);
        const QString text = QString::fromUtf8(help.proc.readAllStandardOutput());
        QVERIFY(text.contains("-f, --config <filename>"));
        QVERIFY(text.contains("Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg"));
        QCOMPARE(help.entries(), QStringList());

        Run version(false);
        QCOMPARE(version.finish({"--version"}), 0);
        QCOMPARE(QString::fromUtf8(version.proc.readAllStandardOutput()).trimmed(),
                 QString("zuka-terminal-ui " APP_VERSION));
        QCOMPARE(version.entries(), QStringList());
    }

    void runningProgram()
    {
        Run run;
        const QString conf = run.file("t.conf");
        // The file as the program makes it, but with the camera listener on a port of the
        // system's choosing: a test never takes a fixed port.
        {
            QSettings s(conf, QSettings::IniFormat);
            for (auto it = ConfigDefaults.cbegin(); it != ConfigDefaults.cend(); ++it)
                s.setValue(it.key(), it.key() == "cameras/serverPort" ? QVariant(0) : it.value());
        }
        SyslogSink sink;
        QTcpServer broker; // where the program's connection goes; it never answers
        QVERIFY(broker.listen(QHostAddress::LocalHost));
        const QString port = QString::number(broker.serverPort());
        run.proc.start(Program, {"-f", "t.conf", "-e", "-v", "3", "-u", "operator", "-p", CliPassword, "-P", port});
        QVERIFY(run.proc.waitForStarted(10000));
        const pid_t pid = pid_t(run.proc.processId());
        QVERIFY2(run.waitForErr("[Config]  topics/update               : vexo/update"), run.err.constData());

        // Lines before the logger exists, in the order of the options' table.
        const QStringList early = run.errLines();
        const int level = early.indexOf("Setting Log level : 3");
        QVERIFY(level >= 0);
        QCOMPARE(early.mid(level, 5), (QStringList{
            "Setting Log level : 3",
            "Log to stderr overridden from user to true",
            "Setting MQTT Port : " + port,
            "Setting MQTT User : operator",
            "Using configuration file : t.conf",
        }));
        // Every setting printed: the file's values over the defaults.
        const QStringList settings = early.filter(QRegularExpression("^\\[Config\\]  \\S+/\\S+ +: "));
        QCOMPARE(settings.size(), ConfigDefaults.size());
        QCOMPARE(settings.filter(QRegularExpression("^\\[Config\\]  cameras/serverPort +: 0$")).size(), 1);
        QVERIFY(run.errLines().contains("[Config]  SETTINGS (t.conf)"));
        QVERIFY(run.errLines().contains("[Config]  mqtt/port                   : " + port));
        QVERIFY(run.errLines().contains("[Config]  mqtt/password               : ****"));

        // Secrets arrive in the file: a PIN and a URL with credentials.
        QVERIFY(sedInPlace(conf, "s/^settingsPin=.*/settingsPin=" + FilePin + "/;"
                                 "s#^url=\\r*$#url=https://bo:" + UrlPassword + "@bo.lan/api#"));
        QVERIFY2(run.waitForErr(FileChanged, 1), run.err.constData());
        QVERIFY(run.waitForErr("[Config]  gui/settingsPin             : ****"));

        // A second replacement of the file is noticed as well.
        QVERIFY(sedInPlace(conf, "s/^displayOffMin=.*/displayOffMin=9/;s/^password=.*/password="
                                     + NewPassword + "/"));
        QVERIFY2(run.waitForErr(FileChanged, 2), run.err.constData());
        QVERIFY(run.waitForErr("[Config]  gui/displayOffMin           : 9"));
        // The change dump (debug level) shows the new password masked.
        QVERIFY(run.waitForErrPart("\"mqtt/password\": \"****\""));

        // A change of the "log/" group re-applies logging; the command-line level stays
        // in force over the file.
        QVERIFY(sedInPlace(conf, "s/^level=.*/level=1/"));
        QVERIFY(run.waitForErr(FileChanged, 3));
        QVERIFY(run.waitForErr("[GUIManager] Log configuration changed. Applying."));
        QVERIFY(run.waitForErr("[Config]  log/level                   : 3", 4));

        ::kill(pid, SIGTERM);
        QVERIFY(run.proc.waitForFinished(10000));

        // Every line after the first print carries the logger's stamp.
        const QStringList lines = run.rawLines();
        const int first = lines.indexOf(QRegularExpression(".*\\[Config\\] -{60}"));
        QVERIFY(first > 0);
        for (const QString &line : lines.mid(first))
            if (!line.startsWith(' ') && !line.startsWith('"') && !line.startsWith('}'))
                QVERIFY2(Stamp.match(line).hasMatch(), qPrintable(line));

        const QString all = QString::fromUtf8(run.err);
        for (const QString &secret : {CliPassword, FilePin, UrlPassword, NewPassword})
            QVERIFY2(!all.contains(secret), qPrintable(secret));
        QVERIFY(all.contains("https://bo:****@bo.lan/api"));

        SYSLOG_SINK_REQUIRED(sink);
        const auto entries = sink.entries(pid);
        QVERIFY(entries.size() > 60);
        int warnings = 0;
        for (const auto &e : entries) {
            for (const QString &secret : {CliPassword, FilePin, UrlPassword, NewPassword})
                QVERIFY2(!e.message.contains(secret), qPrintable(e.message));
            QVERIFY2(Stamp.match(e.message).hasMatch(), qPrintable(e.message));
            if (e.message.endsWith("[warning] " + FileChanged)) {
                QCOMPARE(e.priority, LOG_USER | LOG_WARNING);
                ++warnings;
            }
        }
        QCOMPARE(warnings, 3);
    }
};

QTEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
