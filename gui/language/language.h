// The window's language files: finds them, loads one, and answers the text of an id.
//
// A language file is a "*.ini" file (the suffix in any letter case) directly in the language folder: a regular
// file, not a symbolic link, not hidden (its name does not begin with a dot). It is read as UTF-8; a byte-order
// mark selects UTF-8, UTF-16 or UTF-32 (either byte order) instead. CRLF and LF line ends read the same.
//  - Display name: the key Name of the section [Info] (section and key in any letter case; blanks around the
//    value and one pair of enclosing double quotes are removed; lines beginning with ';' or '#' are comments; the
//    last Name of the section counts). A file without it, or with an empty one, is no language file. The display
//    name is what the language menu shows and what the setting `Language` stores ("English", "Deutsch", "简体中文").
//  - Texts: every line, in any section, holding a match of "([0-9]+)=(.*)" (leftmost, not anchored) defines one
//    text: the id is the digit run before the '=', taken as a string ("0012" and "12" are different ids), the text
//    everything after that '=' up to the line end, unchanged (no trimming, no escapes). A later line with the same
//    id replaces an earlier one. So "x 1200=abc" and ";1201=abc" both define texts, and "Name=English" does not.
//
// Example:
//     [Info]
//     Name=Deutsch
//     [Texts]
//     1069=OK
//     1017=Bitte geben Sie mindestens %1 Zeichen ein.
#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class CLanguage : public QObject {
    Q_OBJECT

public:
    // Sets the folder, then load(name). A failed load leaves no language loaded: every text is empty.
    CLanguage(QObject* parent, const QString& name, const QString& folder);
    // Stops being the source of langText() and the current language when it was (makeCurrent()).
    ~CLanguage() override;
    CLanguage(const CLanguage&) = delete;
    CLanguage& operator=(const CLanguage&) = delete;

    // The folder the window reads its language files from: "Language" in the application folder
    // (platform::appDataDir()) when it holds a language file, else "Language" beside the executables, where the
    // build and the installation put the shipped files.
    static QString defaultFolder();

    // Loads the language with that display name (exact, case-sensitive). True when it is loaded now, or already
    // was: loading the loaded name again returns true at once and does not read the file again. False when no file
    // of the folder declares the name, or the file cannot be read; the previous language and its texts then stay.
    // Rescans the folder first (scan()). Thread-safe.
    bool load(const QString& name);

    // The text of an id given as a string of digits ("1069"), or "" when the loaded language does not define it
    // (or none is loaded). Thread-safe.
    QString text(const QString& id);

    // Refreshes the list of display names and their files from the folder. Files are read in parallel (an OpenMP
    // loop; its team size is the one the process set). Two files declaring one name both appear in names(); the
    // name then loads one of them. Thread-safe.
    void scan();

    // Display name of the loaded language; "" until a load succeeds. Thread-safe (a copy).
    QString name() const;
    // Display names found by the last scan, in no fixed order. Thread-safe (a copy).
    QStringList names() const;
    QString folder() const;

    // Makes this object the process-wide language (current()) and the source of kr::gui::langText(), so every
    // text of the window, the search core's included, comes from the loaded file. Call on the GUI thread.
    void makeCurrent();
    // The process-wide language set by makeCurrent(); null before that and after that object is destroyed.
    static CLanguage* current();

private:
    void scanLocked();  // REQUIRES: m_lock held

    mutable QMutex m_lock;               // guards every member below
    QString m_folder;
    QString m_name;                      // display name of the loaded language
    QStringList m_names;                 // display names of the last scan
    QMap<QString, QString> m_texts;      // id (digits) -> text, of the loaded language
    QMap<QString, QString> m_missing;    // ids asked for but not defined; each holds ""
    QMap<QString, QString> m_files;      // display name -> absolute path, of the last scan
};
