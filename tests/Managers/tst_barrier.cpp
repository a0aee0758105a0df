// The barrier client against a Modbus TCP barrier controller peer (tests/peers/barrier_peer.py).
#include "Deferred/Deferred.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "TestUtil.h"

#include "Common/Config.h"
#include "Managers/Barrier.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using manager::Barrier;

namespace {

// One simulated controller with its Modbus port and its control port.
struct BarrierPeer {
    PeerProcess proc{QStringLiteral("barrier_peer")};
    quint16 port = 0, control = 0;

    bool start(quint16 atPort = 0, int unit = 1, int stepMs = 300)
    {
        if (!proc.startPython("barrier_peer.py", {"--port", QString::number(atPort), "--unit", QString::number(unit),
                                                  "--step-ms", QString::number(stepMs)}))
            return false;
        const auto m = QRegularExpression("READY port=(\\d+) control=(\\d+)").match(proc.output());
        port = quint16(m.captured(1).toUInt());
        control = quint16(m.captured(2).toUInt());
        return m.hasMatch();
    }
    QString url() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    QString command(const QString &line)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, control);
        s.write(line.toUtf8() + '\n');
        while (!s.canReadLine())
            if (!s.waitForReadyRead(10000))
                return QStringLiteral("no answer");
        return QString::fromUtf8(s.readLine()).trimmed();
    }
    std::unique_ptr<QSignalSpy> taken; // the reads its barrier took in, from the first on
    void watch(const Barrier &b) { taken.reset(new QSignalSpy(&b, &Barrier::statusRead)); }
    // Sets the words and waits until the barrier has taken in the first read that reports
    // them: the n-th read the controller answers is the n-th one the barrier takes in.
    bool setAndWait(quint32 status, uint loopA, uint loopB)
    {
        const QString a = command(QStringLiteral("set status=%1 loopa=%2 loopb=%3").arg(status).arg(loopA).arg(loopB));
        const QByteArray line = " gen=" + a.mid(7).toLatin1() + '\n';
        return a.startsWith("ok gen=") && TestUtil::waitUntil([&] {
                   const QByteArray out = proc.output();
                   return out.contains(line) && taken->count() >= out.left(out.indexOf(line)).count("read unit=");
               });
    }
};

// A controller with a barrier of its own, for cases that run several side by side.
struct Side {
    BarrierPeer peer;
    std::unique_ptr<Config> config;
    std::unique_ptr<Barrier> barrier;
    QStringList seen; // the barrier's states from the moment watched
    QVariantMap values; // its configuration beside the one all sides share
};

std::shared_ptr<int> watch(Deferred<> d) // 0 pending, 1 resolved, 2 rejected
{
    auto s = std::make_shared<int>(0);
    d.done([s] { *s = 1; }).failZero([s] { *s = 2; });
    return s;
}

int settled(const std::shared_ptr<int> &s)
{
    TestUtil::waitUntil([s] { return *s != 0; });
    return *s;
}

bool stateIs(const Barrier &b, Barrier::State s, const QString &reason, int ms = 15000)
{
    return TestUtil::waitUntil([&] { return b.state() == s && b.reason() == reason; }, ms);
}

QString summary(const Barrier &b)
{
    return QStringLiteral("%1|%2 open=%3 prio=%4 A=%5 B=%6")
        .arg(b.stateString(), b.reason())
        .arg(b.isOpen())
        .arg(b.isPriority())
        .arg(b.loopA())
        .arg(b.loopB());
}

} // namespace

