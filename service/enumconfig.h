// What an enumeration takes from config.db for one run, and how it accepts a file: shared by the service's full
// enumeration (CEnumer) and the network-drive helper's (CNetDriveEnumer), so that a document is decided alike
// wherever it is found.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>

#include "service/filesearchcallback.h"

class CIndexer;
class CIndexRule;

class CEnumConfig {
public:
    // The enabled extensions, newest settings row first, each with its leading dot as stored (".pdf").
    QStringList extensions;
    // Each listed extension's rule, its folder list de-duplicated and sorted.
    QHash<QString, std::shared_ptr<const CIndexRule>> rules;

    // Reads config.db (getExtList descending, enabled only; getExtRule of each). A rule text that does not parse
    // gives type 0 (every path matches). A config.db that cannot be read leaves the list empty and logs
    // "<logPrefix>: the extension list cannot be read (<reason>).". Any thread.
    static std::shared_ptr<const CEnumConfig> load(const QString& logPrefix);

    // The rule of a listed extension (with its dot); null when it has none.
    std::shared_ptr<const CIndexRule> rule(const QString& extension) const { return rules.value(extension); }

    // The acceptance path of an enumerator's IFileSearchCallback::onFile. A file whose path does not match the rule
    // of "." + its extension in lower case is dropped (false); an extension without a rule takes every path.
    // Otherwise the file goes to CIndexer::onFileChanged (when `indexer` is set) as a CDocFile with the simplify
    // flag, its time converted to Unix seconds ((ticks - 116444736000000000) / 10,000,000, truncating toward zero),
    // and the result is true: the caller counts it under its extension in lower case. Thread-safe.
    bool offer(const FileSearchItem& item, CIndexer* indexer) const;
};
