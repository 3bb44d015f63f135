/*
 * Builds and writes a desktop entry in the user's autostart folder whose Exec line runs the given
 * program with "--root <root> boot". Each argument is first quoted by the Exec rules and the whole
 * line is then escaped as a string value; the two layers apply in that order.
 */
#include "platform/autostart.h"

#include "platform/serviceregistry.h"

#include <QDir>
#include <QFile>

namespace platform {

namespace {

QString autostartDir() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules require, and
    // ~/.config is used instead.
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base) + QStringLiteral("/autostart");
}

// One argument of an Exec line: in double quotes, with '"', '`', '$' and '\' escaped by a backslash, and '%'
// doubled (a single '%' starts a field code).
QString quoteExecArgument(const QString& arg) {
    QString out = QStringLiteral("\"");
    for (QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        // Doubling keeps a literal percent from being read as a field code, e.g. 50% becomes
        // "50%%".
        if (c == QLatin1Char('%')) out += QLatin1Char('%');
        out += c;
    }
    return out + QLatin1Char('"');
}

// A string value of the entry: backslashes doubled, line breaks and tabs written as escapes.
QString escapeValue(const QString& value) {
    QString out;
    for (QChar c : value) {
        // Runs after quoting, so a backslash added by quoteExecArgument is doubled again: the
        // argument a"b is "a\"b" in the Exec line and "a\\"b" in the file.
        if (c == QLatin1Char('\\')) out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n')) out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t')) out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r')) out += QStringLiteral("\\r");
        else out += c;
    }
    return out;
}

}  // namespace

QString autostartEntryPath() { return autostartDir() + QStringLiteral("/koriva-services.desktop"); }

QByteArray autostartEntryText(const QString& krscPath, const QString& root) {
    const QString exec = quoteExecArgument(krscPath) + QStringLiteral(" --root ") + quoteExecArgument(root) +
                         QStringLiteral(" boot");
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Koriva Searcher services\n");
    text += QStringLiteral("Comment=Starts the Koriva Searcher services of automatic start\n");
    text += QStringLiteral("Exec=") + escapeValue(exec) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("NoDisplay=true\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

bool writeAutostartEntry(const QString& krscPath, const QString& root) {
    // The folder is made first so that the atomic write has somewhere to place its file.
    if (!makePrivateDir(autostartDir())) return false;
    return writeFileAtomically(autostartEntryPath(), autostartEntryText(krscPath, root), true);
}

bool removeAutostartEntry() {
    const QString path = autostartEntryPath();
    // A missing file counts as removed, so a second removal also returns true.
    return !QFile::exists(path) || QFile::remove(path);
}

}  // namespace platform
