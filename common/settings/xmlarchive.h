// The system's Boost XML archives (narrow characters, UTF-8, default flags): saving and loading one object, and
// the serialization of Qt strings in them (a QString as the UTF-8 string element "stdString", a QStringList as a
// standard list of QString under the element "stdList").
#pragma once

#include <QString>
#include <QStringList>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <list>
#include <optional>
#include <sstream>
#include <string>

namespace kr {

// The library version of the archive text's header, nullopt when the text has no valid archive header. `body`
// gets the offset just after the root element's start tag.
std::optional<unsigned> xmlArchiveVersion(const std::string& text, std::size_t& body);

// Text of an archive holding `object` under the element name `name`. With `closeRoot` false the text ends with
// the object's element (the root's closing tag is left out). Throws what the archive throws.
template <class T>
std::string saveXmlArchive(const char* name, const T& object, bool closeRoot = true) {
    std::ostringstream out;
    std::string text;
    {
        boost::archive::xml_oarchive ar(out);
        ar << boost::serialization::make_nvp(name, object);
        text = out.str();
    }
    return closeRoot ? out.str() : text;
}

// Loads `object` from archive text. The name of the outermost element is not compared; inner names are. Text after
// the object's element is ignored (also a missing closing root tag). False for text without a valid header, of a
// newer library version, or that fails to load; `object` may then be partly filled. Never throws.
template <class T>
bool loadXmlArchive(const std::string& text, const char* name, T& object) {
    std::size_t body = 0;
    const std::optional<unsigned> version = xmlArchiveVersion(text, body);
    if (!version || *version > boost::archive::BOOST_ARCHIVE_VERSION()) return false;
    try {
        // Without the header flag the archive neither reads the header (checked above) nor the closing root tag
        // (its destructor would throw on a missing one and end the process).
        std::istringstream in(text.substr(body));
        boost::archive::xml_iarchive ar(in, boost::archive::no_header);
        ar >> boost::serialization::make_nvp(name, object);
        return true;
    } catch (...) {
        return false;
    }
}

template <class Archive>
void saveQString(Archive& ar, const QString& s) {
    const std::string bytes = s.toStdString();
    ar << boost::serialization::make_nvp("stdString", bytes);
}

template <class Archive>
void loadQString(Archive& ar, QString& s) {
    std::string bytes;
    ar >> boost::serialization::make_nvp("stdString", bytes);
    s = QString::fromStdString(bytes);
}

template <class Archive>
void saveStringList(Archive& ar, const QStringList& list) {
    const std::list<QString> items(list.begin(), list.end());
    ar << boost::serialization::make_nvp("stdList", items);
}

template <class Archive>
void loadStringList(Archive& ar, QStringList& list) {
    std::list<QString> items;
    ar >> boost::serialization::make_nvp("stdList", items);
    list = QStringList(items.begin(), items.end());
}

}  // namespace kr

namespace boost::serialization {

template <class Archive>
void save(Archive& ar, const QString& s, unsigned int) { kr::saveQString(ar, s); }
template <class Archive>
void load(Archive& ar, QString& s, unsigned int) { kr::loadQString(ar, s); }
template <class Archive>
void serialize(Archive& ar, QString& s, unsigned int version) { split_free(ar, s, version); }

template <class Archive>
void save(Archive& ar, const QStringList& l, unsigned int) { kr::saveStringList(ar, l); }
template <class Archive>
void load(Archive& ar, QStringList& l, unsigned int) { kr::loadStringList(ar, l); }
template <class Archive>
void serialize(Archive& ar, QStringList& l, unsigned int version) { split_free(ar, l, version); }

}  // namespace boost::serialization
