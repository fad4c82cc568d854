#pragma once

// talvex28ctl's output writers: a record as JSON or as CSV, and aligned
// tables for persons.

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

namespace talvex::ctl {

// One machine-readable record: named values in their order. Texts are
// texts, whole numbers numbers, true/false bools, and null what could not
// be read.
struct Field {
    QString key;
    QJsonValue value;
};
using Record = QList<Field>;

// The record as one compact JSON object on one line (no line break): texts
// exactly as they are, escaped as JSON requires, and each hidden character
// (isHiddenCharacter(), core/ShownText.h) escaped too, as \uXXXX (a tag
// character as its surrogate pair) or JSON's \b, \t, \n, \f, \r, so that a
// parser gets the text back and a terminal sees none of them raw.
QString jsonLine(const Record& record);
// The keys as a CSV header line, and the values as a CSV line (no line
// break): numbers in general format, bools as 1 or 0, null as an empty
// field, texts through csvText().
QString csvHeader(const Record& record);
QString csvValues(const Record& record);

// One CSV field, quoted when it holds a comma, a quote or a line break.
QString csvField(const QString& text);
// A text from outside as a CSV field: one that begins with "=", "+", "-",
// "@", TAB or CR gets a leading apostrophe first, so that a spreadsheet
// shows it and never takes it for a formula; then each hidden character
// becomes U+FFFD as shownText() gives it (CSV has no escape).
QString csvText(const QString& text);
QString csvLine(const QStringList& fields);

// What starts a CSV output when --bom asks for it: U+FEFF, written as UTF-8.
inline constexpr QChar ByteOrderMark{0xFEFF};

// Columns on a terminal: full-width characters take two.
int displayWidth(const QString& text);
// Pads to `width` columns, on the right (left-aligned) or on the left.
QString padded(const QString& text, int width, bool alignRight = false);
// Rows of cells as aligned columns separated by two blanks; the first
// column is left-aligned, the others right-aligned unless told otherwise.
// Each cell is shown as shownText() gives it: no hidden character of a
// unit's text reaches the terminal.
QString table(const QList<QStringList>& rows, bool alignValuesRight = true);

}  // namespace talvex::ctl
