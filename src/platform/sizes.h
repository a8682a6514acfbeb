#pragma once

#include <QString>
#include <QtGlobal>

// Sizes in the program's own words, written for people: "512 bytes", "64.0 KiB", "3.3 GiB".
namespace tarnvale::platform {

// Below 1 KiB in bytes; above, in the largest binary unit (KiB, MiB, GiB, TiB, PiB, EiB) that
// leaves at least 1, with one decimal, rounded to the nearest. A negative size is 0 bytes.
QString sizeText(qint64 bytes);

// "3.3 GiB of 4.0 GiB": a part of a whole. Two different sizes never read the same: when their
// rounded figures would, both are written in bytes, in groups of three digits
// ("4,294,967,000 of 4,294,967,296 bytes").
QString partOfText(qint64 part, qint64 whole);

} // namespace tarnvale::platform
