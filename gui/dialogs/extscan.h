// The folder scan of the file type manager: walks a folder for file types worth indexing and for listed types
// found there, and the process-wide list of extensions known to hold no plain text. It runs in a worker thread
// while the dialog shows its spinner; it reads and changes only the copies of the states and rules it is given.
//
// For each regular file under the folder (all subfolders; symbolic links and hidden files left out):
//   - skipped unless 5 <= size <= 50 MiB, unless it has a suffix, when its extension is known to hold no text, and
//     when its name cannot be a Windows path (the probes take Windows-form paths);
//   - an extension not listed (absent, or state 5) is probed; on success it becomes listed (state 3) with a rule
//     of type 1 on the scanned folder alone; a failed probe of a file over 512 bytes puts the extension on the
//     known non-text list, so that no further file of it is probed in this process;
//   - a listed extension gets state 3 and its rule takes the folder in: no rule yet -> type 1 on the folder;
//     type 1 without the folder -> the folder is appended; type 2 listing the folder -> it is removed; type 0 stays.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

class CExtScan {
public:
    // Probes one file (Windows-form path): true when it yields text. May throw; a throw counts as a failure.
    using Probe = std::function<bool(const QString& windowsPath)>;

    struct Result {
        QMap<QString, int> stat;       // the states after the scan (those given, changed and added to)
        QMap<QString, QString> rule;   // the rules after the scan
        QStringList added;             // extensions that became listed, in the order found
        QStringList ruleChanged;       // listed extensions whose rule the scan changed, in the order found
        int probes = 0;                // files probed
    };

    // folder: native; its Windows form is the rule folder (the caller has checked that it has one).
    // cancel (may be null): once set, the walk ends after the current file.
    static Result run(const QString& folder, QMap<QString, int> stat, QMap<QString, QString> rule, const Probe& probe,
                      const std::atomic<bool>* cancel = nullptr);

    // The probe of the file type manager: a full extraction (helper programs included) when `full` or when the
    // document needs a helper, else the plain-text probe (CDocFile::probeText).
    static bool probeFile(const QString& windowsPath, bool full);
    static Probe defaultProbe();

    // The process-wide known non-text extensions (".tar", ".rar", ".mp3", ".jpg", ... at first); case-insensitive.
    // Thread-safe.
    static bool isKnownNonText(const QString& ext);
    static void addKnownNonText(const QString& ext);
    static QStringList knownNonText();
};
