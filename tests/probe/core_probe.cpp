// Built only by the core_*_probe tests: a source linked against the core library alone. With
// PROBE_WIDGET it includes a widget header, which the core's include paths must not offer.
#include "catalogue/modentries.h"
#include "platform/httprequest.h"

#ifdef PROBE_WIDGET
#include <QWidget>
#endif

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    tarnvale::platform::HttpRequest request;
#ifdef PROBE_WIDGET
    QWidget window;
#endif
    return tarnvale::ModEntries(QByteArray("a|b;")).size() == 1 ? 0 : 1;
}
