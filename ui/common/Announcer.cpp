/*
 * Turns queued texts into one notification that a screen reader speaks. announce() collects texts
 * and starts a zero-length timer; flush() then joins them, hides the label, sets the text and
 * shows it again. The accessibility factory supplies the roles, and the label's text serves as its
 * accessible name.
 */
#include "ui/common/Announcer.h"

#include "ui/common/SpokenText.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace talvex {

namespace {

class AnnouncerAccessible : public QAccessibleWidget {
public:
    explicit AnnouncerAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override {
        // The plain widget interface does not read a label's text, so the name is taken from it
        // here.
        if (t == QAccessible::Name)
            return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// What holds the announcer: a top-level object for a screen reader that is
// no dialog, so that nothing is said before the announcement.
class AnnouncementArea : public QWidget {
    Q_OBJECT
public:
    explicit AnnouncementArea(QWidget* parent) : QWidget(parent) { setGeometry(0, 0, 0, 0); }
};

// Qt asks with the class name of the object, then of its base classes; null leaves the object to
// other factories.
QAccessibleInterface* announcerFactory(const QString& key, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    if (key == QLatin1String(Announcer::staticMetaObject.className()))
        return new AnnouncerAccessible(static_cast<QWidget*>(object));
    if (key == QLatin1String(AnnouncementArea::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

Announcer::Announcer(QWidget* parent) : QLabel(new AnnouncementArea(parent)) {
    // A static, so that the factory is installed once however many announcers there are.
    static const bool installed = [] {
        QAccessible::installFactory(announcerFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setTextFormat(Qt::PlainText);
    setGeometry(0, 0, 0, 0);
    hide();
    flush_.setSingleShot(true);
    flush_.setInterval(0);
    connect(&flush_, &QTimer::timeout, this, &Announcer::flush);
}

void Announcer::announce(const QString& text) {
    if (text.isEmpty())
        return;
    pending_ << text;
    flush_.start();
}

void Announcer::flush() {
    if (pending_.isEmpty())
        return;
    const QString text = speakable(pending_.join(QStringLiteral("。")));
    // Cleared before the signal, so that a text announced from a slot waits for the next flush.
    pending_.clear();
    // Hidden first, so that the same text twice is shown, and spoken, twice.
    hide();
    setText(text);
    show();
    emit announced(text);
}

}  // namespace talvex

#include "Announcer.moc"
