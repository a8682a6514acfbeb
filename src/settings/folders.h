#pragma once

#include <QString>
#include <QStringView>

// The download folder as the settings name it: which names the settings line can hold, and
// whether the program can write into the folder a name stands for.
namespace tarnvale::settings {

// Line breaks (also U+2028 and U+2029), other C0 and C1 controls, DEL, and the invisible
// controls that reorder text on screen (protocol::isNeverApplied): none is part of a folder
// name a user means to type, and a line break would end the settings line in the middle of its
// fields.
bool isControl(char32_t cp);
bool holdsControl(QStringView text);

// The text with each control shown as a visible mark (a line break as "␊", a tab as "␉"; the
// others as their code, "<U+202E>"), for a message that quotes it.
QString visible(QStringView text);

// Why a download folder name cannot be saved, or empty when it can: a control character, or a
// ";", which the settings line would read as the end of the name.
QString folderNameProblem(const QString &folder);

// Why downloads could not be written into the folder at `path` (absolute, as the download
// resolves it), or empty when they could. A folder that does not exist yet is made by the first
// download, so then the nearest folder that does exist must take new entries. Creates nothing
// but a probe file that goes at once.
QString folderWriteProblem(const QString &path);

} // namespace tarnvale::settings
