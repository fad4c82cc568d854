#pragma once

#include <QLabel>
#include <QStringList>
#include <QTimer>

namespace talvex {

// What a window tells a screen reader user without moving the focus: an
// object of the notification role, drawn nowhere (no size), that is shown
// anew with each announcement. Orca speaks a notification when it is shown;
// it drops name and text changes of objects away from the focus.
//
// It sits in an area of its own, also of no size, which assistive tools see
// as a window: Orca says the names of a notification's ancestors up to its
// top-level object when that is a dialog, so that in a dialog every
// announcement would begin with the dialog's title.
class Announcer : public QLabel {
    Q_OBJECT
public:
    // Placed in `parent`, inside its area.
    explicit Announcer(QWidget* parent);

    // Queues `text`; the texts queued in one turn of the event loop are
    // shown as one, joined by "。", in their speakable() form, when the
    // loop next runs. Empty texts are dropped.
    void announce(const QString& text);

signals:
    // The announcement as it was shown: speakable() of the texts.
    void announced(const QString& text);

private:
    void flush();

    QStringList pending_;
    QTimer flush_;
};

}  // namespace talvex