class TestBarrier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_case = 0;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Barrier> m_barrier;
    BarrierPeer m_tablePeer; // the decoding table's rows share one controller and barrier

    std::unique_ptr<Config> configFor(const QString &url, const QVariantMap &values)
    {
        QVariantMap d{{"barrier/url", url}, {"barrier/timeout", 1000}, {"barrier/retries", 3}, {"barrier/unitId", 1}};
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            d[it.key()] = it.value();
        return std::make_unique<Config>(m_dir.filePath(QStringLiteral("c%1.conf").arg(++m_case)), d);
    }

    Barrier &connectTo(const QString &url, QVariantMap values = {})
    {
        m_barrier.reset();
        m_config = configFor(url, values);
        m_barrier.reset(new Barrier(*m_config));
        return *m_barrier;
    }

    // Starts each side's controller (set up by `setUp`) and its barrier, and waits until each
    // barrier reaches the state; from then on each side notes its barrier's states.
    bool startSides(std::vector<Side> &sides, const QVariantMap &values, Barrier::State state, const QString &reason,
                    const std::function<bool(Side &)> &setUp = {})
    {
        for (Side &side : sides) {
            if (!side.peer.start() || (setUp && !setUp(side)))
                return false;
            QVariantMap own = values;
            own.insert(side.values);
            side.config = configFor(side.peer.url(), own);
            side.barrier.reset(new Barrier(*side.config));
        }
        for (Side &side : sides) {
            if (!stateIs(*side.barrier, state, reason))
                return false;
            const Barrier *b = side.barrier.get();
            QStringList *seen = &side.seen;
            connect(b, &Barrier::stateChanged, this, [b, seen] { *seen << b->stateString() + ":" + b->reason(); });
        }
        return true;
    }

