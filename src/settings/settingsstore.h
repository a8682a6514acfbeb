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

// The settings line of a file's content: up to the first line break (CR or LF) after the
// folder's field, or up to the first line break when there is no ";" at all. A text editor
// ends the file with a line break, which must not turn the last switch off, and what follows
// is ignored; a line break inside the folder's name, which older copies saved as typed, must
// not carry the switches off into a line of their own.
QString settingsLine(const QString &content);

// Field 1 of the settings line is the folder; a switch is on exactly when its field equals
// "true" in any letter case. Nothing is trimmed.
Values parse(const QString &content);
QString format(const Values &values);

QString filePath();

// What a load found: the settings line read (the file's first line), its values, and why the file
// could not be created or read (empty when it could). When it could not, the line is the default
// line.
struct Loaded {
    QString line;
    Values values;
    QString error;
    // Why the folder the file names is not used (it holds a control character, such as a line
    // break): downloads go to the default folder meanwhile. Empty when it is used.
    QString unusableFolder;
};

// The line and values of the content of the settings file at `path`, with the default folder
// in place of a folder name that holds a control character (and why, in `unusableFolder`).
Loaded read(const QString &content, const QString &path);

// Reads the settings line, creating the file with the default line when there is none. An
// existing file is never rewritten. Shows nothing and changes nothing but the file: the caller
// applies the values and tells the user the error.
Loaded load();

// Replaces the file with the line of these values, atomically. Returns why it could not be
// written, naming the file and the reason; empty when it was.
QString save(const Values &values);

} // namespace tarnvale::settings
