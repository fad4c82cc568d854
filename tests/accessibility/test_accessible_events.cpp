// What the window's readouts and its announcer tell assistive tools, as
// Qt's accessibility events, without a bus or a screen reader: Qt's own
// accessibility layer switched on offscreen, its update handler recording
// each event.
//   - a readout tells a change of its name or description only to tools
//     that asked for it, once a turn of the event loop, and only when it
//     differs from what they were told;
//   - the announcer shows each turn's texts as one notification, in their
//     speakable form, and shows the same text again when it is announced
//     again (Orca speaks a notification as it is shown).
#include "ui/common/Announcer.h"
#include "ui/main/ReadoutLabel.h"

#include <QAccessible>
#include <QDateTime>
#include <QtTest>

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include <vector>

using namespace talvex;

namespace {

// Qt's accessibility switched on (as a screen reader on the bus would) and
// every event it sends recorded; the name of `named`'s shown events is
// read as they come, no other object's, since reading a readout's name
// counts as a tool asking for it.
class AccessibleEvents {
public:
    explicit AccessibleEvents(QObject* named = nullptr) : named_(named) {
        current() = this;
        QAccessible::installUpdateHandler(&AccessibleEvents::record);
        if (QPlatformAccessibility* a = QGuiApplicationPrivate::platformIntegration()->accessibility())
            a->setActive(true);
    }
    ~AccessibleEvents() {
        if (QPlatformAccessibility* a = QGuiApplicationPrivate::platformIntegration()->accessibility())
            a->setActive(false);
        QAccessible::installUpdateHandler(nullptr);
        current() = nullptr;
    }
    AccessibleEvents(const AccessibleEvents&) = delete;
    AccessibleEvents& operator=(const AccessibleEvents&) = delete;

    void clear() { events_.clear(); }
    int count(const QObject* object, QAccessible::Event type) const {
        int n = 0;
        for (const Event& e : events_)
            n += e.object == object && e.type == type;
        return n;
    }
    // The names `named` had as it was shown, first first.
    QStringList shownNames() const {
        QStringList names;
        for (const Event& e : events_)
            if (e.object == named_ && e.type == QAccessible::ObjectShow)
                names << e.name;
        return names;
    }
    QList<QAccessible::Role> shownRoles() const { return roles_; }

private:
    struct Event {
        const QObject* object;
        QAccessible::Event type;
        QString name;
    };
    static AccessibleEvents*& current() {
        static AccessibleEvents* c = nullptr;
        return c;
    }
    static void record(QAccessibleEvent* event) {
        AccessibleEvents* self = current();
        if (!self)
            return;
        Event e{event->object(), event->type(), {}};
        if (e.object && e.object == self->named_ && e.type == QAccessible::ObjectShow) {
            if (QAccessibleInterface* iface = event->accessibleInterface()) {
                e.name = iface->text(QAccessible::Name);
                self->roles_ << iface->role();
            }
        }
        self->events_.push_back(e);
    }

    const QObject* named_;
    std::vector<Event> events_;
    QList<QAccessible::Role> roles_;
};

// One turn of the event loop: what was posted or started for it runs.
void turn() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

enum class Change { None, Text, TwoTexts, Stale };

}  // namespace

Q_DECLARE_METATYPE(Change)

