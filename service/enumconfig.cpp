/*
 * Builds one run's enumeration settings from config.db and applies them to a found file. load
 * fills a fresh object with the extension list and each extension's rule, and the object is then
 * only read. offer checks a file's path against its extension's rule and hands accepted files to
 * the indexer.
 */
#include "service/enumconfig.h"

#include "common/documents/docfile.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "service/indexer.h"

std::shared_ptr<const CEnumConfig> CEnumConfig::load(const QString& logPrefix) {
    auto config = std::make_shared<CEnumConfig>();
    try {
        // When reading fails, whatever was filled so far is cleared, so the run gets either the
        // whole list or an empty one, and the rule loop below then does nothing.
        kr::getExtList(config->extensions, true, false);
    } catch (const std::exception& e) {
        config->extensions.clear();
        kr::writeLog(QStringLiteral("%1: the extension list cannot be read (%2).")
                         .arg(logPrefix, QString::fromUtf8(e.what())));
    } catch (...) {
        config->extensions.clear();
        kr::writeLog(QStringLiteral("%1: the extension list cannot be read.").arg(logPrefix));
    }
    for (const QString& ext : config->extensions) {
        CIndexRule parsed;
        CIndexRule::fromXml(parsed, kr::getExtRule(ext));  // a text that does not parse keeps type 0
        config->rules.insert(ext, std::make_shared<const CIndexRule>(parsed.ruleType(), parsed.paths()));
    }
    return config;
}

bool CEnumConfig::offer(const FileSearchItem& item, CIndexer* indexer) const {
    // Rules are keyed with the dot as stored, while items carry no dot and any case: extension
    // "PDF" looks up ".pdf".
    const std::shared_ptr<const CIndexRule> rule = this->rule(QLatin1Char('.') + item.extension.toLower());
    if (rule && !rule->match(item.path)) return false;
    if (indexer)
        indexer->onFileChanged(
            std::make_shared<CDocFile>(fileTimeToUnixSeconds(item.lastWriteTime), item.path, item.extension, true));
    return true;
}