private slots:
    void cleanup()
    {
        if (QByteArray(QTest::currentTestFunction()) != "decodingTable") {
            m_barrier.reset();
            m_config.reset();
        }
    }

    // The words as the controller reports them and what the barrier makes of them. The
    // rows run in order on one barrier; where a word leaves something as it was, the row
    // before set it.
    void decodingTable_data()
    {
        QTest::addColumn<uint>("status");
        QTest::addColumn<uint>("loopA");
        QTest::addColumn<uint>("loopB");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("logLine");
        auto row = [](const char *name, uint s, uint a, uint b, const char *exp, const char *log = "") {
            QTest::newRow(name) << s << a << b << exp << log;
        };
        row("ready, closed", 0x00100001, 0, 0, "Ready| open=0 prio=0 A=0 B=0");
        row("open", 0x00800001, 0, 0, "Ready| open=1 prio=0 A=0 B=0");
        row("closing", 30u << 24 | 0x00200001, 0, 0, "Busy|Closing open=1 prio=0 A=0 B=0",
            "[Barrier] Boom is closing : 30 degrees");
        row("opening", 200u << 24 | 0x00400001, 0, 0, "Busy|Opening open=1 prio=0 A=0 B=0",
            "[Barrier] Boom is opening : 200 degrees");
        row("no ready or motion bit keeps the state", 0, 0, 0, "Busy|Opening open=1 prio=0 A=0 B=0");
        row("closed and open bits: closed", 0x00900001, 0, 0, "Ready| open=0 prio=0 A=0 B=0");
        row("error present", 0x00100002, 0, 0, "Error|Error present open=0 prio=0 A=0 B=0",
            "[Barrier] State changed : (3) Error (reason=Error present)");
        row("homing and temperature", 0x00100014, 0, 0, "Error|Control temperature exceeded open=0 prio=0 A=0 B=0");
        row("error with ready bit", 0x00100003, 0, 0, "Ready| open=0 prio=0 A=0 B=0");
        row("error while closing", 0x00200002, 0, 0, "Busy|Closing open=0 prio=0 A=0 B=0");
        row("priority", 0x00102001, 0, 0, "Ready| open=0 prio=1 A=0 B=0", "[Barrier] WARN: Detected priority open/close");
        row("loop A occupied", 0x00100001, 1, 0, "Ready| open=0 prio=0 A=1 B=0", "[Barrier] Loop A changed : 1");
        row("loop A short-circuit", 0x00100001, 0x1001, 0, "Error|Loop A short-circuit open=0 prio=0 A=1 B=0");
        row("loop A short-circuit and error", 0x00100001, 0x9000, 0, "Error|Loop A error open=0 prio=0 A=0 B=0");
        row("loop A inactive hides its faults", 0x00100001, 0xB000, 0, "Ready| open=0 prio=0 A=0 B=0",
            "[Barrier] WARN: Loop A is inactive");
        row("loop B fault over loop A's", 0x00100001, 0x1000, 0x8001, "Error|Loop B error open=0 prio=0 A=0 B=1");
        row("loop faults cleared", 0x00100001, 0, 0, "Ready| open=0 prio=0 A=0 B=0");
        row("loop fault outlasts a status change", 0x00800001, 0x8000, 0, "Error|Loop A error open=1 prio=0 A=0 B=0");
    }
    void decodingTable()
    {
        QFETCH(uint, status);
        QFETCH(uint, loopA);
        QFETCH(uint, loopB);
        QFETCH(QString, expected);
        QFETCH(QString, logLine);
        if (!m_barrier) {
            QVERIFY(m_tablePeer.start());
            m_tablePeer.watch(connectTo(m_tablePeer.url()));
            QVERIFY(stateIs(*m_barrier, Barrier::Ready, ""));
        }
        LogCapture log;
        QVERIFY(m_tablePeer.setAndWait(status, loopA, loopB));
        QCOMPARE(summary(*m_barrier), expected);
        QVERIFY2(logLine.isEmpty() || log.contains(logLine), qPrintable(log.texts().join('\n')));
    }

    // Command words reach register 0 with the configured unit id; the controller's
    // sequences then show as Busy and the open flag follows.
    void commandsWithUnitId()
    {
        BarrierPeer peer;
        QVERIFY(peer.start(0, 7, 1100));
        Barrier &b = connectTo(peer.url(), {{"barrier/unitId", 7}});
        peer.watch(b);
        QVERIFY(stateIs(b, Barrier::Ready, ""));
        QStringList seen;
        connect(&b, &Barrier::stateChanged, this, [&] { seen << b.stateString() + ":" + b.reason(); });
        QSignalSpy opened(&b, &Barrier::barrierOpened), closed(&b, &Barrier::barrierClosed);

        QCOMPARE(settled(watch(b.open(false))), 1);
        QVERIFY(b.isOpen() && b.lastChange().isValid() && opened.count() == 1);
        QVERIFY(peer.proc.waitForOutput("write unit=7 addr=0 value=1\n"));
        QVERIFY(TestUtil::waitUntil([&] { return seen.contains("Busy:Opening"); }, 15000));
        QVERIFY(stateIs(b, Barrier::Ready, "", 8000) && b.isOpen());

        QCOMPARE(settled(watch(b.close())), 1);
        QVERIFY(peer.proc.waitForOutput("write unit=7 addr=0 value=2\n"));
        QVERIFY(closed.wait(15000) && seen.contains("Busy:Closing"));
        QCOMPARE(settled(watch(b.open(true))), 1);
        QVERIFY(peer.proc.waitForOutput("write unit=7 addr=0 value=4\n"));

        // A closed word read before a slow controller acts on an open command leaves the
        // boom open, one that says opening too as well; once the boom was seen on its way,
        // closed counts.
        QVERIFY(TestUtil::waitUntil([&] { return b.isPriority(); }));
        QVERIFY(peer.setAndWait(0x00100001, 0, 0) && peer.command("lag 3000") == "ok");
        closed.clear();
        QCOMPARE(settled(watch(b.open(false))), 1);
        QVERIFY(peer.setAndWait(0x00100009, 0, 0) && b.isOpen() && closed.isEmpty());
        QVERIFY(peer.setAndWait(0x00500001, 0, 0) && b.isOpen() && closed.isEmpty());
        QVERIFY(peer.setAndWait(0x00400001, 0, 0) && peer.setAndWait(0x00100001, 0, 0) && closed.count() == 1);

        // A changed unit id applies to the next request without a new connection: the
        // controller refuses it, and a failed write leaves the open flag alone.
        LogCapture log;
        QSignalSpy openChanges(&b, &Barrier::isOpenChanged);
        m_config->set("barrier/unitId", 3);
        QCOMPARE(settled(watch(b.open(false))), 2);
        QVERIFY(log.containsPart("[Barrier] ERROR: Write failed : "));
        QVERIFY(openChanges.isEmpty());
        QCOMPARE(log.countContaining("[Barrier] Connecting to : "), 0);
        QCOMPARE(peer.proc.output().count("connected\n"), 1);
    }

    // Nothing listening: Disconnected and an attempt every 5 s; the controller appears,
    // is killed and restarted, and each time the barrier is back to Ready.
    void reconnects()
    {
        TestUtil::ReservedPort reserved; // refused until the controller appears on it
        const quint16 port = reserved.port();
        const QString attempt = QStringLiteral("[Barrier] Connecting to : tcp://127.0.0.1:%1").arg(port);
        LogCapture log;
        Barrier &b = connectTo(QStringLiteral("127.0.0.1:%1").arg(port));
        QVERIFY(stateIs(b, Barrier::Error, "Disconnected"));
        QCOMPARE(settled(watch(b.open(false))), 2);
        QVERIFY(log.contains("[Barrier] ERROR: Not connected"));
        const int attempts = log.count(attempt);
        QElapsedTimer t;
        t.start();
        QVERIFY(TestUtil::waitUntil([&] { return log.count(attempt) > attempts; }, 10000));
        QVERIFY2(t.elapsed() >= 4500, "retried before the reconnect interval");

        reserved.release();
        for (int round = 0; round < 2; ++round) {
            BarrierPeer peer;
            QVERIFY(peer.start(port));
            QVERIFY(stateIs(b, Barrier::Ready, "", 12000));
            QVERIFY(peer.proc.waitForOutput("read unit=1"));
            peer.proc.kill();
            QVERIFY(stateIs(b, Barrier::Error, "Disconnected"));
        }
    }

    void emptyUrlNeverConnects()
    {
        LogCapture log;
        QVERIFY(stateIs(connectTo(""), Barrier::Error, "Disconnected"));
        QVERIFY(!log.containsPart("[Barrier] Connected to"));
    }

    // A new address while connected is used at once; the credentials in it never reach the log.
    void urlChangeWhileConnected()
    {
        BarrierPeer first, second;
        QVERIFY(first.start() && second.start());
        LogCapture log;
        Barrier &b = connectTo(first.url());
        QVERIFY(first.proc.waitForOutput("read unit=1"));
        m_config->set("barrier/url", "tcp://op:secret1@" + second.url() + "/?token=secret2");
        QVERIFY(second.proc.waitForOutput("read unit=1"));
        QVERIFY(stateIs(b, Barrier::Ready, ""));
        QVERIFY(log.containsPart("[Barrier] Connected to : tcp://op:****@127.0.0.1"));
        QVERIFY(!log.containsPart("secret"));
    }

    // The same fault word after a reconnection is decoded again; a late or never completed
    // answer, an answer to no request (its transaction) and none to the read, or three
    // exception answers or answers to another request (function, unit, protocol) in a row,
    // drop the connection, and the barrier comes back once the controller answers its
    // words, never Ready before. Each cut runs on a controller of its own, side by side.
    void faultAndLateAnswersAcrossReconnection()
    {
        const QStringList cuts{"drop", "delay 3000", "stall", "stall cut", "unit 9", "wrong function unit protocol",
                               "wrong transaction"};
        std::vector<Side> sides(cuts.size());
        QVERIFY(startSides(sides, {{"barrier/retries", 0}}, Barrier::Error, "Homing not performed",
                           [](Side &side) { return side.peer.command("set status=0x100004").startsWith("ok"); }));
        LogCapture log;
        for (int i = 0; i < cuts.size(); ++i)
            QCOMPARE(sides[i].peer.command(cuts[i]), QStringLiteral("ok"));
        for (Side &side : sides) {
            QVERIFY(stateIs(*side.barrier, Barrier::Error, "Disconnected"));
            QCOMPARE(side.peer.command("delay 0") + side.peer.command("unit 1") + side.peer.command("wrong none"),
                     QStringLiteral("okokok"));
        }
        for (Side &side : sides) {
            QVERIFY(stateIs(*side.barrier, Barrier::Error, "Homing not performed", 12000));
            QVERIFY2(!side.seen.contains("Ready:"), qPrintable(side.seen.join(' ')));
        }
        // delay, stall cut and the answer to no request time out; unit 9 and the wrong
        // answers fail three reads each.
        QCOMPARE(log.countContaining("[Barrier] ERROR: Read failed : Response timeout"), 3);
        QCOMPARE(log.countContaining("[Barrier] ERROR: Read failed : Answer out of step : "), 1);
        QCOMPARE(log.countContaining("Read failed : Modbus Exception Response. : exceptionCode=0xb"), 3);
        QCOMPARE(log.countContaining("Read failed : Answer to another request : "), 3);
        QVERIFY(log.containsPart("[Barrier] WARN: Answer to no request : "));
    }

    // Controllers that answer late (every request 1.5 s after it came, or one request at a
    // time at 1.5 s each, the copies of a retried request queued), that serve one request at a
    // time and drop what comes meanwhile (1.5 s each; the most retries, so that a wait for the
    // copies it never answers shows), or that answer twice, with the default time-out and
    // retries: the barrier stays Ready for 30 s. An open command issued while a read is on the
    // wire goes out before a status read asked just before it and resolves within 6 s. The
    // answers to no request are logged at most every 5 s.
    void slowControllers()
    {
        const QList<QPair<QStringList, QVariantMap>> modes{{{"delay 1500", "pipeline on"}, {}},
                                                           {{"delay 1500"}, {}},
                                                           {{"twice on", "delay 500", "pipeline on"}, {}},
                                                           {{"busy on", "delay 1500"}, {{"barrier/retries", 4}}}};
        std::vector<Side> sides(modes.size());
        for (int i = 0; i < modes.size(); ++i)
            sides[i].values = modes[i].second;
        QVERIFY(startSides(sides, {}, Barrier::Ready, ""));
        LogCapture log;
        for (int i = 0; i < modes.size(); ++i)
            for (const QString &mode : modes[i].first)
                QCOMPARE(sides[i].peer.command(mode), QStringLiteral("ok"));
        const auto lost = [&] {
            return log.containsPart(" failed : ")
                   || std::any_of(sides.begin(), sides.end(), [](const Side &s) { return s.seen.join(' ').contains("Error:"); });
        };
        QVERIFY(!TestUtil::waitUntil(lost, 10000));
        std::vector<std::shared_ptr<int>> opens;
        QStringList late; // the sides whose open command came after the read or too late
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < modes.size(); ++i) {
            Side &side = sides[i];
            const int reads = side.peer.proc.output().count("read unit=1");
            QVERIFY(TestUtil::waitUntil([&] { return side.peer.proc.output().count("read unit=1") > reads; }));
            side.peer.watch(*side.barrier);
            side.barrier->readStatus();
            const Deferred<> open = side.barrier->open(false);
            const QSignalSpy *taken = side.peer.taken.get();
            const QString name = modes[i].first.join(' ');
            const qint64 issued = clock.elapsed();
            open.doneZero([&late, &clock, taken, name, issued] {
                if (taken->count() > 1 || clock.elapsed() - issued > 6000)
                    late << QStringLiteral("%1: %2 reads, %3 ms").arg(name).arg(taken->count()).arg(clock.elapsed() - issued);
            });
            opens.push_back(watch(open));
        }
        QVERIFY2(!TestUtil::waitUntil(lost, 20000), qPrintable(log.texts().join('\n')));
        for (const auto &open : opens)
            QCOMPARE(*open, 1);
        QVERIFY2(late.isEmpty(), qPrintable(late.join("; ")));
        QVERIFY(log.countContaining("[Barrier] WARN: Answer to no request : ") <= modes.size() * 7);
    }

    // Destroyed while connected, or with a request in flight: nothing of its client
    // reaches the destroyed barrier.
    void destroyWhileConnected_data()
    {
        QTest::addColumn<bool>("inFlight");
        QTest::newRow("idle") << false;
        QTest::newRow("request in flight") << true;
    }
    void destroyWhileConnected()
    {
        QFETCH(bool, inFlight);
        BarrierPeer peer;
        QVERIFY(peer.start());
        Barrier &b = connectTo(peer.url());
        QVERIFY(stateIs(b, Barrier::Ready, ""));
        if (inFlight) {
            QCOMPARE(peer.command("delay 2000"), QStringLiteral("ok"));
            b.open(false);
            QVERIFY(peer.proc.waitForOutput("write unit=1 addr=0 value=1\n"));
        }
        LogCapture log;
        m_barrier.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY2(!log.containsPart("[Barrier] "), qPrintable(log.texts().join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestBarrier)
#include "tst_barrier.moc"