class TestAccessibleEvents : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplicationPrivate::platformIntegration()->accessibility(),
                 "this platform plugin has no accessibility");
    }

    void readoutTellsOnlyWhatWasAsked_data() {
        QTest::addColumn<bool>("askName");
        QTest::addColumn<bool>("askDescription");
        QTest::addColumn<Change>("change");
        QTest::addColumn<int>("nameEvents");
        QTest::addColumn<int>("descriptionEvents");
        QTest::newRow("nothingAskedTextChanges") << false << false << Change::Text << 0 << 0;
        QTest::newRow("nothingAskedGoesStale") << false << false << Change::Stale << 0 << 0;
        QTest::newRow("nameAskedTextChanges") << true << false << Change::Text << 1 << 0;
        QTest::newRow("nameAskedTwoTextsInOneTurn") << true << false << Change::TwoTexts << 1 << 0;
        QTest::newRow("nameAskedGoesStale") << true << false << Change::Stale << 1 << 0;
        QTest::newRow("descriptionAskedTextChanges") << false << true << Change::Text << 0 << 0;
        QTest::newRow("descriptionAskedGoesStale") << false << true << Change::Stale << 0 << 1;
        QTest::newRow("bothAskedGoesStale") << true << true << Change::Stale << 1 << 1;
        QTest::newRow("bothAskedNothingChanges") << true << true << Change::None << 0 << 0;
    }

    void readoutTellsOnlyWhatWasAsked() {
        QFETCH(bool, askName);
        QFETCH(bool, askDescription);
        QFETCH(Change, change);
        QFETCH(int, nameEvents);
        QFETCH(int, descriptionEvents);

        AccessibleEvents events;
        QWidget window;
        auto* readout = new ReadoutLabel(Readout::Ain, 0, &window);
        const QDateTime at = QDateTime::fromSecsSinceEpoch(1'800'000'000);
        readout->showText(QStringLiteral("1854052"));
        readout->setFresh(at);
        window.show();
        turn();
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(readout);
        QVERIFY(iface);
        if (askName)
            QVERIFY(!iface->text(QAccessible::Name).isEmpty());
        if (askDescription)
            QVERIFY(iface->text(QAccessible::Description).isEmpty());  // a fresh readout's
        events.clear();

        switch (change) {
        case Change::None:
            readout->showText(QStringLiteral("1854052"));
            readout->setFresh(at);
            break;
        case Change::Text:
            readout->showText(QStringLiteral("-250"));
            break;
        case Change::TwoTexts:
            readout->showText(QStringLiteral("-250"));
            readout->showText(QStringLiteral("2500000"));
            break;
        case Change::Stale:
            readout->setStale(Staleness::NotRefreshed);
            break;
        }
        turn();
        turn();  // nothing more comes of a second turn
        QCOMPARE(events.count(readout, QAccessible::NameChanged), nameEvents);
        QCOMPARE(events.count(readout, QAccessible::DescriptionChanged), descriptionEvents);
    }

    // A name told by an event counts as told: the next change is told once
    // more, a change back to it is not.
    void readoutTellsEachChangeOnce() {
        AccessibleEvents events;
        QWidget window;
        auto* readout = new ReadoutLabel(Readout::Bi, 0, &window);
        readout->showText(QStringLiteral("OFF"));
        window.show();
        turn();
        QVERIFY(!QAccessible::queryAccessibleInterface(readout)->text(QAccessible::Name).isEmpty());
        events.clear();
        readout->showText(QStringLiteral("ON"));
        turn();
        QCOMPARE(events.count(readout, QAccessible::NameChanged), 1);
        readout->showText(QStringLiteral("OFF"));
        readout->showText(QStringLiteral("ON"));
        turn();
        QCOMPARE(events.count(readout, QAccessible::NameChanged), 1);
        readout->showText(QStringLiteral("OFF"));
        turn();
        QCOMPARE(events.count(readout, QAccessible::NameChanged), 2);
    }

    void announcerShowsEachTurnOnce_data() {
        QTest::addColumn<QList<QStringList>>("turns");  // the texts announced in each turn
        QTest::addColumn<QStringList>("shown");          // the names shown, first first
        QTest::newRow("oneText") << QList<QStringList>{{QStringLiteral("取得が再び成功しました")}}
                                 << QStringList{QStringLiteral("取得が再び成功しました")};
        QTest::newRow("oneTurnsTextsAsOne")
            << QList<QStringList>{{QStringLiteral("A/D校正を開始しました"), QStringLiteral("リレー出力 Ch.1 ON")}}
            << QStringList{QStringLiteral("A/D校正を開始しました。リレー出力 Ch.1 ON")};
        QTest::newRow("fullWidthSpokenHalfWidth") << QList<QStringList>{{QStringLiteral("－２．５～＋２．５Ｖ")}}
                                                  << QStringList{QStringLiteral("-2.5~+2.5V")};
        QTest::newRow("sameTextTwiceShownTwice")
            << QList<QStringList>{{QStringLiteral("リレー出力 Ch.1 ON")}, {QStringLiteral("リレー出力 Ch.1 ON")}}
            << QStringList{QStringLiteral("リレー出力 Ch.1 ON"), QStringLiteral("リレー出力 Ch.1 ON")};
        QTest::newRow("emptyTextsDropped") << QList<QStringList>{{QString()}, {QString(), QStringLiteral("OK")}}
                                           << QStringList{QStringLiteral("OK")};
    }

    void announcerShowsEachTurnOnce() {
        QFETCH(QList<QStringList>, turns);
        QFETCH(QStringList, shown);

        QWidget window;
        auto* announcer = new Announcer(&window);
        AccessibleEvents events(announcer);
        window.show();
        turn();
        events.clear();
        QStringList announced;
        connect(announcer, &Announcer::announced, this, [&](const QString& text) { announced << text; });
        for (const QStringList& texts : turns) {
            for (const QString& text : texts)
                announcer->announce(text);
            turn();
        }
        QCOMPARE(events.shownNames(), shown);
        QCOMPARE(announced, shown);
        for (QAccessible::Role role : events.shownRoles())
            QCOMPARE(role, QAccessible::Notification);
    }
};

QTEST_MAIN(TestAccessibleEvents)
#include "test_accessible_events.moc"
