// The configuration store over a real INI file: layers, change notices, outside edits
// (in place, replaced as "sed -i" does, deleted and written again), failed writes and
// secrets kept out of the log.
#include "Common/Config.h"
#include "Common/ConfigKeys.h"
#include "Common/Secrets.h"
#include "LogCapture.h"
#include "TestUtil.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

QVariantMap defaults()
{
    return {
        {"log/level", 2},
        {"log/stderr", false},
        {"mqtt/host", "localhost"},
        {"mqtt/port", 1883},
        {"mqtt/password", ""},
        {"gui/settingsPin", "5817"},
        {"barrier/url", ""},
    };
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QString readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

ino_t inode(const QString &path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

QVariant fileValue(const QString &path, const QString &key)
{
    QSettings s(path, QSettings::IniFormat);
    s.setIniCodec("UTF-8");
    return s.value(key);
}

// Edits the file the way "sed -i" does: a new file renamed over the old one.
bool sedInPlace(const QString &path, const QString &expression)
{
    return QProcess::execute("sed", {"-i", expression, path}) == 0;
}

}

class TstConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void firstStartCreatesTheFileWithEveryDefault()
    {
        // Before the logger is there, a line of the default category whatever the rules
        // (QT_LOGGING_RULES) say of the store's own: it reads as it is, with no category name.
        QLoggingCategory::setFilterRules("zuka.*=false");
        LogCapture log;
        const QString file = path("first.conf");
        Config config(file, defaults());
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(log.texts(QtWarningMsg), QStringList{"[Config] Creating default config file : " + file});
        QCOMPARE(log.lines().first().category, QByteArray("default"));

        QSettings s(file, QSettings::IniFormat);
        QCOMPARE(s.childGroups(), (QStringList{"barrier", "gui", "log", "mqtt"}));
        QCOMPARE(s.allKeys().size(), defaults().size());
        QCOMPARE(s.value("gui/settingsPin").toString(), QString("5817"));
        QCOMPARE(s.value("mqtt/port").toInt(), 1883);
        QCOMPARE(config.keys(), defaults().keys());
        QVERIFY(config.lastModified().isValid());
        // The first load finds nothing new: numbers stay numbers.
        QCOMPARE(config.get("mqtt/port").type(), QVariant::Int);

        // It holds secrets: its owner's only. A file others may read becomes so when a secret
        // is written into it (the PIN here), and draws one warning at start when it holds one.
        QVERIFY(TestUtil::ownerOnly(file));
        const QString shared = path("shared.conf");
        const QString warning = "[Config] WARN: Configuration file holds secrets and is readable by others : ";
        writeFile(shared, "[log]\nlevel=3\n");
        QVERIFY(QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        Config(shared, defaults()).set("log/level", 1);
        QVERIFY(TestUtil::ownerOnly(shared));
        QVERIFY(QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QCOMPARE(log.count(warning + shared), 0);
        Config again(shared, defaults());
        again.load();
        QCOMPARE(log.count(warning + shared), 1);
    }

    void layersAndFileValues()
    {
        const QString file = path("layers.conf");
        writeFile(file, "[log]\nlevel=3\nstderr=false\n[extra]\nname=Κώστας\n");
        LogCapture log;
        Config config(file, defaults());

        // A file value is text that reads as its number; an unchanged default keeps its type.
        QCOMPARE(config.get("log/level"), QVariant("3"));
        QCOMPARE(config.get("log/level").toInt(), 3);
        QCOMPARE(config.get("log/stderr").type(), QVariant::Bool);
        QCOMPARE(config.get("extra/name").toString(), QString("Κώστας"));
        QVERIFY(config.keys().contains("extra/name"));
        QCOMPARE(config.toJson()["extra"].toObject()["name"].toString(), QString("Κώστας"));
        QVERIFY(!config.get("nowhere/key").isValid());
        // Nothing reads it (a misspelt key reads as one of its own): named once, however often read.
        config.load();
        QCOMPARE(log.count("[Config] WARN: Unknown configuration key : extra/name"), 1);

        config.addOverrides({{"mqtt/host", "broker.lan"}, {"config", file}});
        QCOMPARE(config.get("mqtt/host").toString(), QString("broker.lan"));
        QCOMPARE(config.get("config").toString(), file);
        QVERIFY(!config.keys().contains("config"));

        QSignalSpy changed(&config, &Config::configChanged);
        // The held value again: nothing happens, the override stays.
        config.set("mqtt/host", "localhost");
        QCOMPARE(changed.count(), 0);
        QCOMPARE(config.get("mqtt/host").toString(), QString("broker.lan"));
        // A new value drops the override, is announced alone, then written.
        QString hostInFileWhenAnnounced = "<not announced>";
        auto probe = connect(&config, &Config::configChanged, this,
                             [&] { hostInFileWhenAnnounced = fileValue(file, "mqtt/host").toString(); });
        config.set("mqtt/host", "10.0.0.5");
        disconnect(probe);
        QCOMPARE(hostInFileWhenAnnounced, QString());  // not written yet
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"mqtt/host", "10.0.0.5"}}));
        QCOMPARE(config.get("mqtt/host").toString(), QString("10.0.0.5"));
        QCOMPARE(fileValue(file, "mqtt/host").toString(), QString("10.0.0.5"));
        // A key nobody knew is stored, announced and written too.
        config.set("new/key", 42);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(fileValue(file, "new/key").toInt(), 42);
        // Overrides are never written.
        QVERIFY(!readFile(file).contains("config="));
        QCOMPARE(fileValue(file, "extra/name").toString(), QString("Κώστας"));
    }

    void jsonDocument()
    {
        const QString file = path("json.conf");
        Config config(file, defaults());
        const ino_t before = inode(file);
        QSignalSpy changed(&config, &Config::configChanged);

        // The held level, as a number or as text: no change, no write.
        config.fromJson(QJsonObject{{"log", QJsonObject{{"level", 2}}}});
        config.fromJson(QJsonObject{{"log", QJsonObject{{"level", "2"}}}});
        QCOMPARE(changed.count(), 0);
        QCOMPARE(inode(file), before);

        // The file already holds the change when it is announced.
        QString levelInFile;
        connect(&config, &Config::configChanged, this,
                [&] { levelInFile = fileValue(file, "log/level").toString(); });
        config.fromJson(QJsonObject{
            {"log", QJsonObject{{"level", 4}, {"unknown", 1}}},
            {"flat", 7},
        });
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"log/level", 4.0}}));
        QCOMPARE(levelInFile, QString("4"));
        QVERIFY(!config.keys().contains("log/unknown"));

        // fromJson leaves command-line overrides in force.
        config.addOverrides({{"mqtt/port", 1999}});
        config.fromJson(QJsonObject{{"mqtt", QJsonObject{{"port", 2000}}}});
        QCOMPARE(config.get("mqtt/port").toInt(), 1999);

        const QJsonObject doc = config.toJson();
        QVERIFY(doc["mqtt"].toObject()["port"].isDouble());
        QCOMPARE(doc["gui"].toObject()["settingsPin"], QJsonValue("5817"));
        QVERIFY(doc["log"].toObject()["stderr"].isBool());
    }

    void containsMatchesKeyGroups()
    {
        const QVariantMap changes{{"barrier/url", "tcp://10.0.0.9:502"}};
        QVERIFY(Config::contains(changes, "barrier\\/.+"));
        QVERIFY(!Config::contains(changes, "cameras\\/.*"));
        QVERIFY(!Config::contains({}, ".*"));
    }

    void outsideEditsInPlace()
    {
        const QString file = path("inplace.conf");
        Config config(file, defaults());
        QStringList order;
        QVariantMap lastChanges;
        connect(&config, &Config::configFileChanged, this, [&] { order << "file"; });
        connect(&config, &Config::configChanged, this, [&](const QVariantMap &c) {
            order << "changed";
            lastChanges = c;
        });

        // Our own write is not an outside edit.
        config.set("log/level", 3);
        order.clear();

        // An edit that changes nothing is not announced; the next real one is, alone.
        const QString same = readFile(file);
        writeFile(file, same.toUtf8());
        QString text = same;
        text.replace("port=1883", "port=1884").replace("host=localhost", "host=mqtt.lan");
        writeFile(file, text.toUtf8());
        QVERIFY(TestUtil::waitUntil([&] { return order.size() >= 2; }));
        QCOMPARE(order, (QStringList{"file", "changed"}));
        QCOMPARE(lastChanges, (QVariantMap{{"mqtt/host", "mqtt.lan"}, {"mqtt/port", "1884"}}));
        QCOMPARE(config.toJson()["mqtt"].toObject()["port"], QJsonValue("1884"));

        // An edit of the same size right after our own write (file time stamps are
        // coarse, so both may carry the same one) is still seen.
        for (int round = 0; round < 5; ++round) {
            const QString level = QString::number(round);
            config.set("log/stderr", round % 2 == 0);
            QString now = readFile(file);
            now.replace(QRegularExpression("\\blevel=\\d"), "level=" + level);
            writeFile(file, now.toUtf8());
            QVERIFY2(TestUtil::waitUntil([&] { return config.get("log/level").toString() == level; }),
                     qPrintable(level));
        }
    }

    void replacedFileStaysWatched()
    {
        const QString file = path("replaced.conf");
        Config config(file, defaults());
        QSignalSpy fileChanged(&config, &Config::configFileChanged);
        QSignalSpy changed(&config, &Config::configChanged);

        QVERIFY(sedInPlace(file, "s/^level=.*/level=0/"));
        QVERIFY(fileChanged.wait(15000) || fileChanged.count() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        QCOMPARE(config.get("log/level").toInt(), 0);

        QVERIFY(sedInPlace(file, "s/^level=.*/level=4/"));
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 5000);
        QCOMPARE(fileChanged.count(), 2);
        QCOMPARE(config.get("log/level").toInt(), 4);

        // Deleted, then written again by someone else: noticed when it is back.
        const QString content = readFile(file);
        QVERIFY(QFile::remove(file));
        writeFile(file, QString(content).replace("level=4", "level=1").toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 3, 5000);
        QCOMPARE(config.get("log/level").toInt(), 1);

        // And after that the watch goes on as before.
        QVERIFY(sedInPlace(file, "s/^level=.*/level=2/"));
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 4, 5000);
        QCOMPARE(fileChanged.count(), 4);
    }

    void failedWriteIsReported()
    {
        LogCapture log;
        const QString dir = path("gone");
        QVERIFY(QDir().mkpath(dir));
        const QString file = dir + "/w.conf";
        Config config(file, defaults());
        QVERIFY(config.save());

        // The folder is replaced by a plain file: nothing can be written there any more.
        QVERIFY(QDir(dir).removeRecursively());
        writeFile(dir, "not a folder");
        const QString error = "[Config] ERROR: Could not write configuration file : " + file;
        config.set("log/level", 3);
        QCOMPARE(log.count(error), 1);
        QCOMPARE(config.get("log/level").toInt(), 3);
        QVERIFY(!config.save());

        // The same at construction.
        log.clear();
        Config unwritable(dir + "/x.conf", defaults());
        QCOMPARE(log.count("[Config] ERROR: Could not write configuration file : " + dir + "/x.conf"), 1);
    }

    // What the settings reader would skip without a word is reported with the file's
    // name; the readable rest is still taken, and a save writes the file without a word.
    void unreadableLinesAreReported_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error"); // after "(not INI: ", empty for none
        QTest::newRow("comments, blanks, continued value") << QByteArray("; c\n# c\n\n[log]\nlevel=3 \\\n  \n") << "";
        QTest::newRow("a stray line") << QByteArray("[log]\nlevel=3\nlevel 4\n") << "line 3";
        QTest::newRow("unclosed section") << QByteArray("[log\nlevel=3\n[log]\nlevel=3\n") << "line 1";
        QTest::newRow("JSON") << QByteArray("{\"log\": {\"level\": 3}}\n[log]\nlevel=3") << "line 1";
        QTest::newRow("binary") << QByteArray("\x01\xff\xfe\n\x02\n[log]\nlevel=3\n\x03\n\x04\n\x05\n\x06\n")
                                << "lines 1, 2, 5, 6, 7 and 1 more";
    }

    void unreadableLinesAreReported()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const QString file = path(QString("bad-%1.conf").arg(QTest::currentDataTag()).replace(' ', '_'));
        writeFile(file, content);
        LogCapture log;
        Config config(file, defaults());
        QCOMPARE(config.get("log/level").toInt(), 3);
        QCOMPARE(log.countContaining("ERROR: Could not read configuration file"), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QVERIFY(log.contains("[Config] ERROR: Could not read configuration file : " + file + " (not INI: " + error
                                 + " neither [section] nor key=value, ignored)"));
        config.set("log/stderr", true);
        QCOMPARE(log.countContaining("Could not write"), 0);
        QCOMPARE(fileValue(file, "log/stderr").toBool(), true);
    }

    // A file value read as the readers read it. One that its key does not take gives way to
    // the default, said once with the key and the value; the operator's line stays in the
    // file through a save.
    void valuesOfTheWrongType_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("warned"); // after the key; empty for none
        QTest::newRow("number") << QByteArray("[terminal]\nexitTimeoutSec=two minutes\n") << "terminal/exitTimeoutSec"
                                << QVariant(120) << "=two minutes in %1 is not a number, using the default 120";
        QTest::newRow("time-out beyond a day") << QByteArray("[terminal]\nexitTimeoutSec=4294968\n") << "terminal/exitTimeoutSec"
                                               << QVariant(120) << "=4294968 in %1 is above 86400, using the default 120";
        QTest::newRow("time-out of a day") << QByteArray("[terminal]\nexitTimeoutSec=86400\n") << "terminal/exitTimeoutSec"
                                           << QVariant(86400) << "";
        QTest::newRow("retries beyond") << QByteArray("[barrier]\nretries=2147483647\n") << "barrier/retries" << QVariant(3)
                                        << "=2147483647 in %1 is above 4, using the default 3";
        QTest::newRow("Modbus time-out beyond") << QByteArray("[barrier]\ntimeout=60000\n") << "barrier/timeout"
                                                << QVariant(1000) << "=60000 in %1 is above 10000, using the default 1000";
        QTest::newRow("unit id beyond a byte") << QByteArray("[barrier]\nunitId=256\n") << "barrier/unitId" << QVariant(1)
                                               << "=256 in %1 is above 255, using the default 1";
        QTest::newRow("box of no capacity") << QByteArray("[terminal]\nstorageBoxCapacity=0\n")
                                            << "terminal/storageBoxCapacity" << QVariant(0) << "";
        QTest::newRow("box of fewer than no card") << QByteArray("[terminal]\nstorageBoxCapacity=-1\n")
                                                   << "terminal/storageBoxCapacity" << QVariant(250)
                                                   << "=-1 in %1 is below 0, using the default 250";
        QTest::newRow("port beyond") << QByteArray("[mqtt]\nport=99999\n") << "mqtt/port" << QVariant(1883)
                                     << "=99999 in %1 is above 65535, using the default 1883";
        QTest::newRow("log level beyond") << QByteArray("[log]\nlevel=7\n") << "log/level" << QVariant(2)
                                          << "=7 in %1 is above 4, using 2";
        QTest::newRow("yes") << QByteArray("[log]\nstderr=yes\n") << "log/stderr" << QVariant(true) << "";
        QTest::newRow("yes for true") << QByteArray("[gui]\nshowCursor=yes\n") << "gui/showCursor" << QVariant(true) << "";
        QTest::newRow("Off") << QByteArray("[log]\nsyslog=Off\n") << "log/syslog" << QVariant(false) << "";
        QTest::newRow("truth value") << QByteArray("[log]\nsyslog=2\n") << "log/syslog" << QVariant(true)
                                     << "=2 in %1 is not a truth value (true or false), using the default true";
        QTest::newRow("URL") << QByteArray("[esb]\nurl=bus.lan:8443\n") << "esb/url" << QVariant("bus.lan:8443")
                             << "=bus.lan:8443 in %1 is not a URL (http:// or https:// and a host), kept as written";
        QTest::newRow("poll period of 0") << QByteArray("[cameras]\nstatusIntervalMsec=0\n") << "cameras/statusIntervalMsec"
                                          << QVariant(60000) << "=0 in %1 is below 1, using the default 60000";
        QTest::newRow("bus check period of 0") << QByteArray("[esb]\nhbIntervalSec=0\n") << "esb/hbIntervalSec"
                                               << QVariant(0) << "";
    }

    void valuesOfTheWrongType()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, warned);
        const QString file = path(QString("typed-%1.conf").arg(QTest::currentDataTag()).replace(' ', '_'));
        writeFile(file, content);
        LogCapture log;
        Config config(file, ConfigDefaults);
        QVariant read = config.get(key);
        QVERIFY(read.convert(value.userType()));
        QCOMPARE(read, value);
        const QString line = "[Config] WARN: Configuration value " + key + warned.arg(file);
        QCOMPARE(log.countContaining("Configuration value"), warned.isEmpty() ? 0 : 1);
        QCOMPARE(log.count(line), warned.isEmpty() ? 0 : 1);
        config.load();
        config.set(Key::MqttBase, "saved/ui");
        QCOMPARE(log.countContaining("Configuration value"), warned.isEmpty() ? 0 : 1);
        QVERIFY2(readFile(file).contains(content.split('\n').at(1) + '\n'), qPrintable(readFile(file)));
    }

    void printHidesSecrets()
    {
        const QString file = path("secrets.conf");
        writeFile(file, "[mqtt]\npassword=Pw-9f3k\n[gui]\nsettingsPin=7391\n"
                        "[barrier]\nurl=\"http://admin:UrlPw77@10.0.0.9/x?token=Tk55&a=1\"\n");
        Config config(file, defaults());
        config.addOverrides({{"mqtt/host", "mqtt://bob:HostPw12@broker"}});
        LogCapture log;
        config.print();

        const QString all = log.texts().join('\n');
        for (const char *secret : {"Pw-9f3k", "7391", "UrlPw77", "Tk55", "HostPw12"})
            QVERIFY2(!all.contains(secret), secret);
        const QString rule = "[Config] " + QString(60, '-');
        QCOMPARE(log.texts().first(), rule);
        QCOMPARE(log.texts().at(1), "[Config]  SETTINGS (" + file + ")");
        QVERIFY(log.contains("[Config]  mqtt/password   : ****"));
        QVERIFY(log.contains("[Config]  gui/settingsPin : ****"));
        QVERIFY(log.contains("[Config]  barrier/url     : http://admin:****@10.0.0.9/x?token=****&a=1"));
        QVERIFY(log.contains("[Config]  mqtt/host       : mqtt://bob:****@broker"));
        QCOMPARE(log.texts().last(), rule);
        // The stored values themselves are untouched.
        QCOMPARE(config.get("gui/settingsPin").toString(), QString("7391"));
        QCOMPARE(fileValue(file, "mqtt/password").toString(), QString("Pw-9f3k"));
    }

    void maskingRules()
    {
        QVERIFY(Secrets::isSecretKey("mqtt/password"));
        QVERIFY(Secrets::isSecretKey("gui/settingsPin"));
        QVERIFY(Secrets::isSecretKey("card-bo/apiKey"));
        QVERIFY(!Secrets::isSecretKey("card-bo/privKey"));  // a file name
        QVERIFY(!Secrets::isSecretKey("mqtt/username"));
        for (const char *key : {"x/API_KEYS", "x/api-key", "x/Credentials", "x/adminPasswd", "x/tokens", "pin", "x/access_token"})
            QVERIFY2(Secrets::isSecretKey(key), key);
        for (const char *key : {"x/pinned", "x/passage", "password/user", "x/apiKeyFile"})
            QVERIFY2(!Secrets::isSecretKey(key), key);
        QCOMPARE(Secrets::maskUrls("https://host/api"), QString("https://host/api"));
        QCOMPARE(Secrets::maskUrls("https://user@host/api"), QString("https://user@host/api"));
        QCOMPARE(Secrets::maskUrls("see https://u:p@h1/ and ftp://v:q@h2"),
                 QString("see https://u:****@h1/ and ftp://v:****@h2"));
        // Query parameters by the same names as keys.
        QCOMPARE(Secrets::maskUrls("https://h/x?api-key=k1&Credentials=c2&access_token=t3&pinned=1&a=pin"),
                 QString("https://h/x?api-key=****&Credentials=****&access_token=****&pinned=1&a=pin"));
        QCOMPARE(Secrets::maskedText("mqtt/password", ""), QString());
        const QVariantMap shown = Secrets::masked(QVariantMap{{"mqtt/password", "x"}, {"log/level", 3}});
        QCOMPARE(shown, (QVariantMap{{"mqtt/password", "****"}, {"log/level", 3}}));

        // Answers and payloads at any depth: a pushed value, a member, a URL, broken JSON.
        const QJsonObject pushed{
            {"config", QJsonArray{QJsonObject{{"name", "mqtt/password"}, {"value", "Pw1"}},
                                  QJsonObject{{"name", "barrier/url"}, {"value", "http://u:Pw2@h/"}}}},
            {"gui", QJsonObject{{"settingsPin", 7391}, {"locale", "el"}}}, {"X-API-Key", "k1"}, {"apiKey", ""}};
        const QString payload = Secrets::maskedPayload(QJsonDocument(pushed).toJson());
        for (const char *secret : {"Pw1", "Pw2", "7391", "k1"})
            QVERIFY2(!payload.contains(secret), secret);
        QVERIFY(payload.contains("http://u:****@h/"));
        const QByteArray broken = "{\"mqtt\": {\"password\": \"Pw\\\"3\", \"port\": 1}";
        QCOMPARE(Secrets::maskedPayload(broken), QString("{\"mqtt\": {\"password\": \"****\", \"port\": 1}"));

        // Whether anything was masked, however deep.
        bool changed = true;
        const QJsonValue plain(QJsonObject{{"list", QJsonArray{1, "x=1"}}, {"apiKey", ""}});
        QVERIFY(Secrets::masked(plain, &changed) == plain && !changed);
        const auto deep = [](const char *v) {
            return QJsonValue(QJsonArray{0, QJsonObject{{"a", QJsonArray{QJsonObject{{"token", v}}}}}});
        };
        QVERIFY(Secrets::masked(deep("t9"), &changed) == deep("****") && changed);
    }

    // Every key the code reads is one of the names beside the defaults table and has its
    // default there: a key spelled out anywhere else (a typo reads an empty value) fails.
    void everyKeyReadHasADefault()
    {
        const QString src = QStringLiteral(TESTS_DIR "/../src");
        QFile names(src + "/Common/ConfigKeys.h");
        QVERIFY(names.open(QIODevice::ReadOnly));
        const QString declared = QString::fromUtf8(names.readAll());
        QSet<QString> groups;
        auto name = QRegularExpression("QLatin1String \\w+ = \"([^\"]+)\"_l1;").globalMatch(declared);
        while (name.hasNext()) {
            const QString key = name.next().captured(1);
            QVERIFY2(ConfigDefaults.contains(key), qPrintable(key + " has no default"));
            groups << key.section('/', 0, 0);
        }
        QCOMPARE(groups.size(), 10);

        const QRegularExpression literal("\"([a-z-]+)/\\w+\"");
        QStringList spelled;
        QDirIterator files(src, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.fileName().contains("/Common/ConfigKeys.") || !file.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
            for (int i = 0; i < lines.size(); ++i) {
                const QString code = lines.at(i).section(QLatin1String("//"), 0, 0);
                auto found = literal.globalMatch(code);
                while (found.hasNext())
                    if (groups.contains(found.next().captured(1)))
                        spelled << file.fileName().mid(src.size() + 1) + ":" + QString::number(i + 1);
            }
        }
        QVERIFY2(spelled.isEmpty(), qPrintable("keys not read by name: " + spelled.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TstConfig)
#include "tst_config.moc"
