// eavesmark: listing photos in, web and print sets out.
#include <QApplication>
#include <QCommandLineParser>
#include <QSet>
#include <QStringList>

#include <cstdio>
#include <cstring>

#include "EavesmarkApp.h"

namespace {

void describe(QCommandLineParser& parser) {
    parser.setApplicationDescription("Listing photos ready for the MLS, Zillow and Airbnb.");
    parser.addHelpOption();
    parser.addOption({"snapshot", "Draw the window, write its picture to <path> and the option column's beside it, "
                                  "-options.png in place of the extension (out.png: out-options.png), then quit.",
                      "path"});
    parser.addOption({"snapshot-size", "Window size for --snapshot in pixels, such as 1280x800.", "WxH"});
}

// "--help", "-h" or "-?" as an option (not as the value of one).
bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--snapshot") || !std::strcmp(argv[i], "--snapshot-size")) {
            ++i;
            continue;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "-?")) return true;
    }
    return false;
}

// The arguments without the toolkit's own options (-platform offscreen, -style=fusion, ...), which
// QApplication takes out itself; they are written with one dash or two.
QStringList withoutToolkitOptions(const QStringList& arguments) {
    static const QSet<QString> withValue{"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                                         "geometry", "qwindowtitle",       "title",         "qwindowicon", "icon",
                                         "session",  "style",              "stylesheet",    "display", "name", "visual"};
    static const QSet<QString> alone{"reverse", "widgetcount", "testability", "nograb", "dograb", "sync"};
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        QString word = argument.startsWith("--") ? argument.mid(2) : argument.startsWith('-') ? argument.mid(1) : QString();
        if (i > 0 && !word.isEmpty()) {
            if (withValue.contains(word)) {
                ++i;
                continue;
            }
            if (alone.contains(word) || word.startsWith("style=") || word.startsWith("stylesheet=") ||
                word.startsWith("qmljsdebugger="))
                continue;
        }
        kept << argument;
    }
    return kept;
}

void name() {
    QCoreApplication::setOrganizationName("tallymill");
    QCoreApplication::setApplicationName("eavesmark");
    QCoreApplication::setApplicationVersion(LW_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
    {
        // The command line is read before the window system is reached, so that --help and a bad
        // option need no display.
        QCoreApplication core(argc, argv);
        name();
        QCommandLineParser parser;
        describe(parser);
        if (asksForHelp(argc, argv)) {
            std::fputs(qPrintable(parser.helpText()), stdout);
            return 0;
        }
        QStringList arguments = withoutToolkitOptions(QCoreApplication::arguments());
        // "--snapshot" as the last argument names no picture: the application runs normally.
        const bool snapshotWithoutPath = arguments.size() > 1 && arguments.last() == "--snapshot";
        if (snapshotWithoutPath) arguments.removeLast();
        const bool parsed = parser.parse(arguments);
        if (!parsed || !parser.positionalArguments().isEmpty()) {
            const QString problem =
                parsed ? "Unexpected argument '" + parser.positionalArguments().first() + "'." : parser.errorText();
            std::fprintf(stderr, "eavesmark: %s\n\n%s", qPrintable(problem), qPrintable(parser.helpText()));
            return 2;
        }
        if (parser.isSet("help-all")) parser.process(arguments);  // prints it and exits 0
        if (snapshotWithoutPath)
            std::fputs("eavesmark: --snapshot names no picture (it takes a path, such as --snapshot out.png); the "
                       "window opens as usual.\n",
                       stderr);
        else if (parser.isSet("snapshot-size") && !parser.isSet("snapshot"))
            std::fputs("eavesmark: --snapshot-size is used with --snapshot only; the window opens as usual.\n", stderr);
    }
    QApplication application(argc, argv);
    name();
    QGuiApplication::setDesktopFileName("eavesmark");
    // Closing the window quits, also while the tray icon stays.
    QApplication::setQuitOnLastWindowClosed(true);
    lw::app::EavesmarkApp app;
    return app.run();
}
