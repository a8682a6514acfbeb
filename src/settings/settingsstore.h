#pragma once

#include <QString>

// The settings file "settings" in the application's folder: one line, no terminator, three
// fields cut at ";": download folder, download inside the program, alert when done.
namespace tarnvale::settings {

inline constexpr char defaultLine[] = "Mod Downloads;true;true";

struct Values {
    QString dlto;
    bool medl = false;
    bool alertdl = false;
};

// The settings line of a file's content: everything before its first line break (CR or LF).
// A text editor ends the file with a line break, which must not turn the last switch off; what
// follows the break is ignored.
QString firstLine(const QString &content);

// Field 1 is the folder; a switch is on exactly when its field equals "true" in any letter
// case. The line ends at its first line break; nothing else is trimmed.
Values parse(const QString &line);
QString format(const Values &values);

QString filePath();

// What a load found: the settings line read (the file's first line), its values, and why the file
// could not be created or read (empty when it could). When it could not, the line is the default
// line.
struct Loaded {
    QString line;
    Values values;
    QString error;
};

// Reads the settings line, creating the file with the default line when there is none. An
// existing file is never rewritten. Shows nothing and changes nothing but the file: the caller
// applies the values and tells the user the error.
Loaded load();

// Replaces the file with the line of these values, atomically. Returns why it could not be
// written, naming the file and the reason; empty when it was.
QString save(const Values &values);

} // namespace tarnvale::settings
