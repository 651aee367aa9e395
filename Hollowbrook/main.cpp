#include "Preferences.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("menrith"));
    QApplication::setApplicationName(QStringLiteral("HollowbrookAI"));
    // A menu-bar app lives on with no window open.
    QApplication::setQuitOnLastWindowClosed(false);

    // The settings check the stored model against the registry at start.
    Preferences::shared();
    return QApplication::exec();
}
